#pragma once
// The new contents of a mutable file as a publish reads them: IMutableUploadable, read front
// to back. MutableData holds bytes, MutableFileHandle reads a seekable stream, and
// TransformingUploadable frames the new bytes of an in-place update with the old plaintext
// of the first and last segments it touches, so that the publisher reads whole segments.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowind::mutable_ {

class IMutableUploadable {
 public:
  virtual ~IMutableUploadable() = default;
  virtual std::uint64_t get_size() const = 0;
  // Up to `length` bytes in all, as one or more pieces; fewer only at the end.
  virtual std::vector<std::string> read(std::uint64_t length) = 0;
  virtual std::uint64_t pos() const = 0;
  virtual void close() = 0;
  // Back to the start: a publish of a long file reads it more than once.
  virtual void rewind() = 0;
};

class MutableData final : public IMutableUploadable {
 public:
  explicit MutableData(std::string data) : data_(std::move(data)) {}
  std::uint64_t get_size() const override { return data_.size(); }
  std::vector<std::string> read(std::uint64_t length) override;
  std::uint64_t pos() const override { return pos_; }
  void close() override {}
  void rewind() override { pos_ = 0; }

 private:
  std::string data_;
  std::uint64_t pos_ = 0;
};

// Over a seekable stream, rewound to 0 at creation; its size is found once, by seeking to
// the end and back. A stream that ends before that size gives short reads (the publisher
// refuses a segment that comes out short).
class MutableFileHandle final : public IMutableUploadable {
 public:
  explicit MutableFileHandle(std::unique_ptr<std::istream> stream);
  std::uint64_t get_size() const override { return size_; }
  std::vector<std::string> read(std::uint64_t length) override;
  std::uint64_t pos() const override { return pos_; }
  void close() override { stream_.reset(); }
  void rewind() override;

 private:
  std::unique_ptr<std::istream> stream_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
};

// Reads from the start of the first touched segment (offset - offset mod segment size): the
// old plaintext of that segment up to `offset` (from `start`), then the new data, then, when
// the new data ends inside the last touched segment, the old plaintext of that segment
// (`end`) from the matching place. get_size() is offset + the new data's size.
class TransformingUploadable final : public IMutableUploadable {
 public:
  TransformingUploadable(std::unique_ptr<IMutableUploadable> data, std::uint64_t offset,
                         std::uint64_t segment_size, std::string start, std::string end);
  std::uint64_t get_size() const override { return offset_ + newdata_->get_size(); }
  std::vector<std::string> read(std::uint64_t length) override;
  std::uint64_t pos() const override { return pos_; }
  void close() override { newdata_->close(); }
  void rewind() override {
    pos_ = first_segment_start_;
    newdata_->rewind();
  }
  const IMutableUploadable& new_data() const { return *newdata_; }

 private:
  std::unique_ptr<IMutableUploadable> newdata_;
  std::uint64_t offset_;
  std::uint64_t segment_size_;
  std::string start_;
  std::string end_;
  std::uint64_t first_segment_start_;
  std::uint64_t pos_;  // absolute position in the file
};

}  // namespace ferrowind::mutable_

/*
 * Each read returns its bytes as a vector of pieces and moves a position that pos() reports.
 * MutableData slices a held string. MutableFileHandle reads a stream whose size it measures once,
 * at construction. TransformingUploadable joins old first-segment bytes, new bytes from the
 * wrapped uploadable, and old last-segment bytes, and keeps an absolute file position.
 */
#include "ferrowind/mutable/uploadable.hpp"

#include "ferrowind/util/assert.hpp"

#include <algorithm>
#include <stdexcept>

namespace ferrowind::mutable_ {

std::vector<std::string> MutableData::read(std::uint64_t length) {
  // take is clamped to the bytes left, so pos_ never passes the size. At the end one empty piece
  // is returned. Example: size 10, pos 7, length 5 gives take 3 and pos 10.
  const std::uint64_t take = std::min<std::uint64_t>(length, data_.size() - pos_);
  std::vector<std::string> out;
  out.push_back(data_.substr(static_cast<std::size_t>(pos_), static_cast<std::size_t>(take)));
  pos_ += take;
  return out;
}

MutableFileHandle::MutableFileHandle(std::unique_ptr<std::istream> stream)
    : stream_(std::move(stream)) {
  FERROWIND_ASSERT(stream_ != nullptr);
  // Flags are cleared first so that a stream already at eof can still seek. tellg answers -1 when
  // seeking failed, which is refused below.
  stream_->clear();
  stream_->seekg(0, std::ios::end);
  const std::streamoff end = stream_->tellg();
  if (end < 0) throw std::invalid_argument("MutableFileHandle needs a seekable stream");
  size_ = static_cast<std::uint64_t>(end);
  stream_->seekg(0, std::ios::beg);
}

std::vector<std::string> MutableFileHandle::read(std::uint64_t length) {
  std::vector<std::string> out;
  if (!stream_) throw std::logic_error("MutableFileHandle read after close");
  // The inner min keeps the subtraction from wrapping if pos_ were ever past size_.
  const std::uint64_t want = std::min<std::uint64_t>(length, size_ - std::min(size_, pos_));
  std::string piece(static_cast<std::size_t>(want), '\0');
  stream_->read(piece.data(), static_cast<std::streamsize>(want));
  // gcount is what the stream actually gave. A stream that ends early yields a shorter piece, and
  // pos_ moves only by that much.
  piece.resize(static_cast<std::size_t>(stream_->gcount()));
  pos_ += piece.size();
  out.push_back(std::move(piece));
  return out;
}

void MutableFileHandle::rewind() {
  if (!stream_) throw std::logic_error("MutableFileHandle rewind after close");
  // A read that reached the end sets eof, which would make the seek fail if it were not cleared.
  stream_->clear();
  stream_->seekg(0, std::ios::beg);
  pos_ = 0;
}

TransformingUploadable::TransformingUploadable(std::unique_ptr<IMutableUploadable> data,
                                               std::uint64_t offset, std::uint64_t segment_size,
                                               std::string start, std::string end)
    : newdata_(std::move(data)),
      offset_(offset),
      segment_size_(segment_size),
      start_(std::move(start)),
      end_(std::move(end)) {
  FERROWIND_ASSERT(newdata_ != nullptr && segment_size_ > 0);
  // Example: offset 2500 with segment size 1000 gives 2000, so the first read starts 500 old bytes
  // before the change.
  first_segment_start_ = offset_ - offset_ % segment_size_;
  pos_ = first_segment_start_;
}

std::vector<std::string> TransformingUploadable::read(std::uint64_t length) {
  std::vector<std::string> out;
  std::uint64_t left = length;
  // Old bytes of the first segment before the change.
  if (pos_ < offset_ && left > 0) {
    // start_ holds the old segment from its beginning, so from indexes into it. From pos 2000 in
    // the example, from is 0 and take is at most 500.
    const std::uint64_t from = pos_ - first_segment_start_;
    const std::uint64_t take = std::min(left, offset_ - pos_);
    const std::uint64_t have = from < start_.size() ? std::min<std::uint64_t>(take, start_.size() - from) : 0;
    // start_ must cover every byte from `from` up to `offset`, or the framed segment would have a
    // gap.
    if (have < take) throw std::runtime_error("the old first segment is shorter than the offset");
    out.push_back(start_.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(take)));
    pos_ += take;
    left -= take;
  }
  // New bytes.
  const std::uint64_t new_end = offset_ + newdata_->get_size();
  if (left > 0 && pos_ < new_end) {
    // The read is capped at the new bytes still unread, so the wrapped uploadable is never asked
    // past its end.
    for (std::string& piece : newdata_->read(std::min(left, new_end - pos_))) {
      pos_ += piece.size();
      left -= piece.size();
      out.push_back(std::move(piece));
    }
  }
  // Old bytes of the last touched segment after the change, when the new data ends inside it.
  if (left > 0 && pos_ >= new_end && pos_ % segment_size_ != 0) {
    const std::uint64_t within = pos_ % segment_size_;
    // When end_ is no longer than within, nothing old is appended and the read comes back short.
    if (within < end_.size()) {
      const std::uint64_t take = std::min<std::uint64_t>(left, end_.size() - within);
      out.push_back(end_.substr(static_cast<std::size_t>(within), static_cast<std::size_t>(take)));
      pos_ += take;
      left -= take;
    }
  }
  return out;
}

}  // namespace ferrowind::mutable_

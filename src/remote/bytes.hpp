#pragma once
// An immutable byte string that shares its storage.
//
// Bulk data (share blocks) travels through the protocol without copies: a received byte
// string is a slice of the frame it arrived in, and a byte string given to a call is
// written to the TLS stream straight from its own storage. Copying a Bytes copies a
// reference, never the data. The data stays valid as long as any Bytes refers to it.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace remote {

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the data without copying it.
  explicit Bytes(std::vector<std::uint8_t> data);
  explicit Bytes(std::string data);
  // A slice [offset, offset + size) of a shared buffer; the slice must lie inside it.
  Bytes(std::shared_ptr<const std::vector<std::uint8_t>> owner, std::size_t offset,
        std::size_t size);
  // `size` bytes at `data`, kept alive by `owner`.
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  static Bytes copy_of(std::span<const std::uint8_t> data);
  static Bytes copy_of(std::string_view data);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string str() const { return std::string(view()); }
  // A slice of this byte string; [offset, offset + size) must lie inside it.
  Bytes slice(std::size_t offset, std::size_t size) const;

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const Bytes& a, const Bytes& b) {
    return a.view() <=> b.view();
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace remote

/*
 * Builds Bytes views whose pointer and size point into storage kept alive by a type-erased shared
 * owner; slicing copies the owner reference and narrows the view.
 */
#include "remote/bytes.hpp"

#include "ferrowind/util/assert.hpp"

namespace remote {

Bytes::Bytes(std::vector<std::uint8_t> data) {
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  // The pointer is taken after the vector has moved into the shared owner, so it points at storage
  // that the owner keeps.
  data_ = owned->data();
  size_ = owned->size();
  owner_ = std::move(owned);
}

Bytes::Bytes(std::string data) {
  auto owned = std::make_shared<const std::string>(std::move(data));
  data_ = reinterpret_cast<const std::uint8_t*>(owned->data());
  size_ = owned->size();
  owner_ = std::move(owned);
}

Bytes::Bytes(std::shared_ptr<const std::vector<std::uint8_t>> owner, std::size_t offset,
             std::size_t size) {
  // offset is checked first, so owner->size() - offset cannot wrap and offset + size is never
  // computed; slice uses the same form.
  FERROWIND_ASSERT(owner && offset <= owner->size() && size <= owner->size() - offset);
  data_ = owner->data() + offset;
  size_ = size;
  owner_ = std::move(owner);
}

Bytes Bytes::copy_of(std::span<const std::uint8_t> data) {
  return Bytes(std::vector<std::uint8_t>(data.begin(), data.end()));
}

Bytes Bytes::copy_of(std::string_view data) { return Bytes(std::string(data)); }

Bytes Bytes::slice(std::size_t offset, std::size_t size) const {
  FERROWIND_ASSERT(offset <= size_ && size <= size_ - offset);
  Bytes result = *this;
  result.data_ = data_ + offset;
  result.size_ = size;
  return result;
}

}  // namespace remote

/*
 * Implements SecretBytes as one fixed heap allocation whose live bytes are cleansed before the
 * buffer is released or replaced. shrink() wipes the dropped tail at once, so wipe() only ever has
 * the first size_ bytes left to clear.
 */
#include "ferrowind/crypto/secret_bytes.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "ferrowind/util/assert.hpp"

namespace ferrowind::crypto {

// A zero size leaves data_ null, so the memcpy below and wipe() both skip it.
SecretBytes::SecretBytes(std::size_t size)
    : data_(size == 0 ? nullptr : std::make_unique<unsigned char[]>(size)), size_(size) {}

SecretBytes::SecretBytes(std::string_view bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old secret is wiped before the other's allocation takes its place. The self-check stops
    // a self-move from wiping the data and then losing it.
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::shrink(std::size_t size) {
  FERROWIND_ASSERT(size <= size_);
  if (size < size_) OPENSSL_cleanse(data_.get() + size, size_ - size);
  size_ = size;
}

void SecretBytes::wipe() {
  // After shrink() the wiped tail lies beyond size_; the head is what is left to wipe.
  if (data_ && size_ > 0) OPENSSL_cleanse(data_.get(), size_);
}

}  // namespace ferrowind::crypto

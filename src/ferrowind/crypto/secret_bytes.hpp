#pragma once
// SecretBytes: owned bytes of key material (raw private keys, private-key DER). The bytes
// live in one allocation that is never resized or copied behind the caller's back, and are
// wiped (OPENSSL_cleanse) when the object is destroyed or assigned over. Copies must be asked
// for (copy()), so a secret is not duplicated by accident; moving hands the allocation over.
//
// What a caller makes of view() (a std::string, a stream) is not wiped: keep secrets in this
// type for as long as they are held.

#include <cstddef>
#include <memory>
#include <string_view>

namespace ferrowind::crypto {

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes, to be filled through data().
  explicit SecretBytes(std::size_t size);
  // A copy of `bytes`.
  explicit SecretBytes(std::string_view bytes);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  SecretBytes copy() const { return SecretBytes(view()); }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
  unsigned char* data() { return data_.get(); }
  const unsigned char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Keeps the first `size` bytes (size <= size()) and wipes the rest.
  void shrink(std::size_t size);

 private:
  void wipe();

  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace ferrowind::crypto

#pragma once
// RAII ownership of OpenSSL objects used by the key types. Only <openssl/types.h> is
// included, so this header stays light for everyone who holds a key.

#include <openssl/types.h>

#include <memory>
#include <string>

namespace ferrowind::crypto::detail {

// A counted reference to an immutable EVP_PKEY. Copying takes another OpenSSL reference, so
// a key can be passed around by value; the last copy frees the OpenSSL object.
class PkeyRef {
 public:
  // Takes ownership of `owned`, which must not be null.
  explicit PkeyRef(EVP_PKEY* owned);
  PkeyRef(const PkeyRef& other);
  PkeyRef& operator=(const PkeyRef& other);
  PkeyRef(PkeyRef&& other) noexcept;
  PkeyRef& operator=(PkeyRef&& other) noexcept;
  ~PkeyRef();

  EVP_PKEY* get() const { return key_; }

 private:
  EVP_PKEY* key_;
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const;
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const;
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// For OpenSSL calls that fail only when memory runs out or the library is broken: clears
// OpenSSL's error queue and throws std::runtime_error naming the call.
[[noreturn]] void throw_internal_failure(const char* call);

// Drops whatever OpenSSL queued while refusing outside input, so that a later, unrelated
// failure does not report a stale reason.
void clear_openssl_errors();

}  // namespace ferrowind::crypto::detail

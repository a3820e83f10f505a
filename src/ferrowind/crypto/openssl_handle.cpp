/*
 * Implements PkeyRef's sharing on top of OpenSSL's own reference count on EVP_PKEY, the deleters
 * behind the context pointers, and the error-queue helpers.
 */
#include "ferrowind/crypto/openssl_handle.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <utility>

#include "ferrowind/util/assert.hpp"

namespace ferrowind::crypto::detail {

PkeyRef::PkeyRef(EVP_PKEY* owned) : key_(owned) { FERROWIND_ASSERT(owned != nullptr); }

PkeyRef::PkeyRef(const PkeyRef& other) : key_(other.key_) {
  // key_ is null only in a moved-from handle, which has no reference to take.
  if (key_ != nullptr) EVP_PKEY_up_ref(key_);
}

PkeyRef& PkeyRef::operator=(const PkeyRef& other) {
  if (this != &other) {
    // The temporary takes a new reference, and after the swap it releases the old key when it
    // leaves scope.
    PkeyRef copy(other);
    std::swap(key_, copy.key_);
  }
  return *this;
}

PkeyRef::PkeyRef(PkeyRef&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

PkeyRef& PkeyRef::operator=(PkeyRef&& other) noexcept {
  // After the swap, other's destructor frees the key this object held before.
  std::swap(key_, other.key_);
  return *this;
}

// EVP_PKEY_free accepts the null left by a move.
PkeyRef::~PkeyRef() { EVP_PKEY_free(key_); }

void CipherCtxFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

void MdCtxFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

void throw_internal_failure(const char* call) {
  // Only the oldest queued code is reported; the rest are cleared below.
  unsigned long code = ERR_get_error();
  char reason[256] = "unknown reason";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error(std::string("OpenSSL ") + call + " failed: " + reason);
}

void clear_openssl_errors() { ERR_clear_error(); }

}  // namespace ferrowind::crypto::detail

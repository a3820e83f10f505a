#pragma once
// Named failures of the cipher and signature layer. Every one is a fault of the caller or of
// the data it passed (a wrong key length, a key of the wrong kind, a signature that does not
// verify), never of this library.

#include <stdexcept>
#include <string>

namespace ferrowind::crypto {

// Base of every failure this library reports.
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An argument the caller passed has the wrong size, kind or encoding. The message names it.
class InvalidArgument : public CryptoError {
 public:
  using CryptoError::CryptoError;
};

// A signature did not verify against the given key and data. Carries no message.
class BadSignature : public CryptoError {
 public:
  BadSignature() : CryptoError("") {}
};

// A key string did not begin with the prefix of its kind.
class BadPrefixError : public CryptoError {
 public:
  explicit BadPrefixError(const std::string& prefix);
};

}  // namespace ferrowind::crypto

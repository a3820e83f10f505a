#pragma once
// Ed25519 signatures (RFC 8032) of node identities and announcements.
//
// Text forms: a private key is "priv-v0-" followed by the base-32 of its 32 raw bytes, a
// public key "pub-v0-" followed by the base-32 of its 32 raw bytes (52 characters each).
// Signatures are the 64 raw bytes.
//
// Keys are opaque, immutable values; copies share one OpenSSL object, freed with the last
// copy. All functions may be called from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "ferrowind/crypto/openssl_handle.hpp"
#include "ferrowind/crypto/secret_bytes.hpp"

namespace ferrowind::crypto::ed25519 {

inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::size_t SIGNATURE_SIZE = 64;
inline constexpr std::string_view PRIVATE_KEY_PREFIX = "priv-v0-";
inline constexpr std::string_view PUBLIC_KEY_PREFIX = "pub-v0-";

class PrivateKey {
 public:
  explicit PrivateKey(detail::PkeyRef key) : key_(std::move(key)) {}
  // For this library's functions; callers treat the key as opaque.
  EVP_PKEY* handle() const { return key_.get(); }

 private:
  detail::PkeyRef key_;
};

class PublicKey {
 public:
  explicit PublicKey(detail::PkeyRef key) : key_(std::move(key)) {}
  EVP_PKEY* handle() const { return key_.get(); }

 private:
  detail::PkeyRef key_;
};

// A fresh key pair from the secure random source.
std::pair<PrivateKey, PublicKey> create_signing_keypair();

PublicKey verifying_key_from_signing_key(const PrivateKey& private_key);

// The 64-byte signature of `data`.
std::string sign_data(const PrivateKey& private_key, std::string_view data);

// Returns when `signature` is a valid signature of `data`; throws BadSignature otherwise
// (including a signature of the wrong length).
void verify_signature(const PublicKey& public_key, std::string_view signature, std::string_view data);

// Raw 32-byte forms. The parsers throw InvalidArgument "An Ed25519 private key is 32 bytes
// long" / "An Ed25519 public key is 32 bytes long" for another length. Raw private bytes are
// handed out as SecretBytes, wiped when dropped.
PrivateKey signing_key_from_bytes(std::string_view private_key_bytes);
PublicKey verifying_key_from_bytes(std::string_view public_key_bytes);
SecretBytes bytes_from_signing_key(const PrivateKey& private_key);
std::string bytes_from_verifying_key(const PublicKey& public_key);

// Text forms (see above). The parsers take untrusted text: they throw BadPrefixError when
// the prefix is missing and InvalidArgument when the rest is not exactly what b2a writes
// for 32 bytes (52 characters, the last one "a" or "q"). A key thus has one text: a parsed
// text equals string_from_*_key of its key and may serve as the key's name.
std::string string_from_signing_key(const PrivateKey& private_key);
std::pair<PrivateKey, PublicKey> signing_keypair_from_string(std::string_view text);
std::string string_from_verifying_key(const PublicKey& public_key);
PublicKey verifying_key_from_string(std::string_view text);

// Both text forms of one key pair, as the key-pair commands print them.
struct KeyPairStrings {
  std::string private_key;
  std::string public_key;
};

// A fresh key pair in text form.
KeyPairStrings generate_keypair_strings();

// The pair belonging to a private-key text; throws as signing_keypair_from_string.
KeyPairStrings keypair_strings_from_private(std::string_view private_key_text);

}  // namespace ferrowind::crypto::ed25519

#pragma once
// RSA signatures of mutable files: RSASSA-PSS with SHA-256, MGF1-SHA-256 and a 32-byte salt.
// Private keys travel as unencrypted PKCS#8 DER, public keys as SubjectPublicKeyInfo DER;
// both forms are stored in shares and hashed into capabilities, so they are fixed.
//
// Keys are opaque, immutable values; copies share one OpenSSL object, freed with the last
// copy. All functions may be called from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "ferrowind/crypto/openssl_handle.hpp"
#include "ferrowind/crypto/secret_bytes.hpp"

namespace ferrowind::crypto::rsa {

inline constexpr int RSA_KEY_SIZE = 2048;
inline constexpr int RSA_PSS_SALT_LENGTH = 32;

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

// A fresh key pair with public exponent 65537 and `key_size` bits (the system asks for 2048).
std::pair<PrivateKey, PublicKey> create_signing_keypair(int key_size = RSA_KEY_SIZE);

// Parses an unencrypted PKCS#8 DER private key. Throws InvalidArgument: "Could not
// deserialize key data." for bytes that are not one whole PKCS#8 structure, "Private Key did
// not decode to an RSA key" for another algorithm, "Private Key must be 2048 bits" for
// another size, "Private Key is not a consistent RSA key" when its numbers do not belong
// together (n = pq, ed = 1 modulo p - 1 and q - 1, the CRT values; primality is not tested)
// or its public numbers are refused as below.
std::pair<PrivateKey, PublicKey> create_signing_keypair_from_string(std::string_view der);

// The private key's DER holds the key itself: it is handed out as SecretBytes.
SecretBytes der_string_from_signing_key(const PrivateKey& private_key);
std::string der_string_from_verifying_key(const PublicKey& public_key);

// Parses a SubjectPublicKeyInfo DER public key. Throws InvalidArgument "Could not
// deserialize key data." for other bytes, "public_key must be an RSAPublicKey" for a key of
// another algorithm, "public_key must be 2048 bits" for another modulus size (a peer's huge
// key would make every verification slow) and "public_key is not a valid RSA public key"
// for an even modulus or a public exponent that is even or outside [65537, 2^256).
PublicKey create_verifying_key_from_string(std::string_view der);

// The PSS signature of `data` (256 bytes for a 2048-bit key). Salted at random: two
// signatures of the same data differ.
std::string sign_data(const PrivateKey& private_key, std::string_view data);

// Returns when `signature` is a valid PSS signature of `data`; throws BadSignature otherwise.
void verify_signature(const PublicKey& public_key, std::string_view signature, std::string_view data);

}  // namespace ferrowind::crypto::rsa

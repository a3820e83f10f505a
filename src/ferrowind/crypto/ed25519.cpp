/*
 * Wraps OpenSSL EVP Ed25519 keys: generation, raw 32-byte import and export, signing and
 * verification, and text forms made of a prefix plus canonical base-32. Public keys derived from a
 * private key are rebuilt from its raw public bytes through verifying_key_from_bytes. Raw private
 * bytes travel in SecretBytes, and the intermediate strings holding key text or bytes are wiped
 * with OPENSSL_cleanse. OpenSSL failures throw through throw_internal_failure, bad inputs throw
 * InvalidArgument, and a rejected signature throws BadSignature.
 */
#include "ferrowind/crypto/ed25519.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <optional>

#include "ferrowind/crypto/error.hpp"
#include "ferrowind/crypto/util.hpp"
#include "ferrowind/util/base32.hpp"

namespace ferrowind::crypto::ed25519 {

namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::pair<PrivateKey, PublicKey> create_signing_keypair() {
  // Null library context and properties select OpenSSL's defaults, and the algorithm is named by
  // string.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) detail::throw_internal_failure("EVP_PKEY_Q_keygen(ED25519)");
  // Ownership passes to the handle at once, so a throw from the public-key extraction below still
  // frees the key.
  PrivateKey private_key{detail::PkeyRef(key)};
  PublicKey public_key = verifying_key_from_signing_key(private_key);
  return {std::move(private_key), std::move(public_key)};
}

PublicKey verifying_key_from_signing_key(const PrivateKey& private_key) {
  // A separate public-only object, so that a public key never carries private material.
  std::string raw(KEY_SIZE, '\0');
  size_t len = raw.size();
  // len is both the buffer size in and the length written out, so a result other than 32 bytes
  // counts as a failure.
  if (EVP_PKEY_get_raw_public_key(private_key.handle(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
      len != KEY_SIZE)
    detail::throw_internal_failure("EVP_PKEY_get_raw_public_key");
  return verifying_key_from_bytes(raw);
}

std::string sign_data(const PrivateKey& private_key, std::string_view data) {
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) detail::throw_internal_failure("EVP_MD_CTX_new");
  // Ed25519 takes no separate digest, so the digest argument is null. Signing must be the one-shot
  // EVP_DigestSign, not update and final calls.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, private_key.handle()) != 1)
    detail::throw_internal_failure("EVP_DigestSignInit");
  std::string signature(SIGNATURE_SIZE, '\0');
  size_t len = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, bytes(data),
                     data.size()) != 1)
    detail::throw_internal_failure("EVP_DigestSign");
  return signature;
}

void verify_signature(const PublicKey& public_key, std::string_view signature, std::string_view data) {
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) detail::throw_internal_failure("EVP_MD_CTX_new");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, public_key.handle()) != 1)
    detail::throw_internal_failure("EVP_DigestVerifyInit");
  // 1 means valid. 0 (mismatch) and negative values (errors such as a wrong-length signature) are
  // both reported as BadSignature.
  int ok = EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(data), data.size());
  if (ok != 1) {
    // Clears the errors left by the failed verify from OpenSSL's queue before throwing.
    detail::clear_openssl_errors();
    throw BadSignature();
  }
}

PrivateKey signing_key_from_bytes(std::string_view private_key_bytes) {
  // The length is checked before OpenSSL sees the bytes, so a wrong size gets a clear
  // InvalidArgument message.
  if (private_key_bytes.size() != KEY_SIZE) throw InvalidArgument("An Ed25519 private key is 32 bytes long");
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(private_key_bytes), KEY_SIZE);
  if (key == nullptr) detail::throw_internal_failure("EVP_PKEY_new_raw_private_key");
  return PrivateKey(detail::PkeyRef(key));
}

PublicKey verifying_key_from_bytes(std::string_view public_key_bytes) {
  if (public_key_bytes.size() != KEY_SIZE) throw InvalidArgument("An Ed25519 public key is 32 bytes long");
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key_bytes), KEY_SIZE);
  if (key == nullptr) detail::throw_internal_failure("EVP_PKEY_new_raw_public_key");
  return PublicKey(detail::PkeyRef(key));
}

SecretBytes bytes_from_signing_key(const PrivateKey& private_key) {
  SecretBytes out(KEY_SIZE);
  size_t len = out.size();
  // OpenSSL writes the private key directly into SecretBytes, with no plain std::string copy along
  // the way.
  if (EVP_PKEY_get_raw_private_key(private_key.handle(), out.data(), &len) != 1 || len != KEY_SIZE)
    detail::throw_internal_failure("EVP_PKEY_get_raw_private_key");
  return out;
}

std::string bytes_from_verifying_key(const PublicKey& public_key) {
  std::string out(KEY_SIZE, '\0');
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(public_key.handle(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != KEY_SIZE)
    detail::throw_internal_failure("EVP_PKEY_get_raw_public_key");
  return out;
}

}  // namespace ferrowind::crypto::ed25519

namespace ferrowind::crypto::ed25519 {

namespace {

// The 32 raw bytes under a key text, after its prefix. The text may come from a user or a
// peer: anything but the canonical base-32 of exactly 32 bytes is refused, so that each key
// has one text (texts are used as the names of servers and announcements).
SecretBytes key_bytes_from_text(std::string_view text, std::string_view prefix, const char* kind) {
  std::string_view encoded = remove_prefix(text, prefix);
  // Canonical form is checked before decoding, so two different texts can never name the same key.
  if (!util::is_canonical_base32(encoded)) {
    throw InvalidArgument(std::string("Ed25519 ") + kind +
                          " key text is not valid base-32 (lower-case letters and 2-7, unused "
                          "bits zero)");
  }
  // An empty result, meaning the text does not decode to exactly KEY_SIZE bytes, is reported as a
  // wrong key length.
  std::optional<std::string> raw = util::try_a2b_of_size(encoded, KEY_SIZE);
  if (!raw) throw InvalidArgument(std::string("An Ed25519 ") + kind + " key is 32 bytes long");
  SecretBytes out(*raw);
  // The decoded bytes have been copied into SecretBytes, so the plain string copy is wiped before
  // it is freed.
  OPENSSL_cleanse(raw->data(), raw->size());
  return out;
}

}  // namespace

std::string string_from_signing_key(const PrivateKey& private_key) {
  SecretBytes raw = bytes_from_signing_key(private_key);
  std::string encoded = util::b2a(raw.view());
  // Built in place: a concatenation could leave a copy of the key text in a freed buffer.
  std::string text;
  // Reserving the full length first means neither append reallocates, so the key text only ever
  // lives in this one buffer.
  text.reserve(PRIVATE_KEY_PREFIX.size() + encoded.size());
  text += PRIVATE_KEY_PREFIX;
  text += encoded;
  // The base-32 key text now lives only in the result, so the temporary is wiped.
  OPENSSL_cleanse(encoded.data(), encoded.size());
  return text;
}

std::pair<PrivateKey, PublicKey> signing_keypair_from_string(std::string_view text) {
  SecretBytes raw = key_bytes_from_text(text, PRIVATE_KEY_PREFIX, "private");
  PrivateKey private_key = signing_key_from_bytes(raw.view());
  PublicKey public_key = verifying_key_from_signing_key(private_key);
  return {std::move(private_key), std::move(public_key)};
}

std::string string_from_verifying_key(const PublicKey& public_key) {
  // A public key is not secret, so plain concatenation is used here.
  return std::string(PUBLIC_KEY_PREFIX) + util::b2a(bytes_from_verifying_key(public_key));
}

PublicKey verifying_key_from_string(std::string_view text) {
  return verifying_key_from_bytes(key_bytes_from_text(text, PUBLIC_KEY_PREFIX, "public").view());
}

KeyPairStrings generate_keypair_strings() {
  auto [private_key, public_key] = create_signing_keypair();
  return {string_from_signing_key(private_key), string_from_verifying_key(public_key)};
}

KeyPairStrings keypair_strings_from_private(std::string_view private_key_text) {
  // The parsed private key is re-encoded rather than echoed back, and the public text is derived
  // from it.
  auto [private_key, public_key] = signing_keypair_from_string(private_key_text);
  return {string_from_signing_key(private_key), string_from_verifying_key(public_key)};
}

}  // namespace ferrowind::crypto::ed25519

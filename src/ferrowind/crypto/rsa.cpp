#include "ferrowind/crypto/rsa.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "ferrowind/crypto/error.hpp"

namespace ferrowind::crypto::rsa {

namespace {

const char* const kUndecodable = "Could not deserialize key data.";

struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The public half of an RSA private key, as its own object so that a public key never
// carries private material.
PublicKey public_half(EVP_PKEY* private_key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(private_key, &der);
  if (len <= 0) detail::throw_internal_failure("i2d_PUBKEY");
  const unsigned char* p = der;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, len);
  OPENSSL_free(der);
  if (pub == nullptr) detail::throw_internal_failure("d2i_PUBKEY");
  return PublicKey(detail::PkeyRef(pub));
}

// Sets PSS padding with SHA-256 MGF1 and the fixed salt length on a signing or verifying
// context.
void use_pss(EVP_PKEY_CTX* pctx) {
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALT_LENGTH) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1)
    detail::throw_internal_failure("EVP_PKEY_CTX_set_rsa_*");
}

}  // namespace

std::pair<PrivateKey, PublicKey> create_signing_keypair(int key_size) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(key_size));
  if (key == nullptr) detail::throw_internal_failure("EVP_PKEY_Q_keygen(RSA)");
  PrivateKey private_key{detail::PkeyRef(key)};
  PublicKey public_key = public_half(private_key.handle());
  return {std::move(private_key), std::move(public_key)};
}

std::pair<PrivateKey, PublicKey> create_signing_keypair_from_string(std::string_view der) {
  const unsigned char* p = bytes(der);
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info || p != bytes(der) + der.size()) {
    detail::clear_openssl_errors();
    throw InvalidArgument(kUndecodable);
  }
  EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
  if (key == nullptr) {
    detail::clear_openssl_errors();
    throw InvalidArgument(kUndecodable);
  }
  PrivateKey private_key{detail::PkeyRef(key)};
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    throw InvalidArgument("Private Key did not decode to an RSA key");
  if (EVP_PKEY_get_bits(key) != RSA_KEY_SIZE) throw InvalidArgument("Private Key must be 2048 bits");
  PublicKey public_key = public_half(key);
  return {std::move(private_key), std::move(public_key)};
}

std::string der_string_from_signing_key(const PrivateKey& private_key) {
  Pkcs8Ptr info(EVP_PKEY2PKCS8(private_key.handle()));
  if (!info) detail::throw_internal_failure("EVP_PKEY2PKCS8");
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0) detail::throw_internal_failure("i2d_PKCS8_PRIV_KEY_INFO");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return out;
}

std::string der_string_from_verifying_key(const PublicKey& public_key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(public_key.handle(), &der);
  if (len <= 0) detail::throw_internal_failure("i2d_PUBKEY");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

PublicKey create_verifying_key_from_string(std::string_view der) {
  const unsigned char* p = bytes(der);
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) {
    detail::clear_openssl_errors();
    throw InvalidArgument(kUndecodable);
  }
  PublicKey public_key{detail::PkeyRef(key)};
  if (p != bytes(der) + der.size()) throw InvalidArgument(kUndecodable);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) throw InvalidArgument("public_key must be an RSAPublicKey");
  return public_key;
}

std::string sign_data(const PrivateKey& private_key, std::string_view data) {
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) detail::throw_internal_failure("EVP_MD_CTX_new");
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, private_key.handle()) != 1)
    detail::throw_internal_failure("EVP_DigestSignInit");
  use_pss(pctx);
  size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, bytes(data), data.size()) != 1)
    detail::throw_internal_failure("EVP_DigestSign");
  std::string signature(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, bytes(data),
                     data.size()) != 1)
    detail::throw_internal_failure("EVP_DigestSign");
  signature.resize(len);
  return signature;
}

void verify_signature(const PublicKey& public_key, std::string_view signature, std::string_view data) {
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) detail::throw_internal_failure("EVP_MD_CTX_new");
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, public_key.handle()) != 1)
    detail::throw_internal_failure("EVP_DigestVerifyInit");
  use_pss(pctx);
  int ok = EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(data), data.size());
  if (ok != 1) {
    detail::clear_openssl_errors();
    throw BadSignature();
  }
}

}  // namespace ferrowind::crypto::rsa

#include "ferrowind/crypto/rsa.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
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

struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

// One number of an RSA key, or null when the key does not have it.
BnPtr key_number(EVP_PKEY* key, const char* name) {
  BIGNUM* out = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &out) != 1) {
    detail::clear_openssl_errors();
    return nullptr;
  }
  return BnPtr(out);
}

// The public numbers of every key this system uses or accepts: a modulus of exactly
// RSA_KEY_SIZE bits (the key generator's size; larger ones would only make verifying cost
// more), odd, and an odd public exponent with 65537 <= e < 2^256. Cheap: no primality test.
bool sound_public_numbers(EVP_PKEY* key) {
  BnPtr n = key_number(key, OSSL_PKEY_PARAM_RSA_N);
  BnPtr e = key_number(key, OSSL_PKEY_PARAM_RSA_E);
  return n && e && BN_num_bits(n.get()) == RSA_KEY_SIZE && BN_is_odd(n.get()) &&
         BN_is_odd(e.get()) && BN_num_bits(e.get()) > 16 && BN_num_bits(e.get()) <= 256;
}

// Whether the private numbers belong together: n = p q, e d = 1 modulo p - 1 and q - 1, and
// the CRT values are d mod (p - 1), d mod (q - 1) and q^-1 mod p. A key whose parts disagree
// signs wrongly (or, through the CRT, in ways that leak); p and q are not tested for
// primality, which would cost tens of milliseconds per import.
bool consistent_private_numbers(EVP_PKEY* key) {
  BnPtr n = key_number(key, OSSL_PKEY_PARAM_RSA_N);
  BnPtr e = key_number(key, OSSL_PKEY_PARAM_RSA_E);
  BnPtr d = key_number(key, OSSL_PKEY_PARAM_RSA_D);
  BnPtr p = key_number(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  BnPtr q = key_number(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  BnPtr dp = key_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  BnPtr dq = key_number(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  BnPtr qinv = key_number(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  if (!n || !e || !d || !p || !q || !dp || !dq || !qinv) return false;
  // A key of more than two primes has a third factor; this system makes only two.
  if (key_number(key, OSSL_PKEY_PARAM_RSA_FACTOR3)) return false;
  if (BN_cmp(p.get(), BN_value_one()) <= 0 || BN_cmp(q.get(), BN_value_one()) <= 0) return false;

  BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr product(BN_secure_new());
  BnPtr p1(BN_secure_new());
  BnPtr q1(BN_secure_new());
  BnPtr value(BN_secure_new());
  if (!ctx || !product || !p1 || !q1 || !value) detail::throw_internal_failure("BN_new");
  auto ok = [](int result) {
    if (result != 1) detail::throw_internal_failure("BN arithmetic");
  };
  ok(BN_mul(product.get(), p.get(), q.get(), ctx.get()));
  if (BN_cmp(product.get(), n.get()) != 0) return false;
  ok(BN_sub(p1.get(), p.get(), BN_value_one()));
  ok(BN_sub(q1.get(), q.get(), BN_value_one()));
  ok(BN_mod_mul(value.get(), e.get(), d.get(), p1.get(), ctx.get()));
  if (!BN_is_one(value.get())) return false;
  ok(BN_mod_mul(value.get(), e.get(), d.get(), q1.get(), ctx.get()));
  if (!BN_is_one(value.get())) return false;
  ok(BN_nnmod(value.get(), d.get(), p1.get(), ctx.get()));
  if (BN_cmp(value.get(), dp.get()) != 0) return false;
  ok(BN_nnmod(value.get(), d.get(), q1.get(), ctx.get()));
  if (BN_cmp(value.get(), dq.get()) != 0) return false;
  ok(BN_mod_mul(value.get(), qinv.get(), q.get(), p.get(), ctx.get()));
  return BN_is_one(value.get());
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
  if (!sound_public_numbers(key) || !consistent_private_numbers(key)) {
    throw InvalidArgument("Private Key is not a consistent RSA key");
  }
  PublicKey public_key = public_half(key);
  return {std::move(private_key), std::move(public_key)};
}

SecretBytes der_string_from_signing_key(const PrivateKey& private_key) {
  Pkcs8Ptr info(EVP_PKEY2PKCS8(private_key.handle()));
  if (!info) detail::throw_internal_failure("EVP_PKEY2PKCS8");
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0) detail::throw_internal_failure("i2d_PKCS8_PRIV_KEY_INFO");
  SecretBytes out(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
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
  if (EVP_PKEY_get_bits(key) != RSA_KEY_SIZE) throw InvalidArgument("public_key must be 2048 bits");
  if (!sound_public_numbers(key)) throw InvalidArgument("public_key is not a valid RSA public key");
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

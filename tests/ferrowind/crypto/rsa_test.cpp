/*
 * Tests the RSA-PSS module. A signature made outside this code verifies, while altered or empty
 * inputs throw BadSignature. Signatures are salted, DER forms round-trip, and keys of the wrong
 * size, kind or encoding, or with disagreeing numbers, are refused with exact InvalidArgument
 * texts. The helpers read a key's numbers through the OpenSSL parameter API, alter one at a time,
 * and rebuild and serialize the key, so the import checks meet inputs the module's own generator
 * never makes. One 2048-bit pair is generated on first use and shared.
 */
#include "ferrowind/crypto/rsa.hpp"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "ferrowind/crypto/error.hpp"
#include "hex.hpp"

namespace ferrowind::crypto::rsa {
namespace {

using testing::unhex;

// Deleter that lets unique_ptr release BIGNUMs from OpenSSL; BN_free ignores null, so an empty
// BnPtr frees nothing.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Made independently with the openssl command line (3.0): `openssl genpkey -algorithm RSA
// -pkeyopt rsa_keygen_bits:2048`, then `openssl dgst -sha256 -sigopt rsa_padding_mode:pss
// -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256 -sign` over kMessage.
const char* const kOpensslPublicKey =
    "30820122300d06092a864886f70d01010105000382010f003082010a02820101008f626f779c443282822fde0a36"
    "6bdcccf8fbedf356b3997724ec197c1881bf2241c591b5964cdf9b452685baa747e3c3b229ec7ce2b80677aadce8"
    "743beba2398e75658a37964542a4c57f9fb82800571e3649b1a8e2247dac85ed5a110865f0ea0b099b1e309b9539"
    "9985d7182e885f0de2580679a579f828a047cb41c9989011b6afe1d4e6f5b505e56d92347a19bce850e90d2dc42a"
    "986cd4ce2ea5ed075cecf16f048064918305555f9e0752ecacd6cf996564d744b61cdcd061ad70b409413eea0f97"
    "87aa08fe0b05090c7452678d6ec13f9b2c441397b99cbe96533f6dd93d2b4c9494d00c09630764c61fb7548f8701"
    "4acb1b39f068f3952259b275750203010001";
const char* const kOpensslSignature =
    "7b79c54725fa91b467c5952ae8590fb31a9863c2795ee5a76b2b1a07c4381301545d5e10e5c4a295817fc2a7b591"
    "1a541dffe62573125cc6e4ef70c7533299998c8736a9e70e303626a8a2b36b10ec4a059e81085bd5ea9632144bae"
    "159ad3dfcf15640f9e03da36383317a31636b065e3441c12e4360e8e495f36d5f4c517e40025a3975a7c4fd7ab7f"
    "7ee6a8d109b9c434a4e539fa7ed1ae1c65408bc1c3acf668b1f325070cbcd8646a597a174d2cf1ddb12e055f942d"
    "fa71bbb23ab54b5bb151981d8d77ad27443c40814499bdc6edbca9ea21a0f291982bb61570de2c56116ad8b3af6a"
    "d9d8179967635123e27895c3b288cd4cb299eb06deb271aa525d";
const char* const kMessage = "signed independently by the openssl command line";

TEST(RsaPss, VerifiesSignatureMadeByOpensslCommandLine) {
  PublicKey key = create_verifying_key_from_string(unhex(kOpensslPublicKey));
  EXPECT_NO_THROW(verify_signature(key, unhex(kOpensslSignature), kMessage));
  std::string tampered = unhex(kOpensslSignature);
  // Flipping the low bit of byte 100, inside the 256-byte signature, must break verification.
  tampered[100] ^= 1;
  EXPECT_THROW(verify_signature(key, tampered, kMessage), BadSignature);
  EXPECT_THROW(verify_signature(key, unhex(kOpensslSignature), "another message"), BadSignature);
  // An empty signature must throw BadSignature too, not some other exception.
  EXPECT_THROW(verify_signature(key, "", kMessage), BadSignature);
}

// One 2048-bit key for the tests below: generating is the slow part.
const std::pair<PrivateKey, PublicKey>& shared_keypair() {
  // A function-local static, initialized once on the first call and reused by every later test.
  static const auto pair = create_signing_keypair(2048);
  return pair;
}

TEST(RsaPss, SignaturesAreSaltedAndBothVerify) {
  const auto& [priv, pub] = shared_keypair();
  std::string first = sign_data(priv, "data");
  std::string second = sign_data(priv, "data");
  // 2048 bits / 8 = 256 bytes. Two signatures of the same data differ because PSS draws a fresh
  // salt each time.
  EXPECT_EQ(first.size(), 256u);
  EXPECT_NE(first, second);
  EXPECT_NO_THROW(verify_signature(pub, first, "data"));
  EXPECT_NO_THROW(verify_signature(pub, second, "data"));
}

TEST(RsaPss, DerFormsRoundTripAndKeepSigningCompatible) {
  const auto& [priv, pub] = shared_keypair();
  SecretBytes priv_secret = der_string_from_signing_key(priv);
  const std::string priv_der(priv_secret.view());
  std::string pub_der = der_string_from_verifying_key(pub);
  // Re-imports the exported private DER. Both halves of the new pair must serialize to the same
  // bytes as the originals.
  auto [priv2, pub2] = create_signing_keypair_from_string(priv_der);
  EXPECT_EQ(der_string_from_signing_key(priv2).view(), priv_der);
  EXPECT_EQ(der_string_from_verifying_key(pub2), pub_der);
  PublicKey pub3 = create_verifying_key_from_string(pub_der);
  // A signature by the re-imported private key verifies under a public key imported from the
  // public DER alone.
  EXPECT_NO_THROW(verify_signature(pub3, sign_data(priv2, "x"), "x"));
  // The DER begins with the PKCS#8 and SubjectPublicKeyInfo sequences for rsaEncryption.
  EXPECT_EQ(pub_der.substr(0, 4), unhex("30820122"));
  EXPECT_NE(priv_der.find(unhex("06092a864886f70d010101")), std::string::npos);
}

// Passes only if import throws InvalidArgument with exactly `message`. An accepted key records a
// failure, and another exception type escapes and fails the test.
void expect_private_key_refused(std::string_view der, const char* message) {
  try {
    create_signing_keypair_from_string(der);
    ADD_FAILURE() << "accepted: " << message;
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

// The checks cover size (1024 bits), kind (an Ed25519 PKCS#8), and encoding (truncated, extended
// or empty DER).
TEST(RsaPss, RefusesPrivateKeysOfWrongSizeKindOrEncoding) {
  auto [small, small_pub] = create_signing_keypair(1024);
  expect_private_key_refused(der_string_from_signing_key(small).view(), "Private Key must be 2048 bits");
  // PKCS#8 of an Ed25519 key (RFC 8032 test 1 secret).
  expect_private_key_refused(
      unhex("302e020100300506032b6570042204209d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
      "Private Key did not decode to an RSA key");
  const std::string good(der_string_from_signing_key(shared_keypair().first).view());
  // Both one byte short and one byte extra must fail, so decoding has to consume exactly the whole
  // input.
  expect_private_key_refused(good.substr(0, good.size() - 1), "Could not deserialize key data.");
  expect_private_key_refused(good + "x", "Could not deserialize key data.");
  expect_private_key_refused("", "Could not deserialize key data.");
}

TEST(RsaPss, RefusesPublicKeysOfWrongKindOrEncoding) {
  EXPECT_THROW(create_verifying_key_from_string("not der"), InvalidArgument);
  try {
    // SubjectPublicKeyInfo of an Ed25519 key (RFC 8032 test 1 public key).
    create_verifying_key_from_string(
        unhex("302a300506032b6570032100d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    ADD_FAILURE() << "Ed25519 key accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "public_key must be an RSAPublicKey");
  }
}

// The numbers of an RSA key, to build keys that break one rule at a time.
struct Numbers {
  // n is the modulus, e and d the exponents, p and q the factors, and dp, dq and qinv the CRT
  // values. A public-only set leaves the last six null.
  BnPtr n, e, d, p, q, dp, dq, qinv;
};

// Reads one named big-number parameter of `key`. On failure the EXPECT records it and a null BnPtr
// is returned.
BnPtr number_of(EVP_PKEY* key, const char* name) {
  BIGNUM* out = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &out), 1) << name;
  return BnPtr(out);
}

// BN_dup makes an independent number, so altering the copy leaves the shared key untouched.
BnPtr copy(const BnPtr& n) { return BnPtr(BN_dup(n.get())); }

Numbers public_numbers(BnPtr n, BnPtr e) {
  return {std::move(n), std::move(e), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

Numbers numbers_of(const PrivateKey& key) {
  EVP_PKEY* k = key.handle();
  // Braced initialization fills fields in declaration order, so this list must follow n, e, d, p,
  // q, dp, dq, qinv.
  return {number_of(k, OSSL_PKEY_PARAM_RSA_N),         number_of(k, OSSL_PKEY_PARAM_RSA_E),
          number_of(k, OSSL_PKEY_PARAM_RSA_D),         number_of(k, OSSL_PKEY_PARAM_RSA_FACTOR1),
          number_of(k, OSSL_PKEY_PARAM_RSA_FACTOR2),   number_of(k, OSSL_PKEY_PARAM_RSA_EXPONENT1),
          number_of(k, OSSL_PKEY_PARAM_RSA_EXPONENT2), number_of(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
}

// Pushes n and e, plus the six private numbers when `with_private` is set, into a parameter array
// and imports it with EVP_PKEY_fromdata. The caller gets a raw pointer, which is null if the
// import failed; the EXPECTs record that failure.
EVP_PKEY* key_from(const Numbers& numbers, bool with_private) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, numbers.n.get());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, numbers.e.get());
  if (with_private) {
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, numbers.d.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, numbers.p.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, numbers.q.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, numbers.dp.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, numbers.dq.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, numbers.qinv.get());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build.get());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  // The selection must match what was pushed: KEYPAIR for the full set, PUBLIC_KEY for n and e
  // alone.
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX_free(ctx);
  // The builder itself is released by its unique_ptr when the function returns.
  OSSL_PARAM_free(params);
  return key;
}

std::string public_der(const Numbers& numbers) {
  // Wraps the rebuilt key in the module's key type so that its own DER writer serializes numbers
  // the module would never generate.
  PublicKey key{detail::PkeyRef(key_from(numbers, false))};
  return der_string_from_verifying_key(key);
}

std::string private_der(const Numbers& numbers) {
  PrivateKey key{detail::PkeyRef(key_from(numbers, true))};
  return std::string(der_string_from_signing_key(key).view());
}

void expect_public_key_refused(const std::string& der, const char* message) {
  try {
    create_verifying_key_from_string(der);
    ADD_FAILURE() << "accepted: " << message;
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

// A peer's key of any size used to be accepted: 16384 bits makes each verification costly.
TEST(RsaPss, RefusesPublicKeysOfOtherSizesOrUnsoundNumbers) {
  const Numbers good = numbers_of(shared_keypair().first);
  EXPECT_NO_THROW(create_verifying_key_from_string(public_der(good)));
  // BN_RAND_TOP_ONE fixes the bit length at exactly `bits`, and BN_RAND_BOTTOM_ODD keeps the
  // modulus odd. Only the size is wrong, and 2047 and 2049 test one bit either side.
  for (int bits : {512, 2047, 2049, 4096, 16384}) {
    Numbers odd_size = public_numbers(BnPtr(BN_new()), copy(good.e));
    ASSERT_EQ(BN_rand(odd_size.n.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD), 1);
    expect_public_key_refused(public_der(odd_size), "public_key must be 2048 bits");
  }
  Numbers even = public_numbers(copy(good.n), copy(good.e));
  // n is odd, so n − 1 is even but still 2048 bits long. It must fail the validity check, not the
  // size check.
  ASSERT_EQ(BN_sub_word(even.n.get(), 1), 1);
  expect_public_key_refused(public_der(even), "public_key is not a valid RSA public key");
  // 3, and the even values 65536 and 65538, each paired with the good modulus.
  for (unsigned long e : {3ul, 65536ul, 65538ul}) {
    Numbers small_e = public_numbers(copy(good.n), BnPtr(BN_new()));
    ASSERT_EQ(BN_set_word(small_e.e.get(), e), 1);
    expect_public_key_refused(public_der(small_e), "public_key is not a valid RSA public key");
  }
  auto [small, small_pub] = create_signing_keypair(1024);
  // A genuine generated 1024-bit public key is refused for size as well.
  expect_public_key_refused(der_string_from_verifying_key(small_pub), "public_key must be 2048 bits");
}

// Private keys come out of shares: one whose numbers disagree is refused on import.
TEST(RsaPss, RefusesPrivateKeysWhoseNumbersDisagree) {
  const Numbers good = numbers_of(shared_keypair().first);
  // Unaltered numbers survive the rebuild and still sign. Each refusal below therefore comes from
  // the one changed number, not from the rebuild path.
  auto [priv, pub] = create_signing_keypair_from_string(private_der(good));
  EXPECT_NO_THROW(verify_signature(pub, sign_data(priv, "x"), "x"));
  // Copies all eight numbers and adds 2 to the one chosen by pointer-to-member. An odd prime p
  // stays odd, but p + 2 times q no longer equals n.
  auto changed = [&](BnPtr Numbers::*field) {
    Numbers numbers{copy(good.n), copy(good.e), copy(good.d), copy(good.p),
                    copy(good.q), copy(good.dp), copy(good.dq), copy(good.qinv)};
    EXPECT_EQ(BN_add_word((numbers.*field).get(), 2), 1);
    return numbers;
  };
  for (BnPtr Numbers::*field : {&Numbers::d, &Numbers::p, &Numbers::q, &Numbers::dp, &Numbers::dq,
                                &Numbers::qinv}) {
    expect_private_key_refused(private_der(changed(field)), "Private Key is not a consistent RSA key");
  }
  // Swapping p and q keeps n = p·q, but dp, dq and qinv still belong to the old order. For
  // example, qinv is q⁻¹ mod p, while the swapped order needs p⁻¹ mod q. The consistency check
  // must cover the CRT values too.
  Numbers swapped{copy(good.n), copy(good.e), copy(good.d), copy(good.q),
                  copy(good.p), copy(good.dp), copy(good.dq), copy(good.qinv)};
  expect_private_key_refused(private_der(swapped), "Private Key is not a consistent RSA key");
}

TEST(SecretBytes, HoldsACopyAndMovesWithoutDuplicating) {
  SecretBytes secret(std::string_view("key material"));
  const unsigned char* where = secret.data();
  // A move hands over the same buffer, with no copy, and leaves the source empty.
  SecretBytes moved = std::move(secret);
  EXPECT_EQ(moved.data(), where);
  EXPECT_EQ(moved.view(), "key material");
  EXPECT_TRUE(secret.empty());
  // copy() allocates a distinct buffer with the same bytes.
  SecretBytes copied = moved.copy();
  EXPECT_NE(copied.data(), moved.data());
  EXPECT_EQ(copied.view(), moved.view());
  // Shrinking to 3 keeps "key" and must zero the bytes it drops.
  copied.shrink(3);
  EXPECT_EQ(copied.view(), "key");
  EXPECT_EQ(copied.data()[3], 0);  // the dropped tail is wiped, not just forgotten
}

}  // namespace
}  // namespace ferrowind::crypto::rsa

#include "ferrowind/crypto/rsa.hpp"

#include <gtest/gtest.h>

#include "ferrowind/crypto/error.hpp"
#include "hex.hpp"

namespace ferrowind::crypto::rsa {
namespace {

using testing::unhex;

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
  tampered[100] ^= 1;
  EXPECT_THROW(verify_signature(key, tampered, kMessage), BadSignature);
  EXPECT_THROW(verify_signature(key, unhex(kOpensslSignature), "another message"), BadSignature);
  EXPECT_THROW(verify_signature(key, "", kMessage), BadSignature);
}

// One 2048-bit key for the tests below: generating is the slow part.
const std::pair<PrivateKey, PublicKey>& shared_keypair() {
  static const auto pair = create_signing_keypair(2048);
  return pair;
}

TEST(RsaPss, SignaturesAreSaltedAndBothVerify) {
  const auto& [priv, pub] = shared_keypair();
  std::string first = sign_data(priv, "data");
  std::string second = sign_data(priv, "data");
  EXPECT_EQ(first.size(), 256u);
  EXPECT_NE(first, second);
  EXPECT_NO_THROW(verify_signature(pub, first, "data"));
  EXPECT_NO_THROW(verify_signature(pub, second, "data"));
}

TEST(RsaPss, DerFormsRoundTripAndKeepSigningCompatible) {
  const auto& [priv, pub] = shared_keypair();
  std::string priv_der = der_string_from_signing_key(priv);
  std::string pub_der = der_string_from_verifying_key(pub);
  auto [priv2, pub2] = create_signing_keypair_from_string(priv_der);
  EXPECT_EQ(der_string_from_signing_key(priv2), priv_der);
  EXPECT_EQ(der_string_from_verifying_key(pub2), pub_der);
  PublicKey pub3 = create_verifying_key_from_string(pub_der);
  EXPECT_NO_THROW(verify_signature(pub3, sign_data(priv2, "x"), "x"));
  // The DER begins with the PKCS#8 and SubjectPublicKeyInfo sequences for rsaEncryption.
  EXPECT_EQ(pub_der.substr(0, 4), unhex("30820122"));
  EXPECT_NE(priv_der.find(unhex("06092a864886f70d010101")), std::string::npos);
}

void expect_private_key_refused(const std::string& der, const char* message) {
  try {
    create_signing_keypair_from_string(der);
    ADD_FAILURE() << "accepted: " << message;
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

TEST(RsaPss, RefusesPrivateKeysOfWrongSizeKindOrEncoding) {
  auto [small, small_pub] = create_signing_keypair(1024);
  expect_private_key_refused(der_string_from_signing_key(small), "Private Key must be 2048 bits");
  // PKCS#8 of an Ed25519 key (RFC 8032 test 1 secret).
  expect_private_key_refused(
      unhex("302e020100300506032b6570042204209d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
      "Private Key did not decode to an RSA key");
  std::string good = der_string_from_signing_key(shared_keypair().first);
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

}  // namespace
}  // namespace ferrowind::crypto::rsa

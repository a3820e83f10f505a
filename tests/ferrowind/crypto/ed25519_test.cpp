/*
 * Tests Ed25519 keys: the raw byte forms against RFC 8032 vectors, freshly generated pairs, and
 * the text forms made of a "priv-v0-" or "pub-v0-" prefix followed by unpadded lower-case base-32.
 * Keys go from bytes to PrivateKey or PublicKey, then to a signature or text, and back.
 * verify_signature reports failure by throwing BadSignature. Text decoding must refuse wrong
 * prefixes, wrong lengths, characters outside the alphabet, and the twin spelling of the final
 * character, so each key has exactly one text.
 */
#include "ferrowind/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include "ferrowind/crypto/error.hpp"
#include "ferrowind/crypto/util.hpp"
#include "ferrowind/util/base32.hpp"
#include "hex.hpp"

namespace ferrowind::crypto::ed25519 {
namespace {

using testing::hex;
using testing::unhex;

struct Rfc8032Case {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

class Rfc8032Vectors : public ::testing::TestWithParam<Rfc8032Case> {};

TEST_P(Rfc8032Vectors, SignsAndVerifiesLikeTheStandard) {
  const Rfc8032Case& c = GetParam();
  PrivateKey priv = signing_key_from_bytes(unhex(c.secret));
  PublicKey pub = verifying_key_from_signing_key(priv);
  EXPECT_EQ(hex(bytes_from_verifying_key(pub)), c.public_key);
  // The signing key's bytes come back in a wrapper read through view(), and they must equal the
  // original secret.
  EXPECT_EQ(hex(std::string(bytes_from_signing_key(priv).view())), c.secret);
  EXPECT_EQ(hex(sign_data(priv, unhex(c.message))), c.signature);
  PublicKey given = verifying_key_from_bytes(unhex(c.public_key));
  EXPECT_NO_THROW(verify_signature(given, unhex(c.signature), unhex(c.message)));
  std::string bad = unhex(c.signature);
  // Flipping a single bit of the first byte must make verification fail.
  bad[0] ^= 0x40;
  EXPECT_THROW(verify_signature(given, bad, unhex(c.message)), BadSignature);
  // A signature one byte short is also reported as BadSignature, not as InvalidArgument.
  EXPECT_THROW(verify_signature(given, unhex(c.signature).substr(1), unhex(c.message)), BadSignature);
}

// RFC 8032 section 7.1, tests 1 to 3.
INSTANTIATE_TEST_SUITE_P(
    Rfc8032, Rfc8032Vectors,
    ::testing::Values(
        Rfc8032Case{"9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f",
                    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
                    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
                    "6bd25bf5f0595bbe24655141438e7a100b"},
        Rfc8032Case{"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
                    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
                    "8c387b2eaeb4302aeeb00d291612bb0c00"},
        Rfc8032Case{"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
                    "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
                    "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6"
                    "594a7c15e9716ed28dc027beceea1ec40a"}));

TEST(Ed25519, FreshKeyPairsSignAndDiffer) {
  auto [priv1, pub1] = create_signing_keypair();
  auto [priv2, pub2] = create_signing_keypair();
  EXPECT_NE(bytes_from_signing_key(priv1).view(), bytes_from_signing_key(priv2).view());
  std::string sig = sign_data(priv1, "announcement");
  // Every signature is SIGNATURE_SIZE bytes long.
  EXPECT_EQ(sig.size(), SIGNATURE_SIZE);
  EXPECT_NO_THROW(verify_signature(pub1, sig, "announcement"));
  // Another pair's public key must refuse the signature.
  EXPECT_THROW(verify_signature(pub2, sig, "announcement"), BadSignature);
}

TEST(Ed25519, RawKeysOfWrongLengthAreRefused) {
  // Raw keys must be 32 bytes, so 31 and 33 are both refused.
  EXPECT_THROW(signing_key_from_bytes(std::string(31, 'a')), InvalidArgument);
  EXPECT_THROW(verifying_key_from_bytes(std::string(33, 'a')), InvalidArgument);
}

// RFC 8032 test 1 in text form; the base-32 was computed independently (Python's b32encode,
// lower-cased, padding removed).
const char* const kPrivateText = "priv-v0-tvq3dhpp7vngbouejl2jf3bmyrcetrljpmzgsglqhowaghfop5qa";
const char* const kPublicText = "pub-v0-25njqamcweflpvkl73j4szahhihoc4xt3ktcgjnpaingr5yhkena";

TEST(Ed25519Strings, TextFormsOfTheRfcKeyRoundTrip) {
  PrivateKey priv = signing_key_from_bytes(unhex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  EXPECT_EQ(string_from_signing_key(priv), kPrivateText);
  EXPECT_EQ(string_from_verifying_key(verifying_key_from_signing_key(priv)), kPublicText);
  auto [priv2, pub2] = signing_keypair_from_string(kPrivateText);
  EXPECT_EQ(string_from_verifying_key(pub2), kPublicText);
  EXPECT_EQ(string_from_verifying_key(verifying_key_from_string(kPublicText)), kPublicText);
  KeyPairStrings strings = keypair_strings_from_private(kPrivateText);
  EXPECT_EQ(strings.private_key, kPrivateText);
  EXPECT_EQ(strings.public_key, kPublicText);
}

TEST(Ed25519Strings, GeneratedStringsAreAMatchingPair) {
  KeyPairStrings strings = generate_keypair_strings();
  // The prefix is 8 characters for priv-v0- and 7 for pub-v0-, and 52 base-32 characters carry the
  // 32 key bytes (260 bits, 4 of them spare).
  EXPECT_EQ(strings.private_key.size(), 8u + 52u);
  EXPECT_EQ(strings.public_key.size(), 7u + 52u);
  auto [priv, pub] = signing_keypair_from_string(strings.private_key);
  EXPECT_NO_THROW(verify_signature(verifying_key_from_string(strings.public_key), sign_data(priv, "m"), "m"));
}

TEST(Ed25519Strings, MalformedKeyTextsAreRefusedWithReasons) {
  // The text after the 7-character pub-v0- prefix.
  const std::string body = std::string(kPublicText).substr(7);
  EXPECT_THROW(verifying_key_from_string(body), BadPrefixError);
  // The private parser refuses a public prefix, and the public parser refuses a private one.
  EXPECT_THROW(signing_keypair_from_string(kPublicText), BadPrefixError);
  EXPECT_THROW(verifying_key_from_string(std::string(kPrivateText)), BadPrefixError);
  // Refused: an empty body, 50 and 54 characters, a digit 1 and an upper-case A outside the
  // alphabet, and a padding '='.
  for (std::string bad : {std::string("pub-v0-"), "pub-v0-" + body.substr(0, 50), "pub-v0-" + body + "aa",
                          "pub-v0-" + body.substr(0, 51) + "1", "pub-v0-" + body.substr(0, 51) + "A",
                          "pub-v0-" + body + "="})
    EXPECT_THROW(verifying_key_from_string(bad), InvalidArgument) << bad;
  // A private text whose body is far too short is refused as InvalidArgument, not as a prefix
  // error.
  EXPECT_THROW(signing_keypair_from_string("priv-v0-abc"), InvalidArgument);
}

// The last character of a 52-character key text carries one bit; "i" decodes like "a" and
// "y" like "q". Accepting the twin would give one key two names (one server counted twice).
TEST(Ed25519Strings, EachKeyHasExactlyOneText) {
  const auto twin = [](std::string text) {
    char& last = text.back();
    // Any last character other than a or q becomes '?', which is outside the alphabet, so the
    // expectation still holds.
    last = last == 'a' ? 'i' : last == 'q' ? 'y' : '?';
    return text;
  };
  // Plain a2b decodes the twin to the same bytes, so its refusal must come from the key parsers'
  // own check.
  ASSERT_EQ(util::a2b(twin(kPublicText).substr(7)), util::a2b(std::string(kPublicText).substr(7)));
  try {
    verifying_key_from_string(twin(kPublicText));
    ADD_FAILURE() << "the twin public key text was accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("not valid base-32"), std::string::npos) << e.what();
  }
  EXPECT_THROW(signing_keypair_from_string(twin(kPrivateText)), InvalidArgument);
  EXPECT_THROW(keypair_strings_from_private(twin(kPrivateText)), InvalidArgument);
  // Fresh keys vary the final character, and each genuine text must still parse and re-encode to
  // itself.
  for (int i = 0; i < 8; ++i) {
    KeyPairStrings strings = generate_keypair_strings();
    EXPECT_THROW(verifying_key_from_string(twin(strings.public_key)), InvalidArgument);
    EXPECT_THROW(signing_keypair_from_string(twin(strings.private_key)), InvalidArgument);
    EXPECT_EQ(string_from_verifying_key(verifying_key_from_string(strings.public_key)), strings.public_key);
  }
}

TEST(RemovePrefix, StripsPrefixOrNamesIt) {
  EXPECT_EQ(remove_prefix("pub-v0-abc", "pub-v0-"), "abc");
  try {
    remove_prefix("abc", "pub-v0-");
    ADD_FAILURE();
  } catch (const BadPrefixError& e) {
    // The message quotes the prefix exactly as asserted here, doubled quotes included.
    EXPECT_STREQ(e.what(), "did not see expected ''pub-v0-'' prefix");
  }
}

}  // namespace
}  // namespace ferrowind::crypto::ed25519

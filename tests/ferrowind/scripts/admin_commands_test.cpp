// `varno admin generate-keypair` and `varno admin derive-pubkey`, run as the real binary.

#include "scripts_test_support.hpp"

#include <gtest/gtest.h>

namespace ferrowind::scripts {
namespace {

using testing::run_varno;

// RFC 8032 test 1 key pair in text form (base-32 computed independently).
const std::string kPrivate = "priv-v0-tvq3dhpp7vngbouejl2jf3bmyrcetrljpmzgsglqhowaghfop5qa";
// The exact public-key text that derive-pubkey is expected to print for kPrivate.
const std::string kPublic = "pub-v0-25njqamcweflpvkl73j4szahhihoc4xt3ktcgjnpaingr5yhkena";

// Output is two lines, "private: " with the given key and then "public: " with the derived key,
// and stderr stays empty.
TEST(AdminKeys, DerivePubkeyPrintsBothLinesOfAKnownKey) {
  auto result = run_varno({"admin", "derive-pubkey", kPrivate});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "private: " + kPrivate + "\npublic: " + kPublic + "\n");
  EXPECT_EQ(result.err, "");
}

TEST(AdminKeys, GeneratedKeyPairDerivesTheSamePublicKey) {
  auto generated = run_varno({"admin", "generate-keypair"});
  ASSERT_EQ(generated.exit_code, 0) << generated.err;
  const std::string& out = generated.out;
  ASSERT_TRUE(out.starts_with("private: priv-v0-")) << out;
  const auto newline = out.find('\n');
  // 9 is the length of "private: ", so this takes the key text up to the newline. Its length must
  // be 60: the 8-character "priv-v0-" prefix plus 52 base-32 characters.
  const std::string private_text = out.substr(9, newline - 9);
  EXPECT_EQ(private_text.size(), 8u + 52u);
  EXPECT_TRUE(out.substr(newline + 1).starts_with("public: pub-v0-")) << out;
  EXPECT_TRUE(out.ends_with("\n"));
  // The totals are 9 + 60 + 1 for the first line, then 8 for "public: ", 59 for the public key
  // ("pub-v0-" is 7, plus 52) and a final newline, so 138 characters in all.
  EXPECT_EQ(out.size(), 9 + 60 + 1 + 8 + 59 + 1) << out;

  // Feeding the generated key back must reproduce the whole output byte for byte. A second
  // generation must print something else, so key pairs are not fixed.
  auto derived = run_varno({"admin", "derive-pubkey", private_text});
  EXPECT_EQ(derived.exit_code, 0);
  EXPECT_EQ(derived.out, out);
  EXPECT_NE(run_varno({"admin", "generate-keypair"}).out, out);
}

TEST(AdminKeys, BadPrivateKeyIsAClearErrorWithExitCodeOne) {
  // The cases are a public key, a private key without its 8-character prefix, base-32 that is too
  // short, a key with 4 characters cut off (so it decodes to the wrong length), and 52 characters
  // rejected as base-32.
  const std::pair<std::string, std::string> cases[] = {
      {kPublic, "did not see expected ''priv-v0-'' prefix"},
      {kPrivate.substr(8), "did not see expected ''priv-v0-'' prefix"},
      {"priv-v0-abc", "not valid base-32"},
      {kPrivate.substr(0, kPrivate.size() - 4), "32 bytes long"},
      {"priv-v0-" + std::string(52, 'A'), "not valid base-32"},
  };
  for (const auto& [privkey, reason] : cases) {
    auto result = run_varno({"admin", "derive-pubkey", privkey});
    EXPECT_EQ(result.exit_code, 1) << privkey;
    EXPECT_EQ(result.out, "") << privkey;
    EXPECT_TRUE(result.err.starts_with("varno admin derive-pubkey: invalid private key: ")) << result.err;
    EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
    // The error text must not contain the key that was given.
    EXPECT_EQ(result.err.find(privkey), std::string::npos) << "the key text is echoed: " << result.err;
  }
}

TEST(AdminKeys, DerivePubkeyWithoutTheKeyIsAUsageError) {
  auto result = run_varno({"admin", "derive-pubkey"});
  EXPECT_EQ(result.exit_code, 1);
  // The usage error goes to stdout and exits with 1, with the message on its last line.
  EXPECT_TRUE(testing::last_line(result.out).ends_with("Not enough arguments.")) << result.out;
}

}  // namespace
}  // namespace ferrowind::scripts

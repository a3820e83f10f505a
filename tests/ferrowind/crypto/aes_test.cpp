/*
 * Tests the AES-CTR wrapper: its key and IV length rules, agreement with the NIST SP 800-38A CTR
 * vectors for 128- and 256-bit keys, and that the keystream behaves as one continuous counter
 * stream. An encryptor keeps its keystream position across calls. create_decryptor_at, together
 * with iv_for_offset, starts at any byte offset by choosing the right counter block and continuing
 * partway into it.
 */
#include "ferrowind/crypto/aes.hpp"

#include <gtest/gtest.h>

#include "ferrowind/crypto/error.hpp"
#include "hex.hpp"

namespace ferrowind::crypto::aes {
namespace {

using testing::hex;
using testing::unhex;

struct CtrVector {
  const char* name;
  const char* key;
};

// NIST SP 800-38A F.5.1 (CTR-AES128) and F.5.5 (CTR-AES256): same counter and plaintext.
const char* const kNistCounter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const char* const kNistPlaintext =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

struct NistCase {
  const char* key;
  const char* ciphertext;
};

class NistCtrVectors : public ::testing::TestWithParam<NistCase> {};

TEST_P(NistCtrVectors, EncryptAndDecryptMatchTheStandard) {
  const NistCase& c = GetParam();
  // Both directions start from the same counter block, because CTR decryption must regenerate the
  // same keystream.
  auto enc = create_encryptor(unhex(c.key), unhex(kNistCounter));
  EXPECT_EQ(hex(encrypt_data(enc, unhex(kNistPlaintext))), c.ciphertext);
  auto dec = create_decryptor(unhex(c.key), unhex(kNistCounter));
  EXPECT_EQ(hex(decrypt_data(dec, unhex(c.ciphertext))), kNistPlaintext);
}

INSTANTIATE_TEST_SUITE_P(
    Sp800_38a, NistCtrVectors,
    ::testing::Values(
        NistCase{"2b7e151628aed2a6abf7158809cf4f3c",
                 "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
                 "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
        NistCase{"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                 "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                 "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"}));

const std::string kKey = unhex("000102030405060708090a0b0c0d0e0f");

// Deterministic bytes i*7+3 truncated to a char, so every offset holds a distinct known value; for
// example, byte 2 is 17.
std::string sample_plaintext(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 7 + 3));
  return s;
}

TEST(AesCtr, SplitCallsContinueTheKeystream) {
  const std::string plaintext = sample_plaintext(40);
  auto one = create_encryptor(kKey);
  const std::string whole = encrypt_data(one, plaintext);
  auto pieces = create_encryptor(kKey);
  // The pieces of 7, 16 and 17 bytes make 40 and cross block boundaries mid-block. Each later call
  // must continue from where the previous one stopped inside a block.
  std::string joined = encrypt_data(pieces, plaintext.substr(0, 7));
  joined += encrypt_data(pieces, plaintext.substr(7, 16));
  joined += encrypt_data(pieces, plaintext.substr(23, 17));
  EXPECT_EQ(joined, whole);
}

TEST(AesCtr, RandomAccessFromEveryOffsetMatchesTheStream) {
  const std::string plaintext = sample_plaintext(80);
  auto enc = create_encryptor(kKey);
  const std::string ciphertext = encrypt_data(enc, plaintext);
  // Covers every offset 0..79, including those that fall partway into a 16-byte block.
  for (std::size_t offset = 0; offset < plaintext.size(); ++offset) {
    auto dec = create_decryptor_at(kKey, offset);
    EXPECT_EQ(decrypt_data(dec, std::string_view(ciphertext).substr(offset)), plaintext.substr(offset))
        << "offset " << offset;
  }
}

TEST(AesCtr, DefaultIvFirstBlockIsAesOfZeroBlock) {
  // With the default IV the first keystream block is AES_K(0^16). The expected value was
  // computed independently with `openssl enc -aes-128-ecb -nopad` over 16 zero bytes.
  const std::string key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  auto enc = create_encryptor(key);
  EXPECT_EQ(hex(encrypt_data(enc, std::string(16, '\0'))), "7df76b0c1ab899b33e42f047b91b546f");
}

TEST(AesCtr, CounterCarriesThroughAll128Bits) {
  // From IV ff..ff the next counter block is 00..00, so the second keystream block equals the
  // first block under the default IV.
  auto high = create_encryptor(kKey, std::string(16, '\xff'));
  std::string high_stream = encrypt_data(high, std::string(32, '\0'));
  auto zero = create_encryptor(kKey);
  EXPECT_EQ(high_stream.substr(16), encrypt_data(zero, std::string(16, '\0')));
}

TEST(AesCtr, RejectsBadKeyAndIvLengths) {
  // Only 16 and 32 byte keys are accepted; 24 bytes is refused as well.
  for (std::size_t n : {0, 15, 17, 24, 31, 33}) {
    try {
      create_encryptor(std::string(n, 'k'));
      ADD_FAILURE() << "key of " << n << " bytes accepted";
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), "Key must be 16 or 32 bytes long");
    }
  }
  // The IV must be exactly 16 bytes; both shorter and longer ones are refused.
  for (std::size_t n : {0, 8, 15, 17, 32}) {
    try {
      create_decryptor(kKey, std::string(n, 'i'));
      ADD_FAILURE() << "IV of " << n << " bytes accepted";
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), "IV must be 16 bytes long");
    }
  }
}

TEST(AesCtr, IvForOffsetIsBigEndianBlockNumber) {
  EXPECT_EQ(hex(iv_for_offset(0)), "00000000000000000000000000000000");
  EXPECT_EQ(hex(iv_for_offset(15)), "00000000000000000000000000000000");
  // Offset 16*0x0102+5 lies 5 bytes into block 0x0102. The IV is that block number as a 128-bit
  // big-endian integer, so offsets 0 and 15 share block 0's IV.
  EXPECT_EQ(hex(iv_for_offset(16 * 0x0102 + 5)), "00000000000000000000000000000102");
}

}  // namespace
}  // namespace ferrowind::crypto::aes

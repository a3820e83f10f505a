/*
 * Checks the tagged-hash helpers against digests computed outside this code. Covered are the
 * one-shot and streaming forms of the double SHA-256 over a netstring-framed tag, the tag and
 * output length of each named derivation, the client lease secrets, the Merkle tree leaf and node
 * hashes, the convergent key hash, the HMAC, comparison, the SHA-1 server hash and random keys.
 * Digests are compared as lower-case hex, and the table-driven tests carry each case's name into
 * the failure message. Death tests show that misuse, such as feeding a finished hasher or a seed
 * of the wrong length, aborts with a programming fault message.
 */
#include "ferrowind/util/hashutil.hpp"

#include "ferrowind/util/errors.hpp"
#include "ferrowind/util/netstring.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ferrowind::util {
namespace {

// Every expected digest below was computed independently of this code, in python3 with
// hashlib, from the definition of the tagged hash:
//
//   ns = lambda b: str(len(b)).encode() + b":" + b + b","
//   th = lambda tag, v, t=0: sha256(sha256(ns(tag) + v).digest()).digest()[:t or 32]
//   tp = lambda tag, a, b, t=0: sha256(sha256(ns(tag) + ns(a) + ns(b)).digest()).digest()[:t or 32]
//
// with the tag texts written out literally in each case.

std::string hex(std::string_view bytes) {
  // The high nibble is written before the low one, so the byte 0x5b becomes "5b".
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string counting_bytes(int from, int count) {
  std::string out;
  // Values wrap when cast to char; counting_bytes(100, 20) gives the bytes 100 through 119.
  for (int i = 0; i < count; ++i) out.push_back(static_cast<char>(from + i));
  return out;
}

const std::string K16 = counting_bytes(0, 16);     // bytes(range(16))
const std::string K32 = counting_bytes(0, 32);     // bytes(range(32))
const std::string SEED = counting_bytes(100, 20);  // bytes(range(100, 120))

TEST(TaggedHash, IsDoubleSha256OverTheNetstringOfTheTagAndTheData) {
  // th(b"tag1", b"hello")
  EXPECT_EQ(hex(tagged_hash("tag1", "hello")),
            "9033849637d9f8392f679869c75ade66094f91607c447c69aa866cf259569ef3");
  // tp(b"tag1", b"a", b"b")
  EXPECT_EQ(hex(tagged_pair_hash("tag1", "a", "b")),
            "53b0fe3993b5a6751b8e4ec9d22f0d8fd578b5709d30415b7716d0e14ed433f5");
}

TEST(TaggedHash, TruncationKeepsThePrefixOfTheFullDigest) {
  const std::string full = tagged_hash("tag1", "hello");
  // A length argument keeps only the leading bytes of the 32-byte digest, down to 5 here.
  EXPECT_EQ(tagged_hash("tag1", "hello", 16), full.substr(0, 16));
  EXPECT_EQ(tagged_hash("tag1", "hello", 5), full.substr(0, 5));
  EXPECT_EQ(tagged_pair_hash("tag1", "a", "b", 16), tagged_pair_hash("tag1", "a", "b").substr(0, 16));
}

TEST(TaggedHash, PairFramingKeepsValueBoundaries) {
  // Because each value is framed as a netstring, moving the boundary between the two values
  // changes the digest.
  EXPECT_NE(tagged_pair_hash("t", "a", "b"), tagged_hash("t", "ab"));
  EXPECT_NE(tagged_pair_hash("t", "a", "b"), tagged_pair_hash("t", "ab", ""));
  EXPECT_NE(tagged_pair_hash("t", "a", "b"), tagged_pair_hash("t", "", "ab"));
}

TEST(TaggedHasher, PiecesHashLikeTheWholeAndTheDigestIsCached) {
  TaggedHasher hasher = tagged_hasher("tag1");
  hasher.update("he");
  // An empty update leaves the state as it was, and the span overload hashes the same as a string
  // view.
  hasher.update(std::string_view());
  const std::vector<std::uint8_t> tail = {'l', 'l', 'o'};
  hasher.update(std::span<const std::uint8_t>(tail));
  const std::string first = hasher.digest();
  EXPECT_EQ(first, tagged_hash("tag1", "hello"));
  // A second digest() returns the cached result instead of finishing the hash again.
  EXPECT_EQ(hasher.digest(), first);

  // The moved-to hasher keeps the finished digest.
  TaggedHasher moved = std::move(hasher);
  EXPECT_EQ(moved.digest(), first);
}

TEST(TaggedHasher, StreamingAMegabyteInOddPiecesMatchesOneShot) {
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  TaggedHasher hasher = crypttext_hasher();
  // The 4099-byte pieces do not line up with SHA-256's 64-byte blocks; 2^20 = 255 × 4099 + 3331,
  // so substr clamps the last piece to 3331 bytes.
  for (std::size_t pos = 0; pos < data.size(); pos += 4099) {
    hasher.update(std::string_view(data).substr(pos, 4099));
  }
  EXPECT_EQ(hasher.digest(), crypttext_hash(data));
}

TEST(TaggedHasherDeathTest, FeedingAfterTheDigestIsAProgrammingFault) {
  TaggedHasher hasher("t");
  hasher.digest();
  // Once digest() has been taken, any further update aborts.
  EXPECT_DEATH(hasher.update("more"), "programming fault");
}

// Single-value derivations, each over bytes(range(16)): th(tag, K16, length).
struct SingleCase {
  const char* name;
  // A plain function converts to this std::function, so each named derivation can go straight into
  // the table.
  std::function<std::string(std::string_view)> fn;
  const char* expected_hex;
};

TEST(TaggedHash, EverySingleValueDerivationUsesItsOwnTagAndLength) {
  const std::vector<SingleCase> cases = {
      // th(b"ferrowind_immutable_key_to_storage_index_v1", K16, 16)
      {"storage_index_hash", storage_index_hash, "f732cc46547047822742612a917e16d2"},
      // th(b"ferrowind_encoded_subshare_v1", K16)
      {"block_hash", block_hash,
       "d355dcdd1d0bb170e48dfea09aad31bd37d1fb0bb0f87b346e3c92c960eb61e5"},
      // th(b"ferrowind_uri_extension_v1", K16)
      {"uri_extension_hash", uri_extension_hash,
       "f365d1a2bc482103e2d6b8c8327be178097d77cb2df46e6ec3c83aec8de355d2"},
      // th(b"ferrowind_crypttext_v1", K16)
      {"crypttext_hash", crypttext_hash,
       "ccc0fcad75a942dd80f018aa1b02ac9798363492146ffc41c1acd9eac8923daa"},
      // th(b"ferrowind_crypttext_segment_v1", K16)
      {"crypttext_segment_hash", crypttext_segment_hash,
       "581a00e51ba145e81cdfd3e5ebb90da5c6b9263a431fea6007a5fe1e45c58aa9"},
      // th(b"ferrowind_mutable_privkey_to_writekey_v1", K16, 16)
      {"ssk_writekey_hash", ssk_writekey_hash, "42e7256b57d56a6526687a60a90b1684"},
      // th(b"ferrowind_mutable_writekey_to_write_enabler_master_v1", K16)
      {"ssk_write_enabler_master_hash", ssk_write_enabler_master_hash,
       "f2edf868f9b056406dd8906a079de99c7acacbcd23a2ef992bcb0874fceff46a"},
      // th(b"ferrowind_mutable_pubkey_to_fingerprint_v1", K16)
      {"ssk_pubkey_fingerprint_hash", ssk_pubkey_fingerprint_hash,
       "f8934fb0cca6de728fafca0126a43ad59dd6b0c898123d2a656b2740b6f48cee"},
      // th(b"ferrowind_mutable_writekey_to_readkey_v1", K16, 16)
      {"ssk_readkey_hash", ssk_readkey_hash, "15d724b679a84d73e082c40a0c32ded9"},
      // th(b"ferrowind_mutable_readkey_to_storage_index_v1", K16, 16)
      {"ssk_storage_index_hash", ssk_storage_index_hash, "425343b7789d47eb1739e69cdadb18d0"},
      // th(b"ferrowind_dirnode_child_rwcap_to_salt_v1", K16, 16)
      {"mutable_rwcap_salt_hash", mutable_rwcap_salt_hash, "40c43f7d8cc9137a53d7c21a547b6efd"},
      // th(b"ferrowind_backupdb_dirhash_v1", K16)
      {"backupdb_dirhash", backupdb_dirhash,
       "fd2ea55cf538f0a9aa765e210737b48b350e52c71ee0fd47695df70a67f3d365"},
  };
  for (const SingleCase& c : cases) EXPECT_EQ(hex(c.fn(K16)), c.expected_hex) << c.name;
}

TEST(TaggedHash, HashersGiveTheSameDigestsAsTheirOneShotForms) {
  // Each pair is a hasher factory and its one-shot form; both must give the same digest over K16.
  const std::vector<std::pair<std::function<TaggedHasher()>, std::function<std::string(std::string_view)>>>
      pairs = {{block_hasher, block_hash},
               {uri_extension_hasher, uri_extension_hash},
               {crypttext_hasher, crypttext_hash},
               {crypttext_segment_hasher, crypttext_segment_hash}};
  for (const auto& [make, one_shot] : pairs) {
    TaggedHasher hasher = make();
    hasher.update(K16);
    EXPECT_EQ(hasher.digest(), one_shot(K16));
  }
}

// Pair derivations: tp(tag, first, second, length).
struct PairCase {
  const char* name;
  std::function<std::string(std::string_view, std::string_view)> fn;
  std::string first;
  std::string second;
  const char* expected_hex;
};

TEST(TaggedHash, EveryPairDerivationFramesItsValuesInOrder) {
  const std::vector<PairCase> cases = {
      // tp(b"ferrowind_file_renewal_secret_v1", K32, K16)
      {"file_renewal_secret_hash", file_renewal_secret_hash, K32, K16,
       "f0686c2e8e41e02d7c1f12fa9f1b2e5f052acc7e27f78ad5d83803573bce78e4"},
      // tp(b"ferrowind_file_cancel_secret_v1", K32, K16)
      {"file_cancel_secret_hash", file_cancel_secret_hash, K32, K16,
       "1665b0b488ceb0f37ab65a6d83849c03f4738f6f50b6c1a55b7b7484c6de5cf8"},
      // tp(b"ferrowind_bucket_renewal_secret_v1", K32, SEED)
      {"bucket_renewal_secret_hash", bucket_renewal_secret_hash, K32, SEED,
       "58e831c0a5126506c69b5c6515214e8355345d4bf974164928f37fb8e2bdfeeb"},
      // tp(b"ferrowind_bucket_cancel_secret_v1", K32, SEED)
      {"bucket_cancel_secret_hash", bucket_cancel_secret_hash, K32, SEED,
       "4974016ea7e1d0db557821ecf3652ba45d9ac16f8fe3fa268358602ca53c37db"},
      // tp(b"ferrowind_mutable_write_enabler_master_and_nodeid_to_write_enabler_v1", K32, SEED)
      {"ssk_write_enabler_hash", ssk_write_enabler_hash, K32, SEED,
       "d9dc9f945b74139b3819be019a9265d0fcc2b0e863aebd7c3e9433fd09b95bcc"},
      // tp(b"ferrowind_mutable_readkey_to_datakey_v1", K16, K32[:16], 16)
      {"ssk_readkey_data_hash", ssk_readkey_data_hash, K16, K32.substr(0, 16),
       "3e0ec647cc153ccdd6b6e5060eff8d8d"},
      // tp(b"ferrowind_mutable_writekey_and_salt_to_dirnode_child_capkey_v1", K16, K32[:16], 16)
      {"mutable_rwcap_key_hash", mutable_rwcap_key_hash, K16, K32.substr(0, 16),
       "f9c779e308528a1db4f79ba9ca0ffe1a"},
      // tp(b"Merkle tree internal node", b"L" * 32, b"R" * 32)
      {"pair_hash", pair_hash, std::string(32, 'L'), std::string(32, 'R'),
       "28aff5e4920e65589a9c7b4e37296038fe5d2aa433f71b5b9cd6fa16db954697"},
  };
  for (const PairCase& c : cases) {
    EXPECT_EQ(hex(c.fn(c.first, c.second)), c.expected_hex) << c.name;
  }
}

// The roles are swapped here: the lease secret is the tag and the fixed text is the data.
TEST(LeaseSecrets, ClientSecretsUseTheLeaseSecretAsTagAndTheFixedTextAsData) {
  // th(K32, b"ferrowind_client_renewal_secret_v1"); th(K32, b"ferrowind_client_cancel_secret_v1")
  EXPECT_EQ(hex(my_renewal_secret_hash(K32)),
            "91e7580958be35e6acfd674808d76a530e0e751f3be9b9a0d0d12e69fd753306");
  EXPECT_EQ(hex(my_cancel_secret_hash(K32)),
            "195d345ad5862444ee5f3c7fd78b9eb99ff0fc86ad392ec395e8f122a1793685");
}

TEST(LeaseSecretsDeathTest, ASeedThatIsNot20BytesIsAProgrammingFault) {
  // The second argument must be a 20-byte seed; K16 has 16 bytes and K32 has 32.
  EXPECT_DEATH(bucket_renewal_secret_hash(K32, K16), "programming fault");
  EXPECT_DEATH(ssk_write_enabler_hash(K32, K32), "programming fault");
}

// The leaf index is hashed as its decimal text, so 12 hashes the two bytes "12".
TEST(HashTreeHashes, EmptyLeavesHashTheirIndexInDecimal) {
  // th(b"Merkle tree empty leaf", b"5"); th(b"Merkle tree empty leaf", b"12")
  EXPECT_EQ(hex(empty_leaf_hash(5)),
            "289ca308c97d01beaa8bd2af5c52cd5dac956f590b18af662ed4e8a076a1b4c3");
  EXPECT_EQ(hex(empty_leaf_hash(12)),
            "c75dbc7de91df53e2cc2d6fa7b6d1ec5e3245ff42d8105135fba0c62b439fd76");
}

TEST(ContainerMagic, IsFiveBytesOfTheTaggedHash) {
  // th(b"ferrowind_mutable_container_header", b"varno mutable container v2", 5)
  EXPECT_EQ(hex(mutable_container_magic_hash("varno mutable container v2")), "dc241033b6");
}

TEST(ConvergenceHash, TagBindsSecretAndEncodingParameters) {
  // tag = b"ferrowind_immutable_content_to_key_with_added_secret_v1+" + ns(b"S" * 32)
  //       + ns(b"3,10,131073");  th(tag, b"plaintext", 16)
  const std::string secret(32, 'S');
  EXPECT_EQ(hex(convergence_hash(3, 10, 131073, "plaintext", secret)),
            "27ba5ba845f9df10440bd9b95368e620");
  // Feeding "plain" then "text" gives the same key as the one-shot call on "plaintext".
  TaggedHasher hasher = convergence_hasher(3, 10, 131073, secret);
  hasher.update("plain");
  hasher.update("text");
  EXPECT_EQ(hex(hasher.digest()), "27ba5ba845f9df10440bd9b95368e620");

  const std::string base = convergence_hash(3, 10, 131073, "plaintext", secret);
  // Changing the segment size, k, N or the secret each changes the key, since all of them are part
  // of the tag.
  EXPECT_NE(convergence_hash(3, 10, 131072, "plaintext", secret), base);
  EXPECT_NE(convergence_hash(2, 10, 131073, "plaintext", secret), base);
  EXPECT_NE(convergence_hash(3, 11, 131073, "plaintext", secret), base);
  EXPECT_NE(convergence_hash(3, 10, 131073, "plaintext", std::string(32, 'T')), base);
}

TEST(ConvergenceHash, InvalidEncodingParametersFailInTheDocumentedOrder) {
  const struct {
    int k, n;
    const char* message;
  } cases[] = {
      {0, 10, "k, n < 1 not allowed; k = 0, n = 10"},
      {3, 257, "k, n > 256 not allowed; k = 3, n = 257"},
      {5, 3, "k > n not allowed; k = 5, n = 3"},
      {0, -1, "k > n not allowed; k = 0, n = -1"},       // k > n is checked first
      {257, 257, "k, n > 256 not allowed; k = 257, n = 257"},
  };
  // Order traced: {0, 10} passes k > n and fails k < 1; {257, 257} passes both of those checks and
  // fails > 256.
  for (const auto& c : cases) {
    try {
      convergence_hasher(c.k, c.n, 1000, "secret");
      ADD_FAILURE() << c.message;
    } catch (const InvalidValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Both ends of the range, 1 and 256, are accepted, and so is an empty secret.
  EXPECT_NO_THROW(convergence_hasher(1, 1, 1, ""));
  EXPECT_NO_THROW(convergence_hasher(256, 256, 1, ""));
}

TEST(Hmac, KeyIsUsedAtItsOwnLength) {
  // python3: sha256(bytes(c ^ 0x5c for c in k) + sha256(bytes(c ^ 0x36 for c in k) + d).digest())
  // with k = K16, d = b"data"; standard hmac.new(K16, b"data", sha256) gives 9f801449...
  EXPECT_EQ(hex(hmac(K16, "data")),
            "eea96676629ad0adbddb0e4930c971a4e2a85efc948c2622c7cbdfbd61abfcc5");
  // With a 64-byte key (one SHA-256 block) no padding is needed, so standard HMAC agrees:
  // hmac.new(bytes(range(64)), b"data", sha256).hexdigest()
  EXPECT_EQ(hex(hmac(counting_bytes(0, 64), "data")),
            "d042969c6684ddec29a78c05155503a21efcad1d70b07e22febe55216365c67c");
}

TEST(TimingSafeCompare, AnswersEquality) {
  EXPECT_TRUE(timing_safe_compare(K32, K32));
  // Inputs of different lengths compare unequal, and so do equal-length inputs that differ only in
  // their last byte.
  EXPECT_FALSE(timing_safe_compare(K32, K16));
  EXPECT_FALSE(timing_safe_compare(K32, K32.substr(0, 31) + "x"));
  EXPECT_TRUE(timing_safe_compare("", ""));
}

TEST(PermuteServerHash, IsPlainSha1OfTheConcatenation) {
  // hashlib.sha1(bytes(range(16)) + bytes(range(100, 120))).hexdigest()
  EXPECT_EQ(hex(permute_server_hash(K16, SEED)), "abf5f24e49f69143793c8584f18d492a7b64a096");
}

TEST(RandomKey, IsSixteenFreshBytes) {
  const std::string a = random_key();
  // Keys are KEYLEN bytes long, two calls give different keys, and random_bytes(0) returns an
  // empty string.
  EXPECT_EQ(a.size(), KEYLEN);
  EXPECT_NE(a, random_key());
  EXPECT_EQ(random_bytes(0), "");
}

}  // namespace
}  // namespace ferrowind::util

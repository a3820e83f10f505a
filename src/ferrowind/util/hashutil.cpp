/*
 * Computes the system's tagged hashes with OpenSSL: each is SHA-256 over the SHA-256 of
 * netstring(tag) followed by the value, or by two netstring-framed values in the pair forms,
 * optionally truncated. The named functions only bind a tag, and sometimes a truncation length, to
 * tagged_hash or tagged_pair_hash. One-shot forms reuse one OpenSSL context per thread,
 * reinitialized on each use, while TaggedHasher owns a context so one hash can be fed across many
 * update calls and finished once. Random bytes, a keyed hash, a comparison and a SHA-1 server
 * permutation close the file.
 */
#include "ferrowind/util/hashutil.hpp"

#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/errors.hpp"
#include "ferrowind/util/netstring.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <utility>

namespace ferrowind::util {

namespace {

// The tags. They are part of stored formats and of what peers compute.
constexpr std::string_view TAG_STORAGE_INDEX = "ferrowind_immutable_key_to_storage_index_v1";
constexpr std::string_view TAG_BLOCK = "ferrowind_encoded_subshare_v1";
constexpr std::string_view TAG_URI_EXTENSION = "ferrowind_uri_extension_v1";
constexpr std::string_view TAG_CRYPTTEXT = "ferrowind_crypttext_v1";
constexpr std::string_view TAG_CRYPTTEXT_SEGMENT = "ferrowind_crypttext_segment_v1";
// In convergence_hasher this is followed by netstrings of the convergence secret and of the
// encoding parameters.
constexpr std::string_view TAG_CONVERGENCE_PREFIX =
    "ferrowind_immutable_content_to_key_with_added_secret_v1+";
// These two are hashed as values, with the client secret as the tag (my_renewal_secret_hash,
// my_cancel_secret_hash).
constexpr std::string_view TEXT_CLIENT_RENEWAL = "ferrowind_client_renewal_secret_v1";
constexpr std::string_view TEXT_CLIENT_CANCEL = "ferrowind_client_cancel_secret_v1";
constexpr std::string_view TAG_FILE_RENEWAL = "ferrowind_file_renewal_secret_v1";
constexpr std::string_view TAG_FILE_CANCEL = "ferrowind_file_cancel_secret_v1";
constexpr std::string_view TAG_BUCKET_RENEWAL = "ferrowind_bucket_renewal_secret_v1";
constexpr std::string_view TAG_BUCKET_CANCEL = "ferrowind_bucket_cancel_secret_v1";
constexpr std::string_view TAG_SSK_WRITEKEY = "ferrowind_mutable_privkey_to_writekey_v1";
constexpr std::string_view TAG_SSK_WE_MASTER =
    "ferrowind_mutable_writekey_to_write_enabler_master_v1";
constexpr std::string_view TAG_SSK_WE =
    "ferrowind_mutable_write_enabler_master_and_nodeid_to_write_enabler_v1";
constexpr std::string_view TAG_SSK_FINGERPRINT = "ferrowind_mutable_pubkey_to_fingerprint_v1";
constexpr std::string_view TAG_SSK_READKEY = "ferrowind_mutable_writekey_to_readkey_v1";
constexpr std::string_view TAG_SSK_DATAKEY = "ferrowind_mutable_readkey_to_datakey_v1";
constexpr std::string_view TAG_SSK_STORAGE_INDEX = "ferrowind_mutable_readkey_to_storage_index_v1";
constexpr std::string_view TAG_RWCAP_SALT = "ferrowind_dirnode_child_rwcap_to_salt_v1";
constexpr std::string_view TAG_RWCAP_KEY =
    "ferrowind_mutable_writekey_and_salt_to_dirnode_child_capkey_v1";
constexpr std::string_view TAG_BACKUPDB_DIRHASH = "ferrowind_backupdb_dirhash_v1";
constexpr std::string_view TAG_EMPTY_LEAF = "Merkle tree empty leaf";
constexpr std::string_view TAG_PAIR = "Merkle tree internal node";
constexpr std::string_view TAG_CONTAINER_MAGIC = "ferrowind_mutable_container_header";

constexpr std::size_t SHA256_SIZE = 32;

// Fetched once: implicit fetching on every init would cost a provider lookup per hash.
const EVP_MD* sha256_md() {
  // A function-local static, so the fetch runs once per process even with several threads.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  FERROWIND_ASSERT_MSG(md != nullptr, "OpenSSL has no SHA256");
  return md;
}

const EVP_MD* sha1_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  FERROWIND_ASSERT_MSG(md != nullptr, "OpenSSL has no SHA1");
  return md;
}

// OpenSSL digest calls return 1 on success; anything else aborts as a programming fault.
void check(int openssl_ok) { FERROWIND_ASSERT_MSG(openssl_ok == 1, "OpenSSL digest failed"); }

EVP_MD_CTX* new_context() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  FERROWIND_ASSERT_MSG(ctx != nullptr, "out of memory");
  return ctx;
}

void feed(EVP_MD_CTX* ctx, std::string_view data) {
  check(EVP_DigestUpdate(ctx, data.data(), data.size()));
}

// Feeds netstring(s) without building it.
void feed_netstring(EVP_MD_CTX* ctx, std::string_view s) {
  // 24 characters hold any 64-bit size (at most 20 digits). For s = "abc" the bytes fed are
  // "3:abc,".
  std::array<char, 24> digits;
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), s.size());
  FERROWIND_ASSERT(ec == std::errc());
  feed(ctx, std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
  feed(ctx, ":");
  feed(ctx, s);
  feed(ctx, ",");
}

// Finishes the first SHA-256 in `ctx`, hashes its digest again, and truncates.
std::string finish_double(EVP_MD_CTX* ctx, std::size_t truncate_to) {
  std::array<unsigned char, SHA256_SIZE> inner;
  // The inner 32-byte digest is hashed again in the same context, reinitialized to SHA-256.
  check(EVP_DigestFinal_ex(ctx, inner.data(), nullptr));
  check(EVP_DigestInit_ex2(ctx, sha256_md(), nullptr));
  check(EVP_DigestUpdate(ctx, inner.data(), inner.size()));
  std::string outer(SHA256_SIZE, '\0');
  check(EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(outer.data()), nullptr));
  // truncate_to 0 keeps all 32 bytes; 16 keeps the first 16.
  if (truncate_to != 0) outer.resize(truncate_to);
  return outer;
}

// One context per thread for the one-shot forms, so the many small hashes of a hash tree do
// not each allocate one.
class ThreadContext {
 public:
  ThreadContext() : ctx_(new_context()) {}
  ~ThreadContext() { EVP_MD_CTX_free(ctx_); }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  // Reinitializing on every use discards whatever the previous one-shot hash left, including the
  // SHA-1 state of permute_server_hash.
  EVP_MD_CTX* start() {
    check(EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr));
    return ctx_;
  }

 private:
  EVP_MD_CTX* ctx_;
};

EVP_MD_CTX* start_one_shot() {
  // thread_local, so one-shot hashes on different threads never share a context; on one thread
  // each one-shot hash is finished before the next start reinitializes the context.
  thread_local ThreadContext context;
  return context.start();
}

// A single, untagged SHA-256 of a followed by b; in this file only hmac calls it.
std::string sha256(std::string_view a, std::string_view b = {}) {
  EVP_MD_CTX* ctx = start_one_shot();
  feed(ctx, a);
  feed(ctx, b);
  std::string out(SHA256_SIZE, '\0');
  check(EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), nullptr));
  return out;
}

// 0 means no truncation, so the accepted range is 0 to 32.
void require_truncation(std::size_t truncate_to) { FERROWIND_ASSERT(truncate_to <= SHA256_SIZE); }

void require_lease_seed(std::string_view seed) {
  FERROWIND_ASSERT_MSG(seed.size() == LEASE_SEED_SIZE, "a server's lease seed is 20 bytes");
}

// For example ("k > n not allowed", 5, 3) gives "k > n not allowed; k = 5, n = 3".
std::string encoding_message(std::string_view what, int k, int n) {
  return std::string(what) + "; k = " + std::to_string(k) + ", n = " + std::to_string(n);
}

}  // namespace

// --- TaggedHasher ------------------------------------------------------------------------

TaggedHasher::TaggedHasher(std::string_view tag, std::size_t truncate_to)
    : ctx_(new_context()), truncate_to_(truncate_to) {
  require_truncation(truncate_to);
  check(EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr));
  // The tag is fed at construction, so update only ever appends value bytes and the result equals
  // tagged_hash(tag, all updates joined, truncate_to).
  feed_netstring(ctx_, tag);
}

// The moved-from hasher keeps a null context; update on it then fails its check, and its
// destructor frees nothing.
TaggedHasher::TaggedHasher(TaggedHasher&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      truncate_to_(other.truncate_to_),
      digest_(std::move(other.digest_)) {}

TaggedHasher& TaggedHasher::operator=(TaggedHasher&& other) noexcept {
  if (this != &other) {
    // The current context is freed before the other's is taken over; EVP_MD_CTX_free does nothing
    // for null.
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    truncate_to_ = other.truncate_to_;
    digest_ = std::move(other.digest_);
  }
  return *this;
}

TaggedHasher::~TaggedHasher() { EVP_MD_CTX_free(ctx_); }

void TaggedHasher::update(std::string_view data) {
  // After digest the context holds the finished outer hash, so further bytes are refused rather
  // than silently ignored.
  FERROWIND_ASSERT_MSG(ctx_ != nullptr && !digest_, "update after digest or move");
  feed(ctx_, data);
}

void TaggedHasher::update(std::span<const std::uint8_t> data) {
  update(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::string TaggedHasher::digest() {
  // The digest is computed once and cached; later calls return the same bytes.
  if (!digest_) {
    FERROWIND_ASSERT_MSG(ctx_ != nullptr, "digest of a moved-from hasher");
    digest_ = finish_double(ctx_, truncate_to_);
  }
  return *digest_;
}

// --- Generic forms -----------------------------------------------------------------------

std::string tagged_hash(std::string_view tag, std::string_view val, std::size_t truncate_to) {
  require_truncation(truncate_to);
  EVP_MD_CTX* ctx = start_one_shot();
  feed_netstring(ctx, tag);
  feed(ctx, val);
  return finish_double(ctx, truncate_to);
}

// Each value is netstring-framed, so ("ab", "c") feeds "2:ab,1:c," and ("a", "bc") feeds
// "1:a,2:bc,": two splits of the same bytes hash differently.
std::string tagged_pair_hash(std::string_view tag, std::string_view val1, std::string_view val2,
                             std::size_t truncate_to) {
  require_truncation(truncate_to);
  EVP_MD_CTX* ctx = start_one_shot();
  feed_netstring(ctx, tag);
  feed_netstring(ctx, val1);
  feed_netstring(ctx, val2);
  return finish_double(ctx, truncate_to);
}

// --- Immutable files ---------------------------------------------------------------------

std::string storage_index_hash(std::string_view key) {
  // The storage index is the key's tagged hash cut to STORAGE_INDEX_SIZE bytes.
  return tagged_hash(TAG_STORAGE_INDEX, key, STORAGE_INDEX_SIZE);
}

std::string block_hash(std::string_view block) { return tagged_hash(TAG_BLOCK, block); }
TaggedHasher block_hasher() { return TaggedHasher(TAG_BLOCK); }

std::string uri_extension_hash(std::string_view ueb) { return tagged_hash(TAG_URI_EXTENSION, ueb); }
TaggedHasher uri_extension_hasher() { return TaggedHasher(TAG_URI_EXTENSION); }

std::string crypttext_hash(std::string_view crypttext) {
  return tagged_hash(TAG_CRYPTTEXT, crypttext);
}
TaggedHasher crypttext_hasher() { return TaggedHasher(TAG_CRYPTTEXT); }

std::string crypttext_segment_hash(std::string_view segment) {
  return tagged_hash(TAG_CRYPTTEXT_SEGMENT, segment);
}
TaggedHasher crypttext_segment_hasher() { return TaggedHasher(TAG_CRYPTTEXT_SEGMENT); }

TaggedHasher convergence_hasher(int k, int n, std::uint64_t segsize,
                                std::string_view convergence) {
  // The checks run in this order, so k = 300, n = 2 reports "k > n not allowed" and k = 0, n = 0
  // reports "k, n < 1 not allowed".
  if (k > n) throw InvalidValueError(encoding_message("k > n not allowed", k, n));
  if (k < 1 || n < 1) throw InvalidValueError(encoding_message("k, n < 1 not allowed", k, n));
  if (k > 256 || n > 256) {
    throw InvalidValueError(encoding_message("k, n > 256 not allowed", k, n));
  }
  // For k = 3, n = 10, segsize = 131072 this is "3,10,131072", appended to the tag as
  // "11:3,10,131072,".
  const std::string parameters =
      std::to_string(k) + "," + std::to_string(n) + "," + std::to_string(segsize);
  std::string tag(TAG_CONVERGENCE_PREFIX);
  append_netstring(tag, convergence);
  append_netstring(tag, parameters);
  // The assembled tag is netstring-framed once more by the TaggedHasher constructor, and the key
  // is cut to KEYLEN bytes.
  return TaggedHasher(tag, KEYLEN);
}

std::string convergence_hash(int k, int n, std::uint64_t segsize, std::string_view data,
                             std::string_view convergence) {
  // Same as feeding `data` to convergence_hasher's result, for content held in one piece.
  TaggedHasher hasher = convergence_hasher(k, n, segsize, convergence);
  hasher.update(data);
  return hasher.digest();
}

// --- Lease secrets -----------------------------------------------------------------------

std::string my_renewal_secret_hash(std::string_view my_secret) {
  // The per-client secret serves as the tag and the fixed text as the value, so each client secret
  // yields its own renewal secret.
  return tagged_hash(my_secret, TEXT_CLIENT_RENEWAL);
}

std::string my_cancel_secret_hash(std::string_view my_secret) {
  return tagged_hash(my_secret, TEXT_CLIENT_CANCEL);
}

std::string file_renewal_secret_hash(std::string_view client_renewal_secret,
                                     std::string_view storage_index) {
  // Lease secrets form a chain: the client secret with a storage index gives the file secret, and
  // the file secret with a server's lease seed gives the bucket secret.
  return tagged_pair_hash(TAG_FILE_RENEWAL, client_renewal_secret, storage_index);
}

std::string file_cancel_secret_hash(std::string_view client_cancel_secret,
                                    std::string_view storage_index) {
  return tagged_pair_hash(TAG_FILE_CANCEL, client_cancel_secret, storage_index);
}

std::string bucket_renewal_secret_hash(std::string_view file_renewal_secret,
                                       std::string_view lease_seed) {
  // The seed must be LEASE_SEED_SIZE bytes; any other length aborts.
  require_lease_seed(lease_seed);
  return tagged_pair_hash(TAG_BUCKET_RENEWAL, file_renewal_secret, lease_seed);
}

std::string bucket_cancel_secret_hash(std::string_view file_cancel_secret,
                                      std::string_view lease_seed) {
  require_lease_seed(lease_seed);
  return tagged_pair_hash(TAG_BUCKET_CANCEL, file_cancel_secret, lease_seed);
}

// --- Mutable files -----------------------------------------------------------------------

std::string ssk_writekey_hash(std::string_view privkey) {
  return tagged_hash(TAG_SSK_WRITEKEY, privkey, KEYLEN);
}

std::string ssk_write_enabler_master_hash(std::string_view writekey) {
  return tagged_hash(TAG_SSK_WE_MASTER, writekey);
}

std::string ssk_write_enabler_hash(std::string_view write_enabler_master,
                                   std::string_view write_enabler_seed) {
  // The write-enabler seed is held to the same size as a lease seed.
  require_lease_seed(write_enabler_seed);
  return tagged_pair_hash(TAG_SSK_WE, write_enabler_master, write_enabler_seed);
}

std::string ssk_pubkey_fingerprint_hash(std::string_view pubkey) {
  return tagged_hash(TAG_SSK_FINGERPRINT, pubkey);
}

std::string ssk_readkey_hash(std::string_view writekey) {
  return tagged_hash(TAG_SSK_READKEY, writekey, KEYLEN);
}

std::string ssk_readkey_data_hash(std::string_view iv, std::string_view readkey) {
  return tagged_pair_hash(TAG_SSK_DATAKEY, iv, readkey, KEYLEN);
}

std::string ssk_storage_index_hash(std::string_view readkey) {
  return tagged_hash(TAG_SSK_STORAGE_INDEX, readkey, STORAGE_INDEX_SIZE);
}

// --- Directories and the backup database -------------------------------------------------

std::string mutable_rwcap_salt_hash(std::string_view writecap) {
  return tagged_hash(TAG_RWCAP_SALT, writecap, IVLEN);
}

std::string mutable_rwcap_key_hash(std::string_view iv, std::string_view writekey) {
  return tagged_pair_hash(TAG_RWCAP_KEY, iv, writekey, KEYLEN);
}

std::string backupdb_dirhash(std::string_view contents) {
  return tagged_hash(TAG_BACKUPDB_DIRHASH, contents);
}

// --- Hash trees and containers -----------------------------------------------------------

std::string empty_leaf_hash(std::uint64_t leaf_index) {
  // The leaf index is hashed as decimal text: index 7 hashes "7".
  return tagged_hash(TAG_EMPTY_LEAF, std::to_string(leaf_index));
}

std::string pair_hash(std::string_view left, std::string_view right) {
  return tagged_pair_hash(TAG_PAIR, left, right);
}

std::string mutable_container_magic_hash(std::string_view magic_text) {
  // Only the first 5 bytes are kept.
  return tagged_hash(TAG_CONTAINER_MAGIC, magic_text, 5);
}

// --- Other primitives --------------------------------------------------------------------

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // n = 0 returns an empty string without calling RAND_bytes; a failing random source aborts.
  if (n != 0) {
    FERROWIND_ASSERT_MSG(
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) == 1,
        "the secure random source failed");
  }
  return out;
}

std::string random_key() { return random_bytes(KEYLEN); }

std::string hmac(std::string_view key, std::string_view data) {
  // The inner key is every key byte XORed with 0x36 and the outer one every byte XORed with 0x5c;
  // the result is sha256(outer key, sha256(inner key, data)), 32 bytes, with the key bytes used as
  // given.
  std::string inner_key(key);
  std::string outer_key(key);
  for (char& c : inner_key) c = static_cast<char>(c ^ 0x36);
  for (char& c : outer_key) c = static_cast<char>(c ^ 0x5c);
  const std::string inner = sha256(inner_key, data);
  return sha256(outer_key, inner);
}

bool timing_safe_compare(std::string_view a, std::string_view b) {
  // Both inputs are hashed under a fresh random tag, so the fixed-time CRYPTO_memcmp compares two
  // digests of equal length whatever the inputs' lengths, and where the inputs differ does not
  // steer the comparison.
  const std::string tag = random_bytes(CRYPTO_VAL_SIZE);
  const std::string ha = tagged_hash(tag, a);
  const std::string hb = tagged_hash(tag, b);
  return CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

std::string permute_server_hash(std::string_view peer_selection_index,
                                std::string_view server_permutation_seed) {
  // A plain SHA-1 of the two inputs concatenated, with no tag, giving 20 bytes; it borrows the
  // thread's one-shot context, reinitialized from SHA-256 to SHA-1.
  EVP_MD_CTX* ctx = start_one_shot();
  check(EVP_DigestInit_ex2(ctx, sha1_md(), nullptr));
  feed(ctx, peer_selection_index);
  feed(ctx, server_permutation_seed);
  std::string out(20, '\0');
  check(EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), nullptr));
  return out;
}

}  // namespace ferrowind::util

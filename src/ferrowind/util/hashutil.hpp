#pragma once
// Tagged hashes: every key, storage index, lease secret, write enabler and integrity hash of
// the grid is SHA-256d over netstring(tag) followed by the data, optionally cut to its first
// bytes. The tag keeps a value derived for one purpose from ever standing for another. The
// tags are part of the stored formats and of what peers compute; they never change.
//
// Byte strings are std::string (owned) and std::string_view (borrowed), as everywhere in
// ferrowind::util; results are raw digests. All functions are pure and thread-safe. Sizes
// that a function's contract fixes (a 20-byte lease seed, a 16-byte key) are preconditions:
// passing another size is a programming fault.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ferrowind::util {

inline constexpr std::size_t CRYPTO_VAL_SIZE = 32;  // full hashes, secrets, lease secrets
inline constexpr std::size_t KEYLEN = 16;           // AES-128 keys and key derivations
inline constexpr std::size_t IVLEN = 16;            // salts of directory child caps
inline constexpr std::size_t STORAGE_INDEX_SIZE = 16;
inline constexpr std::size_t LEASE_SEED_SIZE = 20;  // a server's lease / write-enabler seed

// Incremental tagged hash, for data that arrives in pieces (segments, whole files). Pieces are
// hashed where they lie; nothing is copied. Move-only; one owner at a time.
class TaggedHasher {
 public:
  // `truncate_to` 0 keeps all 32 bytes; otherwise the digest is its first `truncate_to` bytes
  // (at most 32).
  explicit TaggedHasher(std::string_view tag, std::size_t truncate_to = 0);
  TaggedHasher(TaggedHasher&& other) noexcept;
  TaggedHasher& operator=(TaggedHasher&& other) noexcept;
  TaggedHasher(const TaggedHasher&) = delete;
  TaggedHasher& operator=(const TaggedHasher&) = delete;
  ~TaggedHasher();

  // Feeds bytes. Precondition: digest() was not taken yet.
  void update(std::string_view data);
  void update(std::span<const std::uint8_t> data);

  // SHA-256 of the SHA-256 of everything fed, truncated. Computed once; later calls return the
  // same bytes.
  std::string digest();

 private:
  EVP_MD_CTX* ctx_;
  std::size_t truncate_to_;
  std::optional<std::string> digest_;
};

// The incremental form under its usual name: TaggedHasher(tag, truncate_to).
inline TaggedHasher tagged_hasher(std::string_view tag, std::size_t truncate_to = 0) {
  return TaggedHasher(tag, truncate_to);
}

// A tagged hasher fed `val` once.
std::string tagged_hash(std::string_view tag, std::string_view val, std::size_t truncate_to = 0);

// SHA-256d over netstring(tag), netstring(val1), netstring(val2): both values are framed, so
// (a, b) never collides with (a + b, "").
std::string tagged_pair_hash(std::string_view tag, std::string_view val1, std::string_view val2,
                             std::size_t truncate_to = 0);

// --- Immutable files ---------------------------------------------------------------------

// Storage index (16 bytes) of an immutable file from its 16-byte AES key.
std::string storage_index_hash(std::string_view key);

// Leaves of block hash trees (32 bytes).
std::string block_hash(std::string_view block);
TaggedHasher block_hasher();

// Hash of the packed URI extension block, carried in CHK caps (32 bytes).
std::string uri_extension_hash(std::string_view ueb);
TaggedHasher uri_extension_hasher();

// Hash of a whole ciphertext (32 bytes).
std::string crypttext_hash(std::string_view crypttext);
TaggedHasher crypttext_hasher();

// Leaves of the ciphertext hash tree (32 bytes).
std::string crypttext_segment_hash(std::string_view segment);
TaggedHasher crypttext_segment_hasher();

// The convergent AES key (16 bytes) of an immutable file: a tagged hasher, fed the whole
// plaintext, whose tag binds the convergence secret and the encoding (k, n, the segment size the
// upload will use). Throws InvalidValueError, checked in this order, for k > n ("k > n not
// allowed; k = {}, n = {}"), k or n below 1 ("k, n < 1 not allowed; ..."), k or n above 256
// ("k, n > 256 not allowed; ...").
TaggedHasher convergence_hasher(int k, int n, std::uint64_t segsize, std::string_view convergence);
std::string convergence_hash(int k, int n, std::uint64_t segsize, std::string_view data,
                             std::string_view convergence);

// --- Lease secrets -------------------------------------------------------------------------
// client lease secret -> client renewal/cancel secret -> per file (with the storage index)
// -> per bucket (with the server's 20-byte lease seed). All 32 bytes.

// The client secrets use the node's lease secret as the tag and a fixed text as the data (the
// reverse of every other derivation); leases already on servers were set this way.
std::string my_renewal_secret_hash(std::string_view my_secret);
std::string my_cancel_secret_hash(std::string_view my_secret);
std::string file_renewal_secret_hash(std::string_view client_renewal_secret,
                                     std::string_view storage_index);
std::string file_cancel_secret_hash(std::string_view client_cancel_secret,
                                    std::string_view storage_index);
// Precondition: lease_seed.size() == 20.
std::string bucket_renewal_secret_hash(std::string_view file_renewal_secret,
                                       std::string_view lease_seed);
std::string bucket_cancel_secret_hash(std::string_view file_cancel_secret,
                                      std::string_view lease_seed);

// --- Mutable files -------------------------------------------------------------------------

// Write key (16 bytes) from the serialised RSA private key.
std::string ssk_writekey_hash(std::string_view privkey);
// Write key -> write-enabler master (32) -> write enabler for one server (32), with the server's
// 20-byte write-enabler seed (its node id; precondition: 20 bytes).
std::string ssk_write_enabler_master_hash(std::string_view writekey);
std::string ssk_write_enabler_hash(std::string_view write_enabler_master,
                                   std::string_view write_enabler_seed);
// Fingerprint (32 bytes) of the serialised RSA public key, carried in mutable caps.
std::string ssk_pubkey_fingerprint_hash(std::string_view pubkey);
// Read key (16 bytes) from the write key.
std::string ssk_readkey_hash(std::string_view writekey);
// AES key (16 bytes) of one mutable segment or version, from its salt and the read key.
std::string ssk_readkey_data_hash(std::string_view iv, std::string_view readkey);
// Storage index (16 bytes) of a mutable file from its read key.
std::string ssk_storage_index_hash(std::string_view readkey);

// --- Directories and the backup database ---------------------------------------------------

// Salt (16 bytes) for encrypting a directory child's write cap, from that cap's string.
std::string mutable_rwcap_salt_hash(std::string_view writecap);
// AES key (16 bytes) for a directory child's write cap, from the salt and the directory's
// write key.
std::string mutable_rwcap_key_hash(std::string_view iv, std::string_view writekey);
// Identity (32 bytes) of a directory in the backup database, over the concatenated netstrings
// of its names and caps.
std::string backupdb_dirhash(std::string_view contents);

// --- Hash trees and containers -------------------------------------------------------------

// Padding leaf of a hash tree: the tagged hash of the leaf index in decimal ASCII.
std::string empty_leaf_hash(std::uint64_t leaf_index);
// Interior node of a hash tree from its two children.
std::string pair_hash(std::string_view left, std::string_view right);
// The last 5 bytes of the mutable container magic (from container version 2 on), from the
// human-readable part of the magic.
std::string mutable_container_magic_hash(std::string_view magic_text);

// --- Other primitives ----------------------------------------------------------------------

// `n` bytes from the operating system's secure random source.
std::string random_bytes(std::size_t n);
// 16 random bytes.
std::string random_key();

// The keyed hash that authenticates encrypted directory child caps. With K = `key` at its own
// length (no zero padding to 64 bytes, no pre-hashing of long keys): SHA-256((K ^ 0x5c..) ||
// SHA-256((K ^ 0x36..) || data)). Equal to standard HMAC-SHA-256 only for 64-byte keys; the
// stored directories depend on exactly this construction.
std::string hmac(std::string_view key, std::string_view data);

// Compares two secrets (one presented by a peer) without leaking where they differ: both are
// tagged-hashed under a fresh random 32-byte tag and the digests compared.
bool timing_safe_compare(std::string_view a, std::string_view b);

// The broker's sort key of a server for a storage index: plain SHA-1 (20 bytes) of the two
// byte strings concatenated, no tag.
std::string permute_server_hash(std::string_view peer_selection_index,
                                std::string_view server_permutation_seed);

}  // namespace ferrowind::util

#pragma once
// The two share formats of mutable files, byte for byte, and the whole-share operations.
//
// SDMF (version 0): the whole file is one segment. MDMF (version 1): segments of their own
// size, each block stored behind its own 16-byte salt, with room reserved before the share
// data so that the variable-length items (encrypted private key, share hash chain,
// signature, verification key) never move the data. docs/architecture.md has the grammar.
//
// All integers are unsigned big-endian. Share bytes come from untrusted servers: every parse
// here checks sizes and offsets before using them and throws a BadShareError kind; nothing
// sizes an allocation from a header field (only from bytes actually held).

#include "ferrowind/mutable/common.hpp"

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowind::mutable_ {

inline constexpr int SDMF_VERSION = 0;
inline constexpr int MDMF_VERSION = 1;
inline constexpr std::size_t HASH_SIZE = 32;
inline constexpr std::size_t SALT_SIZE = 16;
inline constexpr std::uint64_t MAX_MUTABLE_SHARE_SIZE = 69105000000000000ULL;
// Room reserved in MDMF shares for each variable-length item.
inline constexpr std::uint64_t PRIVATE_KEY_SIZE = 1220;
inline constexpr std::uint64_t SIGNATURE_SIZE = 260;
// The room reserved is 292 bytes, while the DER form of a 2048-bit public key is 294: a real
// key is never refused for that. What matters is that the key ends by MDMF_SHARE_DATA_OFFSET.
inline constexpr std::uint64_t VERIFICATION_KEY_SIZE = 292;
// (2 + 32) x 8 entries: a chain for at most 256 shares, without the share's own leaf.
inline constexpr std::uint64_t SHARE_HASH_CHAIN_SIZE = 272;
inline constexpr std::uint64_t SHARE_HASH_ENTRY_SIZE = 2 + HASH_SIZE;
inline constexpr std::uint64_t HEADER_LENGTH = 107;         // SDMF header with offsets
inline constexpr std::uint64_t SIGNED_PREFIX_LENGTH = 75;   // SDMF signed prefix
inline constexpr std::uint64_t MDMFHEADERSIZE = 123;        // MDMF header with offsets
inline constexpr std::uint64_t MDMF_SIGNED_PREFIX_LENGTH = 59;
inline constexpr std::uint64_t SDMF_CHECKSTRING_LENGTH = 57;
inline constexpr std::uint64_t MDMF_CHECKSTRING_LENGTH = 41;
inline constexpr std::uint64_t SDMF_OFFSETS_LENGTH = 32;
inline constexpr std::uint64_t MDMF_OFFSETS_LENGTH = 64;
inline constexpr std::uint64_t MDMF_OFFSETS_OFFSET = 59;
inline constexpr std::uint64_t MDMF_ENCODING_PARAMETERS_OFFSET = 41;
inline constexpr std::uint64_t MDMF_ENCPRIVKEY_OFFSET = MDMFHEADERSIZE;
// 123 + 1220 + 260 + 292 + 272 = 2167.
inline constexpr std::uint64_t MDMF_SHARE_DATA_OFFSET =
    MDMFHEADERSIZE + PRIVATE_KEY_SIZE + SIGNATURE_SIZE + VERIFICATION_KEY_SIZE +
    SHARE_HASH_CHAIN_SIZE;
static_assert(MDMF_SHARE_DATA_OFFSET == 2167);

// Reading limits for shares from servers: no item longer than these is ever requested.
// Keys and signatures of 2048-bit RSA are well below the first; the second bounds one block
// (SDMF: the whole file divided by k), the block hash tree and any other single read.
inline constexpr std::uint64_t MAX_KEY_OR_SIGNATURE_LENGTH = 4096;
inline constexpr std::uint64_t MAX_SHARE_READ_LENGTH = std::uint64_t{64} << 20;

// Offset names of the verinfo offsets map.
namespace offset_name {
inline constexpr std::string_view SIGNATURE = "signature";
inline constexpr std::string_view SHARE_HASH_CHAIN = "share_hash_chain";
inline constexpr std::string_view BLOCK_HASH_TREE = "block_hash_tree";
inline constexpr std::string_view SHARE_DATA = "share_data";
inline constexpr std::string_view ENC_PRIVKEY = "enc_privkey";
inline constexpr std::string_view END_OF_FILE = "EOF";
inline constexpr std::string_view VERIFICATION_KEY = "verification_key";
inline constexpr std::string_view VERIFICATION_KEY_END = "verification_key_end";
}  // namespace offset_name

using OffsetsMap = std::map<std::string, std::uint64_t, std::less<>>;

// The identity of one version of a file. Two shares belong to the same version exactly when
// their records are equal; the order is the tuple order of the fields (highest sequence
// number last, ties by root hash, then the later fields).
struct Verinfo {
  std::uint64_t seqnum = 0;
  std::string root_hash;            // 32 bytes
  std::optional<std::string> salt;  // the IV for SDMF; absent for MDMF
  std::uint64_t segment_size = 0;
  std::uint64_t data_length = 0;
  int k = 0;
  int n = 0;
  std::string signed_prefix;
  OffsetsMap offsets;

  auto operator<=>(const Verinfo&) const = default;
  bool operator==(const Verinfo&) const = default;
};

// A share hash chain: node number to 32-byte hash.
using ShareHashChain = std::map<int, std::string>;

// --- Checkstrings and signed prefixes -------------------------------------------------

// 57 bytes: version 0, seqnum, root hash, IV.
std::string pack_sdmf_checkstring(std::uint64_t seqnum, std::string_view root_hash,
                                  std::string_view iv);
// 41 bytes: version 1, seqnum, root hash.
std::string pack_mdmf_checkstring(std::uint64_t seqnum, std::string_view root_hash);
// The first byte. BadShareError for an empty checkstring.
int get_version_from_checkstring(std::string_view checkstring);
struct SdmfCheckstring {
  std::uint64_t seqnum;
  std::string root_hash;
  std::string iv;
};
struct MdmfCheckstring {
  std::uint64_t seqnum;
  std::string root_hash;
};
// BadShareError when shorter than its form (57 or 41 bytes).
SdmfCheckstring unpack_sdmf_checkstring(std::string_view checkstring);
MdmfCheckstring unpack_mdmf_checkstring(std::string_view checkstring);

// The 75-byte SDMF signed prefix.
std::string pack_prefix(std::uint64_t seqnum, std::string_view root_hash, std::string_view iv,
                        int required_shares, int total_shares, std::uint64_t segment_size,
                        std::uint64_t data_length);
// The 59-byte MDMF signed prefix.
std::string pack_mdmf_prefix(std::uint64_t seqnum, std::string_view root_hash,
                             int required_shares, int total_shares, std::uint64_t segment_size,
                             std::uint64_t data_length);

// --- SDMF whole shares ------------------------------------------------------------------

// The 32-byte SDMF offsets table from the item lengths. LayoutInvalid when an offset does
// not fit its field.
std::string pack_offsets(std::uint64_t verification_key_length, std::uint64_t signature_length,
                         std::uint64_t share_hash_chain_length,
                         std::uint64_t block_hash_tree_length, std::uint64_t share_data_length,
                         std::uint64_t encprivkey_length);
// Entries of 34 bytes in node order. LayoutInvalid for a hash that is not 32 bytes or a node
// number outside [0, 65535].
std::string pack_share_hash_chain(const ShareHashChain& chain);
// The hashes concatenated. LayoutInvalid for a hash that is not 32 bytes.
std::string pack_block_hash_tree(const std::vector<std::string>& hashes);
// A whole SDMF share: prefix (75 bytes), offsets, key, signature, chain, tree, data, key.
std::string pack_share(std::string_view prefix, std::string_view verification_key,
                       std::string_view signature, const ShareHashChain& share_hash_chain,
                       const std::vector<std::string>& block_hash_tree,
                       std::string_view share_data, std::string_view encprivkey);

struct SdmfHeader {
  int version = 0;
  std::uint64_t seqnum = 0;
  std::string root_hash;
  std::string iv;
  int k = 0;
  int n = 0;
  std::uint64_t segment_size = 0;
  std::uint64_t data_length = 0;
  OffsetsMap offsets;  // the six SDMF offset names
};
// From the first 107 bytes. BadShareError when fewer are given.
SdmfHeader unpack_header(std::string_view data);

struct UnpackedShare {
  std::uint64_t seqnum = 0;
  std::string root_hash;
  std::string iv;
  int k = 0;
  int n = 0;
  std::uint64_t segment_size = 0;
  std::uint64_t data_length = 0;
  std::string verification_key;
  std::string signature;
  ShareHashChain share_hash_chain;
  std::vector<std::string> block_hash_tree;
  std::string share_data;
  std::string encprivkey;
};
// Parses a whole SDMF share. UnknownVersionError for another version byte;
// NeedMoreDataError when `data` ends before the share's EOF; LayoutInvalid for offsets out
// of order; BadShareError for a chain or tree that is not whole entries.
UnpackedShare unpack_share(std::string_view data);

// Splits packed chain entries into a map. BadShareError when not a multiple of 34 bytes.
ShareHashChain unpack_share_hash_chain(std::string_view packed);

// --- MDMF sizes ------------------------------------------------------------------------

// The sizes of an MDMF (or SDMF) share's data for given encoding parameters.
struct ShareDataSizes {
  std::uint64_t num_segments = 0;
  std::uint64_t block_size = 0;       // segment size / k
  std::uint64_t tail_block_size = 0;  // the last segment's block
  std::uint64_t share_data_size = 0;  // MDMF: every block with its salt
};
// Segments: 0 for an empty file, else ceil(data length / segment size). Tail block: the
// block size when the data length is a multiple of the segment size, else the remainder
// rounded up to a multiple of k, divided by k. LayoutInvalid when k is 0, the segment size
// is 0 for a non-empty file, or a size overflows.
ShareDataSizes mdmf_share_data_sizes(int k, std::uint64_t segment_size,
                                     std::uint64_t data_length);

// The whole length of an MDMF share: the header room, every block with its salt, and the
// block hash tree after them (every node of a tree padded to a power of two).
std::uint64_t mdmf_share_size(int k, std::uint64_t segment_size, std::uint64_t data_length);

}  // namespace ferrowind::mutable_

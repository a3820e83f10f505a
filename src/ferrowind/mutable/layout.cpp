/*
 * Packs and parses the SDMF share layout and computes MDMF share sizes. Packing goes from
 * checkstring to signed prefix, then the offsets table, then the whole share, with each step
 * checking sizes and throwing LayoutInvalid. Parsing reads the fixed 107-byte header, checks that
 * the offsets ascend, and only then slices pieces out of the bytes held. All size arithmetic goes
 * through overflow-checked helpers, so an oversized length throws instead of wrapping.
 */
#include "ferrowind/mutable/layout.hpp"

#include "ferrowind/crypto/hashtree.hpp"
#include "ferrowind/storage/big_endian.hpp"
#include "ferrowind/util/assert.hpp"

#include <limits>

namespace ferrowind::mutable_ {

using storage::append_be;
using storage::get_be;
using storage::get_u32;
using storage::get_u64;

namespace {

// The builtin reports wrap-around: UINT64_MAX + 1 throws here rather than becoming 0.
std::uint64_t add_or_refuse(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw LayoutInvalid("share size overflows");
  return sum;
}

std::uint64_t mul_or_refuse(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) throw LayoutInvalid("share size overflows");
  return product;
}

// Every later field sits at a fixed position, so one hash of the wrong size would shift all of
// them.
void check_hash(std::string_view hash) {
  if (hash.size() != HASH_SIZE) throw LayoutInvalid("hashes and salts must be exactly 32 bytes");
}

// k and N are each written as a single byte through a char cast, so 256 would silently become 0
// without this range check.
void check_count(int value, const char* what) {
  if (value < 0 || value > 255) throw LayoutInvalid(std::string(what) + " must fit one byte");
}

}  // namespace

// 1 version byte + 8 seqnum + 32 root hash + 16 IV = 57 bytes.
std::string pack_sdmf_checkstring(std::uint64_t seqnum, std::string_view root_hash,
                                  std::string_view iv) {
  check_hash(root_hash);
  if (iv.size() != SALT_SIZE) throw LayoutInvalid("salts must be exactly 16 bytes");
  std::string out;
  out.reserve(SDMF_CHECKSTRING_LENGTH);
  out += static_cast<char>(SDMF_VERSION);
  append_be(out, seqnum, 8);
  out += root_hash;
  out += iv;
  return out;
}

// 1 version byte + 8 seqnum + 32 root hash = 41 bytes.
std::string pack_mdmf_checkstring(std::uint64_t seqnum, std::string_view root_hash) {
  check_hash(root_hash);
  std::string out;
  out.reserve(MDMF_CHECKSTRING_LENGTH);
  out += static_cast<char>(MDMF_VERSION);
  append_be(out, seqnum, 8);
  out += root_hash;
  return out;
}

// The byte is read as unsigned, so 0xff gives 255 rather than a negative version.
int get_version_from_checkstring(std::string_view checkstring) {
  if (checkstring.empty()) throw BadShareError("empty checkstring");
  return static_cast<unsigned char>(checkstring[0]);
}

// The seqnum is at byte 1, the root hash at 9..40 and the IV at 41..56. Longer input is accepted
// and its extra bytes are ignored.
SdmfCheckstring unpack_sdmf_checkstring(std::string_view checkstring) {
  if (checkstring.size() < SDMF_CHECKSTRING_LENGTH) {
    throw BadShareError("SDMF checkstring is " + std::to_string(checkstring.size()) +
                        " bytes, not 57");
  }
  return {get_u64(checkstring, 1), std::string(checkstring.substr(9, HASH_SIZE)),
          std::string(checkstring.substr(41, SALT_SIZE))};
}

MdmfCheckstring unpack_mdmf_checkstring(std::string_view checkstring) {
  if (checkstring.size() < MDMF_CHECKSTRING_LENGTH) {
    throw BadShareError("MDMF checkstring is " + std::to_string(checkstring.size()) +
                        " bytes, not 41");
  }
  return {get_u64(checkstring, 1), std::string(checkstring.substr(9, HASH_SIZE))};
}

// 57-byte checkstring + k + N + 8-byte segment size + 8-byte data length = 75, which the assert
// checks.
std::string pack_prefix(std::uint64_t seqnum, std::string_view root_hash, std::string_view iv,
                        int required_shares, int total_shares, std::uint64_t segment_size,
                        std::uint64_t data_length) {
  check_count(required_shares, "k");
  check_count(total_shares, "N");
  std::string out = pack_sdmf_checkstring(seqnum, root_hash, iv);
  out += static_cast<char>(required_shares);
  out += static_cast<char>(total_shares);
  append_be(out, segment_size, 8);
  append_be(out, data_length, 8);
  FERROWIND_ASSERT(out.size() == SIGNED_PREFIX_LENGTH);
  return out;
}

// 41 + 1 + 1 + 8 + 8 = 59 bytes.
std::string pack_mdmf_prefix(std::uint64_t seqnum, std::string_view root_hash,
                             int required_shares, int total_shares, std::uint64_t segment_size,
                             std::uint64_t data_length) {
  check_count(required_shares, "k");
  check_count(total_shares, "N");
  std::string out = pack_mdmf_checkstring(seqnum, root_hash);
  out += static_cast<char>(required_shares);
  out += static_cast<char>(total_shares);
  append_be(out, segment_size, 8);
  append_be(out, data_length, 8);
  FERROWIND_ASSERT(out.size() == MDMF_SIGNED_PREFIX_LENGTH);
  return out;
}

// Each item starts where the previous one ends, and the first starts after the 107-byte header (75
// prefix + 32 offsets). Example: key 292, signature 256, chain 34, tree 32, data 100, private key
// 1216 give offsets 399, 655, 689, 721, 821 and 2037.
std::string pack_offsets(std::uint64_t verification_key_length, std::uint64_t signature_length,
                         std::uint64_t share_hash_chain_length,
                         std::uint64_t block_hash_tree_length, std::uint64_t share_data_length,
                         std::uint64_t encprivkey_length) {
  const std::uint64_t signature = add_or_refuse(HEADER_LENGTH, verification_key_length);
  const std::uint64_t chain = add_or_refuse(signature, signature_length);
  const std::uint64_t tree = add_or_refuse(chain, share_hash_chain_length);
  const std::uint64_t data = add_or_refuse(tree, block_hash_tree_length);
  const std::uint64_t key = add_or_refuse(data, share_data_length);
  const std::uint64_t eof = add_or_refuse(key, encprivkey_length);
  // Only the first four offsets are 4-byte fields, and they ascend, so checking the share-data
  // offset also covers the three before it.
  if (data > std::numeric_limits<std::uint32_t>::max()) {
    throw LayoutInvalid("SDMF offsets of 4 bytes cannot reach the share data");
  }
  std::string out;
  append_be(out, signature, 4);
  append_be(out, chain, 4);
  append_be(out, tree, 4);
  append_be(out, data, 4);
  append_be(out, key, 8);
  append_be(out, eof, 8);
  return out;
}

// A std::map iterates in ascending key order, so the entries come out sorted by node number.
std::string pack_share_hash_chain(const ShareHashChain& chain) {
  std::string out;
  for (const auto& [node, hash] : chain) {
    if (node < 0 || node > 0xffff) throw LayoutInvalid("share hash node number out of range");
    check_hash(hash);
    append_be(out, static_cast<std::uint64_t>(node), 2);
    out += hash;
  }
  return out;
}

std::string pack_block_hash_tree(const std::vector<std::string>& hashes) {
  std::string out;
  out.reserve(hashes.size() * HASH_SIZE);
  for (const std::string& hash : hashes) {
    check_hash(hash);
    out += hash;
  }
  return out;
}

// The chain and tree are packed first because their lengths feed the offsets table that comes
// before them. Only the prefix's length is checked here, not its contents.
std::string pack_share(std::string_view prefix, std::string_view verification_key,
                       std::string_view signature, const ShareHashChain& share_hash_chain,
                       const std::vector<std::string>& block_hash_tree,
                       std::string_view share_data, std::string_view encprivkey) {
  if (prefix.size() != SIGNED_PREFIX_LENGTH) throw LayoutInvalid("SDMF prefix is 75 bytes");
  const std::string chain = pack_share_hash_chain(share_hash_chain);
  const std::string tree = pack_block_hash_tree(block_hash_tree);
  std::string out(prefix);
  out += pack_offsets(verification_key.size(), signature.size(), chain.size(), tree.size(),
                      share_data.size(), encprivkey.size());
  out += verification_key;
  out += signature;
  out += chain;
  out += tree;
  out += share_data;
  out += encprivkey;
  return out;
}

// Fields by byte: version 0, seqnum 1, root hash 9, IV 41, k 57, N 58, segment size 59, data
// length 67, four 4-byte offsets from 75, two 8-byte offsets from 91. Offset order is not checked
// here; unpack_share does that.
SdmfHeader unpack_header(std::string_view data) {
  if (data.size() < HEADER_LENGTH) {
    throw BadShareError("SDMF header needs 107 bytes, got " + std::to_string(data.size()));
  }
  SdmfHeader h;
  h.version = static_cast<unsigned char>(data[0]);
  h.seqnum = get_u64(data, 1);
  h.root_hash = std::string(data.substr(9, HASH_SIZE));
  h.iv = std::string(data.substr(41, SALT_SIZE));
  h.k = static_cast<unsigned char>(data[57]);
  h.n = static_cast<unsigned char>(data[58]);
  h.segment_size = get_u64(data, 59);
  h.data_length = get_u64(data, 67);
  h.offsets.emplace(offset_name::SIGNATURE, get_u32(data, 75));
  h.offsets.emplace(offset_name::SHARE_HASH_CHAIN, get_u32(data, 79));
  h.offsets.emplace(offset_name::BLOCK_HASH_TREE, get_u32(data, 83));
  h.offsets.emplace(offset_name::SHARE_DATA, get_u32(data, 87));
  h.offsets.emplace(offset_name::ENC_PRIVKEY, get_u64(data, 91));
  h.offsets.emplace(offset_name::END_OF_FILE, get_u64(data, 99));
  return h;
}

// Each entry is a 2-byte node number followed by a 32-byte hash. If a node number repeats,
// operator[] keeps the last entry's hash.
ShareHashChain unpack_share_hash_chain(std::string_view packed) {
  if (packed.size() % SHARE_HASH_ENTRY_SIZE != 0) {
    throw BadShareError("hash chain is " + std::to_string(packed.size()) +
                        " bytes, not multiple of 34");
  }
  ShareHashChain chain;
  for (std::size_t i = 0; i < packed.size(); i += SHARE_HASH_ENTRY_SIZE) {
    chain[static_cast<int>(get_be(packed, i, 2))] = std::string(packed.substr(i + 2, HASH_SIZE));
  }
  return chain;
}

UnpackedShare unpack_share(std::string_view data) {
  if (data.empty()) throw BadShareError("empty share");
  const int version = static_cast<unsigned char>(data[0]);
  // The version is checked before the header is read, so a share of another version raises
  // UnknownVersionError instead of being misread as SDMF.
  if (version != SDMF_VERSION) {
    throw UnknownVersionError("got mutable share version " + std::to_string(version) +
                              ", but I only understand version 0");
  }
  const SdmfHeader h = unpack_header(data);
  // These finds always succeed, because unpack_header inserts all six names.
  const std::uint64_t o_sig = h.offsets.find(offset_name::SIGNATURE)->second;
  const std::uint64_t o_chain = h.offsets.find(offset_name::SHARE_HASH_CHAIN)->second;
  const std::uint64_t o_tree = h.offsets.find(offset_name::BLOCK_HASH_TREE)->second;
  const std::uint64_t o_data = h.offsets.find(offset_name::SHARE_DATA)->second;
  const std::uint64_t o_key = h.offsets.find(offset_name::ENC_PRIVKEY)->second;
  const std::uint64_t o_eof = h.offsets.find(offset_name::END_OF_FILE)->second;
  // This ascending order is what keeps each `to - from` below from going negative. Once
  // data.size() >= o_eof is also known, every slice lies within the bytes held.
  if (!(HEADER_LENGTH <= o_sig && o_sig <= o_chain && o_chain <= o_tree && o_tree <= o_data &&
        o_data <= o_key && o_key <= o_eof)) {
    throw LayoutInvalid("SDMF offsets are out of order");
  }
  // The caller learns the full share length, and the key's place (o_key, o_eof - o_key) is valid
  // because o_key <= o_eof.
  if (data.size() < o_eof) throw NeedMoreDataError(o_eof, o_key, o_eof - o_key);
  auto piece = [&](std::uint64_t from, std::uint64_t to) {
    return data.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  };
  UnpackedShare s;
  s.seqnum = h.seqnum;
  s.root_hash = h.root_hash;
  s.iv = h.iv;
  s.k = h.k;
  s.n = h.n;
  s.segment_size = h.segment_size;
  s.data_length = h.data_length;
  // The verification key starts right after the header, which is why HEADER_LENGTH <= o_sig is
  // required above.
  s.verification_key = std::string(piece(HEADER_LENGTH, o_sig));
  s.signature = std::string(piece(o_sig, o_chain));
  s.share_hash_chain = unpack_share_hash_chain(piece(o_chain, o_tree));
  const std::string_view tree = piece(o_tree, o_data);
  if (tree.size() % HASH_SIZE != 0) {
    throw BadShareError("block_hash_tree is " + std::to_string(tree.size()) +
                        " bytes, not multiple of 32");
  }
  for (std::size_t i = 0; i < tree.size(); i += HASH_SIZE) {
    s.block_hash_tree.emplace_back(tree.substr(i, HASH_SIZE));
  }
  s.share_data = std::string(piece(o_data, o_key));
  s.encprivkey = std::string(piece(o_key, o_eof));
  return s;
}

// Total size = 2167 bytes of header room + share data + 32 bytes for each node of the block hash
// tree, with every step overflow-checked.
std::uint64_t mdmf_share_size(int k, std::uint64_t segment_size, std::uint64_t data_length) {
  const ShareDataSizes s = mdmf_share_data_sizes(k, segment_size, data_length);
  const std::uint64_t tree = mul_or_refuse(HASH_SIZE, crypto::hash_tree_node_count(s.num_segments));
  return add_or_refuse(add_or_refuse(MDMF_SHARE_DATA_OFFSET, s.share_data_size), tree);
}

ShareDataSizes mdmf_share_data_sizes(int k, std::uint64_t segment_size,
                                     std::uint64_t data_length) {
  // k is checked before the unsigned cast, so 0 cannot divide below and a negative k cannot wrap
  // to a huge value.
  if (k <= 0) throw LayoutInvalid("k must be at least 1");
  const auto uk = static_cast<std::uint64_t>(k);
  ShareDataSizes s;
  // A segment size of 0 is allowed only for an empty file, which then gets 0 segments, block size
  // 0 and share data size 0.
  if (data_length > 0 && segment_size == 0) {
    throw LayoutInvalid("a segment size of 0 for a non-empty file");
  }
  s.block_size = segment_size / uk;
  // This form of ceiling avoids the overflow that data_length + segment_size - 1 could cause.
  // Example: 700 bytes in 300-byte segments gives 699 / 300 + 1 = 3.
  s.num_segments = data_length == 0 ? 0 : (data_length - 1) / segment_size + 1;
  // The guard keeps an empty file with segment size 0 from taking a modulo by zero.
  const std::uint64_t tail = segment_size == 0 ? 0 : data_length % segment_size;
  if (tail == 0) {
    s.tail_block_size = s.block_size;
  } else {
    // The tail is rounded up to a multiple of k before dividing. Example: k = 3, tail 100 gives
    // (100 + 2) / 3 = 34.
    s.tail_block_size = add_or_refuse(tail, (uk - tail % uk) % uk) / uk;
  }
  // Every segment but the last stores a full block plus its salt, and the last stores the tail
  // block plus its salt. Example: block 100 and tail 34 over 3 segments give 116 × 2 + 50 = 282.
  if (s.num_segments > 0) {
    s.share_data_size =
        add_or_refuse(mul_or_refuse(add_or_refuse(s.block_size, SALT_SIZE), s.num_segments - 1),
                      add_or_refuse(s.tail_block_size, SALT_SIZE));
  }
  return s;
}

}  // namespace ferrowind::mutable_

#pragma once
// A small immutable file packed by hand, field by field, from the share layout tables: its
// ciphertext cut into segments, erasure-coded k of n, its three hash trees, its URI extension
// block, and each share in header version 1 or 2. Readers are tested on these shares, not
// only on what our encoder writes.

#include "ferrowind/crypto/codec.hpp"
#include "ferrowind/crypto/hashtree.hpp"
#include "ferrowind/download/share.hpp"
#include "ferrowind/immutable/uri_extension.hpp"
#include "ferrowind/util/hashutil.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace download_test {

using namespace ferrowind;
using namespace ferrowind::download;

inline std::string be(std::uint64_t v, std::size_t width) {
  std::string out(width, '\0');
  for (std::size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<char>(v >> (8 * i));
  return out;
}

// A file of `size` ciphertext bytes cut into segments of `segment_size`, erasure-coded k of
// n, with its trees and UEB, and each share packed in header version `version`.
struct PackedFile {
  int k = 2, n = 3;
  std::uint64_t segment_size = 40;
  std::string ciphertext;
  std::string ueb;
  FileParams params;
  std::vector<std::vector<std::string>> blocks;  // [share][segment]
  std::vector<std::string> shares;

  PackedFile(std::size_t size, int version, std::uint64_t max_ueb_padding = 0,
             std::uint64_t segment = 40)
      : segment_size(segment) {
    std::mt19937 rng(static_cast<unsigned>(size * 7 + version));
    ciphertext.resize(size);
    for (auto& c : ciphertext) c = static_cast<char>(rng());
    const std::uint64_t segments = (size + segment_size - 1) / segment_size;
    blocks.assign(static_cast<std::size_t>(n), {});
    std::vector<std::string> segment_hashes;
    for (std::uint64_t s = 0; s < segments; ++s) {
      std::string segment = ciphertext.substr(s * segment_size, segment_size);
      segment_hashes.push_back(util::crypttext_segment_hash(segment));
      segment.resize((segment.size() + k - 1) / k * k, '\0');
      crypto::CRSEncoder encoder;
      encoder.set_params(segment.size(), k, n);
      const std::size_t piece = segment.size() / static_cast<std::size_t>(k);
      std::vector<std::string_view> pieces;
      for (int i = 0; i < k; ++i) pieces.push_back(std::string_view(segment).substr(i * piece, piece));
      const auto encoded = encoder.encode(pieces);
      for (int sh = 0; sh < n; ++sh) blocks[sh].push_back(encoded[sh]);
    }
    const crypto::HashTree ct_tree(segment_hashes);
    std::vector<crypto::HashTree> block_trees;
    std::vector<std::string> share_leaves;
    for (int sh = 0; sh < n; ++sh) {
      std::vector<std::string> leaves;
      for (const auto& b : blocks[sh]) leaves.push_back(util::block_hash(b));
      block_trees.emplace_back(leaves);
      share_leaves.push_back(block_trees.back().root());
    }
    const crypto::HashTree share_tree(share_leaves);
    immutable::UriExtension fields;
    fields["size"] = std::uint64_t{size};
    fields["segment_size"] = segment_size;
    fields["num_segments"] = segments;
    fields["needed_shares"] = std::uint64_t(k);
    fields["total_shares"] = std::uint64_t(n);
    fields["crypttext_root_hash"] = ct_tree.root();
    fields["share_root_hash"] = share_tree.root();
    fields["codec_name"] = std::string("crs");
    if (max_ueb_padding) fields["padding"] = std::string(max_ueb_padding, 'p');
    ueb = immutable::pack_extension(fields);
    // A storage index of its own per shape, so that several files can share servers.
    const std::string storage_index =
        util::tagged_hash("packed file", std::to_string(size) + "/" + std::to_string(version) + "/" +
                                             std::to_string(segment_size))
            .substr(0, 16);
    params = FileParams{storage_index, util::uri_extension_hash(ueb), k, n, size};

    const std::uint64_t width = version == 1 ? 4 : 8;
    const std::uint64_t header = version == 1 ? 36 : 68;
    const std::uint64_t block_size = segment_size / k;
    for (int sh = 0; sh < n; ++sh) {
      std::string data;
      for (const auto& b : blocks[sh]) data += b;
      std::string ct, bh, chain;
      for (std::size_t i = 0; i < ct_tree.size(); ++i) ct += ct_tree[i];
      for (std::size_t i = 0; i < block_trees[sh].size(); ++i) bh += block_trees[sh][i];
      for (std::size_t i : share_tree.chain(static_cast<std::size_t>(sh))) {
        chain += be(i, 2) + share_tree[i];
      }
      const std::uint64_t o_data = header;
      const std::uint64_t o_pt = o_data + data.size();
      const std::uint64_t o_ct = o_pt + ct.size();
      const std::uint64_t o_bh = o_ct + ct.size();
      const std::uint64_t o_sh = o_bh + bh.size();
      const std::uint64_t o_ueb = o_sh + chain.size();
      std::string share = be(static_cast<std::uint64_t>(version), 4) + be(block_size, width) +
                          be(data.size(), width);
      for (std::uint64_t o : {o_data, o_pt, o_ct, o_bh, o_sh, o_ueb}) share += be(o, width);
      share += data + std::string(ct.size(), '\0') + ct + bh + chain + be(ueb.size(), width) + ueb;
      shares.push_back(share);
    }
  }
  std::uint64_t segments() const { return (ciphertext.size() + segment_size - 1) / segment_size; }
};


}  // namespace download_test

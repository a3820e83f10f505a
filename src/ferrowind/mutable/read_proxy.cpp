/*
 * Reads pieces of one mutable share, SDMF or MDMF, for its callers. Each getter first runs
 * ensure_header, which reads the fixed-size start of the share and has parse_header check it. The
 * getter then takes the byte range between two parsed offsets and passes it to read_range, which
 * bounds its length before read either cuts it from the bytes given at construction or asks the
 * server in one slot_readv. The parsed header is kept in header_, so later calls reuse it without
 * reading again.
 */
#include "ferrowind/mutable/read_proxy.hpp"

#include "ferrowind/crypto/hashtree.hpp"
#include "ferrowind/storage/big_endian.hpp"

namespace ferrowind::mutable_ {

namespace asio = boost::asio;
using storage::get_u32;
using storage::get_u64;

MDMFSlotReadProxy::MDMFSlotReadProxy(std::shared_ptr<grid::IStorageServer> server,
                                     std::string storage_index, std::uint32_t shnum,
                                     std::string data, bool data_is_everything)
    : server_(std::move(server)),
      storage_index_(std::move(storage_index)),
      shnum_(shnum),
      data_(std::move(data)),
      data_is_everything_(data_is_everything) {}

asio::awaitable<std::vector<std::string>> MDMFSlotReadProxy::read(storage::ReadVector readv,
                                                                  bool force_remote) {
  // A range counts as inside only if it fits wholly in data_. Comparing length with size minus
  // offset, instead of adding offset and length, cannot overflow. Example: data_ of 100 bytes and
  // range (90, 20): 20 > 10, so the range is not inside.
  bool inside = true;
  for (const auto& [offset, length] : readv) {
    if (offset > data_.size() || length > data_.size() - offset) inside = false;
  }
  // With data_is_everything, ranges past the end are answered short or empty from data_ rather
  // than sent to the server; force_remote always skips data_.
  if (!force_remote && (inside || data_is_everything_)) {
    std::vector<std::string> pieces;
    for (const auto& [offset, length] : readv) {
      // An offset at or past the end gives an empty piece; otherwise the piece is cut to what
      // remains. With 100 bytes, range (90, 20) gives 10 bytes.
      if (offset >= data_.size()) {
        pieces.emplace_back();
      } else {
        pieces.push_back(data_.substr(static_cast<std::size_t>(offset),
                                      static_cast<std::size_t>(std::min<std::uint64_t>(
                                          length, data_.size() - offset))));
      }
    }
    co_return pieces;
  }
  // Without a server, a range the local bytes cannot cover is refused rather than answered short.
  if (!server_) throw BadShareError("the share ends before the range asked for");
  // The count and a copy of the ranges are kept because readv is moved into the call and the
  // answer must be checked against them.
  const std::size_t wanted = readv.size();
  storage::ReadVector asked = readv;
  std::vector<std::uint32_t> shares{shnum_};
  storage::SlotReadResult result =
      co_await server_->slot_readv(storage_index_, std::move(shares), std::move(readv));
  // Only this share number's entry is used; entries for other share numbers in the answer are
  // ignored.
  auto found = result.find(shnum_);
  if (found == result.end()) {
    throw BadShareError("no data for shnum " + std::to_string(shnum_));
  }
  std::vector<std::string> pieces = std::move(found->second);
  // Pieces shorter than asked are accepted, such as a read at the end of the share; too many or
  // too few pieces, or an over-long piece, are not.
  if (pieces.size() != wanted) {
    throw BadShareError("got " + std::to_string(pieces.size()) + " vectors, not " +
                        std::to_string(wanted));
  }
  for (std::size_t i = 0; i < wanted; ++i) {
    if (pieces[i].size() > asked[i].second) {
      throw BadShareError("the server answered more bytes than asked for");
    }
  }
  co_return pieces;
}

asio::awaitable<std::string> MDMFSlotReadProxy::read_range(std::uint64_t from, std::uint64_t to,
                                                           std::uint64_t limit, const char* what,
                                                           bool force_remote) {
  // Both checks run before any read, so an offset taken from untrusted bytes cannot request a
  // reversed or oversized range. The piece returned may be shorter than to - from.
  if (to < from) throw LayoutInvalid(std::string(what) + " ends before it starts");
  if (to - from > limit) {
    throw LayoutInvalid(std::string(what) + " is " + std::to_string(to - from) +
                        " bytes, more than " + std::to_string(limit));
  }
  storage::ReadVector readv;
  readv.emplace_back(from, to - from);
  std::vector<std::string> pieces = co_await read(std::move(readv), force_remote);
  co_return std::move(pieces.at(0));
}

// The first byte picks the format; any other value gives UnknownVersionError.
MDMFSlotReadProxy::Header MDMFSlotReadProxy::parse_header(std::string_view bytes) {
  if (bytes.empty()) throw BadShareError("the share is empty");
  Header h;
  h.version = static_cast<unsigned char>(bytes[0]);
  if (h.version == MDMF_VERSION) {
    if (bytes.size() < MDMFHEADERSIZE) {
      throw BadShareError("MDMF header needs 123 bytes, got " + std::to_string(bytes.size()));
    }
    // MDMF fields sit at fixed positions: seqnum at 1, a HASH_SIZE root hash from 9, k at 41, N at
    // 42, segment size at 43 and data length at 51. Eight u64 offsets then follow from
    // MDMF_OFFSETS_OFFSET, in the order of names.
    h.seqnum = get_u64(bytes, 1);
    h.root_hash = std::string(bytes.substr(9, HASH_SIZE));
    h.k = static_cast<unsigned char>(bytes[41]);
    h.n = static_cast<unsigned char>(bytes[42]);
    h.segment_size = get_u64(bytes, 43);
    h.data_length = get_u64(bytes, 51);
    const std::string_view names[] = {offset_name::ENC_PRIVKEY,      offset_name::SHARE_HASH_CHAIN,
                                      offset_name::SIGNATURE,        offset_name::VERIFICATION_KEY,
                                      offset_name::VERIFICATION_KEY_END, offset_name::SHARE_DATA,
                                      offset_name::BLOCK_HASH_TREE,  offset_name::END_OF_FILE};
    // Each offset must be at least MDMFHEADERSIZE and at least the one before it. The regions
    // later found by subtracting one offset from the next therefore never wrap. Example: offsets
    // 123, 200, 150 are refused at the third.
    std::uint64_t previous = MDMFHEADERSIZE;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::uint64_t value = get_u64(bytes, MDMF_OFFSETS_OFFSET + 8 * i);
      if (value < previous) throw LayoutInvalid("MDMF offsets are out of order");
      previous = value;
      h.offsets.emplace(names[i], value);
    }
  } else if (h.version == SDMF_VERSION) {
    if (bytes.size() < HEADER_LENGTH) {
      throw BadShareError("SDMF header needs 107 bytes, got " + std::to_string(bytes.size()));
    }
    // SDMF offsets come from unpack_header and are checked in SDMF layout order: signature, share
    // hash chain, block hash tree, share data, encrypted private key, end of file, none below
    // HEADER_LENGTH.
    const SdmfHeader s = unpack_header(bytes);
    h.seqnum = s.seqnum;
    h.root_hash = s.root_hash;
    h.iv = s.iv;
    h.k = s.k;
    h.n = s.n;
    h.segment_size = s.segment_size;
    h.data_length = s.data_length;
    h.offsets = s.offsets;
    const std::string_view order[] = {offset_name::SIGNATURE,   offset_name::SHARE_HASH_CHAIN,
                                      offset_name::BLOCK_HASH_TREE, offset_name::SHARE_DATA,
                                      offset_name::ENC_PRIVKEY, offset_name::END_OF_FILE};
    std::uint64_t previous = HEADER_LENGTH;
    for (std::string_view name : order) {
      const std::uint64_t value = h.offset(name);
      if (value < previous) throw LayoutInvalid("SDMF offsets are out of order");
      previous = value;
    }
  } else {
    throw UnknownVersionError("You asked me to read mutable file version " +
                              std::to_string(h.version) + ", but I only understand 0 and 1");
  }
  // k and N are checked before mdmf_share_data_sizes uses them.
  if (h.k < 1 || h.n < h.k) throw LayoutInvalid("a share must have 1 <= k <= N");
  h.sizes = mdmf_share_data_sizes(h.k, h.segment_size, h.data_length);
  // For MDMF the share data ends at the block hash tree; for SDMF it ends at the encrypted private
  // key. Both differences are non-negative because of the order checks above.
  const std::uint64_t data_region =
      h.version == MDMF_VERSION
          ? h.offset(offset_name::BLOCK_HASH_TREE) - h.offset(offset_name::SHARE_DATA)
          : h.offset(offset_name::ENC_PRIVKEY) - h.offset(offset_name::SHARE_DATA);
  // An SDMF share holds at most one segment, so its data region must equal the tail block size, or
  // 0 when there are no segments. An MDMF region must equal share_data_size. Later block offsets
  // rely on this.
  if (h.version == SDMF_VERSION) {
    if (h.sizes.num_segments > 1) throw LayoutInvalid("an SDMF share has one segment");
    const std::uint64_t expected = h.sizes.num_segments == 0 ? 0 : h.sizes.tail_block_size;
    if (data_region != expected) {
      throw LayoutInvalid("SDMF share data is " + std::to_string(data_region) +
                          " bytes, the parameters say " + std::to_string(expected));
    }
  } else if (data_region != h.sizes.share_data_size) {
    throw LayoutInvalid("MDMF share data is " + std::to_string(data_region) +
                        " bytes, the parameters say " + std::to_string(h.sizes.share_data_size));
  }
  return h;
}

asio::awaitable<void> MDMFSlotReadProxy::ensure_header() {
  if (header_) co_return;
  // The read is MDMFHEADERSIZE bytes for either format. A share shorter than the header it claims
  // is refused by the size checks in parse_header.
  std::string bytes = co_await read_range(0, MDMFHEADERSIZE, MDMFHEADERSIZE, "header");
  // Checked again after the await: when two calls read the header at once, the first parse stays
  // and the second is dropped.
  if (!header_) header_ = parse_header(bytes);
}

asio::awaitable<std::pair<std::string, std::string>> MDMFSlotReadProxy::get_block_and_salt(
    std::uint64_t segnum) {
  co_await ensure_header();
  const Header& h = *header_;
  if (segnum >= h.sizes.num_segments) throw LayoutInvalid("Not a valid segment number");
  const bool last = segnum + 1 == h.sizes.num_segments;
  // Only the last segment uses tail_block_size; every other segment uses block_size.
  const std::uint64_t length = last ? h.sizes.tail_block_size : h.sizes.block_size;
  const std::uint64_t data_offset = h.offset(offset_name::SHARE_DATA);
  if (h.version == SDMF_VERSION) {
    // The header check made the share data exactly this block.
    std::string block = co_await read_range(data_offset, data_offset + length,
                                            MAX_SHARE_READ_LENGTH, "block");
    // An empty read gives an empty block and salt rather than an error. A non-empty SDMF block is
    // paired with the header's IV.
    if (block.empty()) co_return std::make_pair(std::string(), std::string());
    co_return std::make_pair(std::move(block), *header_->iv);
  }
  // Inside the share data region, whose size the header check tied to the parameters.
  const std::uint64_t at = data_offset + (h.sizes.block_size + SALT_SIZE) * segnum;
  std::string piece =
      co_await read_range(at, at + SALT_SIZE + length, MAX_SHARE_READ_LENGTH, "block");
  if (piece.empty()) co_return std::make_pair(std::string(), std::string());
  // The bytes after the salt become the block and may be shorter than expected when the server
  // answered short.
  if (piece.size() < SALT_SIZE) throw BadShareError("block shorter than its salt");
  std::string salt = piece.substr(0, SALT_SIZE);
  piece.erase(0, SALT_SIZE);
  co_return std::make_pair(std::move(piece), std::move(salt));
}

asio::awaitable<std::vector<std::string>> MDMFSlotReadProxy::get_blockhashes(
    std::optional<std::set<std::uint64_t>> needed, bool force_remote) {
  // Only an empty set short-cuts; any other `needed` still reads the whole tree.
  if (needed && needed->empty()) co_return std::vector<std::string>();
  co_await ensure_header();
  const Header& h = *header_;
  const std::uint64_t from = h.offset(offset_name::BLOCK_HASH_TREE);
  // The tree runs to the end of file in MDMF and to the share data in SDMF, following each
  // format's offset order.
  const std::uint64_t to = h.version == MDMF_VERSION ? h.offset(offset_name::END_OF_FILE)
                                                      : h.offset(offset_name::SHARE_DATA);
  std::uint64_t limit = MAX_SHARE_READ_LENGTH;
  // When the segment count is within MAX_TREE_LEAVES, the limit is the byte size of a complete
  // tree over that many leaves; otherwise MAX_SHARE_READ_LENGTH applies.
  if (h.sizes.num_segments <= crypto::MAX_TREE_LEAVES) {
    limit = std::min(limit, HASH_SIZE * crypto::hash_tree_node_count(h.sizes.num_segments));
  }
  const std::string tree =
      co_await read_range(from, to, limit, "block hash tree", force_remote);
  // A length that is not a whole number of hashes is refused rather than truncated.
  if (tree.size() % HASH_SIZE != 0) {
    throw BadShareError("block_hash_tree is " + std::to_string(tree.size()) +
                        " bytes, not multiple of 32");
  }
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < tree.size(); i += HASH_SIZE) hashes.push_back(tree.substr(i, HASH_SIZE));
  co_return hashes;
}

asio::awaitable<ShareHashChain> MDMFSlotReadProxy::get_sharehashes(
    std::optional<std::set<std::uint64_t>> needed, bool force_remote) {
  if (needed && needed->empty()) co_return ShareHashChain();
  co_await ensure_header();
  const Header& h = *header_;
  const std::uint64_t from = h.offset(offset_name::SHARE_HASH_CHAIN);
  // The chain ends at the signature in MDMF and at the block hash tree in SDMF, and is bounded by
  // SHARE_HASH_CHAIN_SIZE before unpack_share_hash_chain parses it.
  const std::uint64_t to = h.version == MDMF_VERSION ? h.offset(offset_name::SIGNATURE)
                                                      : h.offset(offset_name::BLOCK_HASH_TREE);
  const std::string chain =
      co_await read_range(from, to, SHARE_HASH_CHAIN_SIZE, "share hash chain", force_remote);
  co_return unpack_share_hash_chain(chain);
}

asio::awaitable<std::string> MDMFSlotReadProxy::get_encprivkey() {
  co_await ensure_header();
  const Header& h = *header_;
  const std::uint64_t from = h.offset(offset_name::ENC_PRIVKEY);
  // In MDMF the key precedes the share hash chain; in SDMF it is the last region, running to the
  // end of file.
  const std::uint64_t to = h.version == MDMF_VERSION ? h.offset(offset_name::SHARE_HASH_CHAIN)
                                                      : h.offset(offset_name::END_OF_FILE);
  co_return co_await read_range(from, to, MAX_KEY_OR_SIGNATURE_LENGTH, "encrypted private key");
}

asio::awaitable<std::string> MDMFSlotReadProxy::get_signature() {
  co_await ensure_header();
  const Header& h = *header_;
  const std::uint64_t from = h.offset(offset_name::SIGNATURE);
  const std::uint64_t to = h.version == MDMF_VERSION ? h.offset(offset_name::VERIFICATION_KEY)
                                                      : h.offset(offset_name::SHARE_HASH_CHAIN);
  co_return co_await read_range(from, to, MAX_KEY_OR_SIGNATURE_LENGTH, "signature");
}

asio::awaitable<std::string> MDMFSlotReadProxy::get_verification_key() {
  co_await ensure_header();
  const Header& h = *header_;
  // SDMF has no verification-key offset: the key starts right after the fixed header and ends
  // where the signature begins.
  const std::uint64_t from =
      h.version == MDMF_VERSION ? h.offset(offset_name::VERIFICATION_KEY) : HEADER_LENGTH;
  const std::uint64_t to = h.version == MDMF_VERSION
                               ? h.offset(offset_name::VERIFICATION_KEY_END)
                               : h.offset(offset_name::SIGNATURE);
  co_return co_await read_range(from, to, MAX_KEY_OR_SIGNATURE_LENGTH, "verification key");
}

asio::awaitable<EncodingParameters> MDMFSlotReadProxy::get_encoding_parameters() {
  co_await ensure_header();
  co_return EncodingParameters{header_->k, header_->n, header_->segment_size,
                               header_->data_length};
}

asio::awaitable<std::uint64_t> MDMFSlotReadProxy::get_seqnum() {
  co_await ensure_header();
  co_return header_->seqnum;
}

asio::awaitable<std::string> MDMFSlotReadProxy::get_root_hash() {
  co_await ensure_header();
  co_return header_->root_hash;
}

asio::awaitable<std::string> MDMFSlotReadProxy::get_checkstring() {
  co_await ensure_header();
  // Only the SDMF branch of parse_header sets iv, so its presence picks the checkstring format.
  if (header_->iv) {
    co_return pack_sdmf_checkstring(header_->seqnum, header_->root_hash, *header_->iv);
  }
  co_return pack_mdmf_checkstring(header_->seqnum, header_->root_hash);
}

asio::awaitable<std::string> MDMFSlotReadProxy::get_prefix(bool force_remote) {
  co_await ensure_header();
  const Header& h = *header_;
  // The remote read goes to the server even when data_ holds the bytes. Its exact length is
  // demanded because read_range may return fewer bytes than asked.
  if (force_remote) {
    const std::uint64_t length =
        h.version == SDMF_VERSION ? SIGNED_PREFIX_LENGTH : MDMF_SIGNED_PREFIX_LENGTH;
    std::string prefix = co_await read_range(0, length, length, "signed prefix", true);
    if (prefix.size() != length) throw BadShareError("short signed prefix");
    co_return prefix;
  }
  if (h.version == SDMF_VERSION) {
    co_return pack_prefix(h.seqnum, h.root_hash, *h.iv, h.k, h.n, h.segment_size, h.data_length);
  }
  co_return pack_mdmf_prefix(h.seqnum, h.root_hash, h.k, h.n, h.segment_size, h.data_length);
}

asio::awaitable<Verinfo> MDMFSlotReadProxy::get_verinfo() {
  co_await ensure_header();
  Verinfo v;
  v.seqnum = header_->seqnum;
  v.root_hash = header_->root_hash;
  v.salt = header_->iv;
  v.segment_size = header_->segment_size;
  v.data_length = header_->data_length;
  v.k = header_->k;
  v.n = header_->n;
  // The prefix is the one rebuilt from the parsed fields, without a read, and the offsets are
  // copied from the cached header.
  v.signed_prefix = co_await get_prefix();
  v.offsets = header_->offsets;
  co_return v;
}

asio::awaitable<bool> MDMFSlotReadProxy::is_sdmf() {
  co_await ensure_header();
  co_return header_->version == SDMF_VERSION;
}

}  // namespace ferrowind::mutable_

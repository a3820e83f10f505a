#pragma once
// MDMFSlotReadProxy: reads one share (SDMF or MDMF, told apart by its version byte) of a
// slot on one server, piece by piece.
//
// The proxy is made with the bytes of the share's beginning that the caller already holds
// (a server-map query reads the first few thousand bytes of every share). A request whose
// ranges all lie inside those bytes, or any request when `data_is_everything` says they are
// the whole share, is answered from them without a server call; otherwise all ranges of the
// request go to the server in one slot_readv for this share number.
//
// Trust: the share bytes and the server's answers are untrusted. The header is checked
// before any other read (k, N, sizes, offsets in their order, the share data region of the
// size the parameters imply), every range is bounded (MAX_SHARE_READ_LENGTH,
// MAX_KEY_OR_SIGNATURE_LENGTH, SHARE_HASH_CHAIN_SIZE, the size of a complete block tree) before
// it is requested, and an answer with the wrong number of pieces, or a piece longer than
// asked for, is refused. Every refusal is a BadShareError kind. Nothing here checks hashes or
// signatures; callers do.
//
// All operations run on the event loop; the proxy must outlive each operation it runs.
// Several operations may run at once (a header read twice is harmless).

#include "ferrowind/grid/storage_client.hpp"
#include "ferrowind/mutable/layout.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ferrowind::mutable_ {

struct EncodingParameters {
  int k = 0;
  int n = 0;
  std::uint64_t segment_size = 0;
  std::uint64_t data_length = 0;
  bool operator==(const EncodingParameters&) const = default;
};

class MDMFSlotReadProxy {
 public:
  // `server` may be null when `data` is all there is (then a read past it is a
  // BadShareError).
  MDMFSlotReadProxy(std::shared_ptr<grid::IStorageServer> server, std::string storage_index,
                    std::uint32_t shnum, std::string data = {}, bool data_is_everything = false);

  // The block of segment `segnum` and its salt (SDMF: the IV). LayoutInvalid "Not a valid
  // segment number" beyond the last segment.
  boost::asio::awaitable<std::pair<std::string, std::string>> get_block_and_salt(
      std::uint64_t segnum);
  // The whole block hash tree, cut into 32-byte hashes (callers must accept more than they
  // asked for); nothing, without a read, when `needed` is an empty set.
  boost::asio::awaitable<std::vector<std::string>> get_blockhashes(
      std::optional<std::set<std::uint64_t>> needed = std::nullopt, bool force_remote = false);
  // The share hash chain; nothing, without a read, when `needed` is an empty set.
  boost::asio::awaitable<ShareHashChain> get_sharehashes(
      std::optional<std::set<std::uint64_t>> needed = std::nullopt, bool force_remote = false);
  boost::asio::awaitable<std::string> get_encprivkey();
  boost::asio::awaitable<std::string> get_signature();
  boost::asio::awaitable<std::string> get_verification_key();
  boost::asio::awaitable<EncodingParameters> get_encoding_parameters();
  boost::asio::awaitable<std::uint64_t> get_seqnum();
  boost::asio::awaitable<std::string> get_root_hash();
  // 57 bytes for SDMF (the IV is known), 41 for MDMF.
  boost::asio::awaitable<std::string> get_checkstring();
  // The signed prefix rebuilt from the parsed header, or read from the server when
  // `force_remote`.
  boost::asio::awaitable<std::string> get_prefix(bool force_remote = false);
  boost::asio::awaitable<Verinfo> get_verinfo();
  boost::asio::awaitable<bool> is_sdmf();

  std::uint32_t shnum() const { return shnum_; }
  // The bytes given at creation.
  const std::string& data() const { return data_; }

 private:
  struct Header {
    int version = 0;
    std::uint64_t seqnum = 0;
    std::string root_hash;
    std::optional<std::string> iv;
    int k = 0;
    int n = 0;
    std::uint64_t segment_size = 0;
    std::uint64_t data_length = 0;
    ShareDataSizes sizes;
    OffsetsMap offsets;
    std::uint64_t offset(std::string_view name) const { return offsets.find(name)->second; }
  };

  boost::asio::awaitable<std::vector<std::string>> read(storage::ReadVector readv,
                                                        bool force_remote = false);
  // One range; `limit` bounds its length before anything is requested.
  boost::asio::awaitable<std::string> read_range(std::uint64_t from, std::uint64_t to,
                                                 std::uint64_t limit, const char* what,
                                                 bool force_remote = false);
  // Reads and parses the header unless already done; afterwards header_ holds it.
  boost::asio::awaitable<void> ensure_header();
  static Header parse_header(std::string_view bytes);

  std::shared_ptr<grid::IStorageServer> server_;
  std::string storage_index_;
  std::uint32_t shnum_;
  std::string data_;
  bool data_is_everything_;
  std::optional<Header> header_;
};

}  // namespace ferrowind::mutable_

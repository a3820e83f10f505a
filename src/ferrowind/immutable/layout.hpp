#pragma once
// The layout of an immutable share inside its container, and the proxies that write it to
// and read it from a server's bucket objects.
//
// A share is: a header with an offset table, the blocks, three hash-tree regions of equal
// size H (plaintext tree: zeros; ciphertext tree; this share's block tree), the share's hash
// chain (34-byte entries: 2-byte node index, 32-byte hash), and the URI extension block
// behind its length field. Version 1 uses 4-byte fields (36-byte header), version 2 8-byte
// fields (68-byte header). All integers are unsigned big-endian. docs/architecture.md has
// the byte-level grammar.

#include "ferrowind/immutable/bucket_interfaces.hpp"
#include "ferrowind/immutable/happiness_util.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ferrowind::immutable {

inline constexpr std::size_t HASH_SIZE = 32;
inline constexpr std::size_t SHARE_HASH_ENTRY_SIZE = 2 + HASH_SIZE;
// URI extension blocks this large or larger are refused when reading.
inline constexpr std::uint64_t MAX_URI_EXTENSION_SIZE = 2000;
inline constexpr std::uint64_t WRITE_PIPELINE_CAPACITY = 50000;

// A share that cannot be used: the caller drops it and goes on with others.
class LayoutInvalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RidiculouslyLargeURIExtensionBlock : public LayoutInvalid {
 public:
  explicit RidiculouslyLargeURIExtensionBlock(std::uint64_t length);
  std::uint64_t length;
};

class ShareVersionIncompatible : public LayoutInvalid {
 public:
  explicit ShareVersionIncompatible(std::uint32_t version);
  std::uint32_t version;
};

class FileTooLargeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// H: the size of each hash-tree region, that of a complete tree over `num_segments` leaves
// (hash_tree_node_count in hashtree.hpp, which owns the tree sizes).
std::uint64_t hash_tree_region_size(std::uint64_t num_segments);
// Entries of a share's hash chain for a tree over `total_shares` leaves: hash_chain_length,
// the leaf included; 1 for a single share, whose chain is (0, root).
std::uint64_t share_hash_entry_count(std::uint64_t total_shares);

// Sizes and offsets of one share.
struct ShareLayout {
  int version = 1;
  std::uint64_t block_size = 0;
  std::uint64_t data_size = 0;
  std::uint64_t num_segments = 0;
  std::uint64_t data = 0;
  std::uint64_t plaintext_hash_tree = 0;
  std::uint64_t crypttext_hash_tree = 0;
  std::uint64_t block_hashes = 0;
  std::uint64_t share_hashes = 0;
  std::uint64_t uri_extension = 0;
  std::uint64_t uri_extension_size = 0;
  std::uint64_t hash_region_size = 0;  // H
  std::uint64_t share_hashes_size = 0;

  // Picks version 1 (or `min_version`) unless a size or the last offset needs 8-byte
  // fields. Throws FileTooLargeError when even version 2 cannot hold the sizes.
  static ShareLayout compute(std::uint64_t data_size, std::uint64_t block_size,
                             std::uint64_t num_segments, std::uint64_t num_share_hashes,
                             std::uint64_t uri_extension_size, int min_version = 1);

  std::uint64_t field_width() const { return version == 1 ? 4 : 8; }
  std::uint64_t header_size() const { return version == 1 ? 36 : 68; }
  std::uint64_t allocated_size() const { return uri_extension + field_width() + uri_extension_size; }
  // Size of block `segment`: the block size, or what is left for the last one.
  std::uint64_t block_length(std::uint64_t segment) const;
  std::string header() const;
};

// Writes one share into a bucket writer. Small contiguous writes are combined so that a
// share goes out in few large calls; the calls run through a WritePipeline of
// `pipeline_capacity` bytes (WRITE_PIPELINE_CAPACITY unless the uploader asks for a deeper
// window). Sizes that do not match the layout are programming faults.
class WriteBucketProxy {
 public:
  WriteBucketProxy(boost::asio::any_io_executor executor, std::shared_ptr<IBucketWriter> writer,
                   ServerId server, std::string server_name, ShareLayout layout,
                   std::uint64_t pipeline_capacity = WRITE_PIPELINE_CAPACITY);
  ~WriteBucketProxy();

  boost::asio::awaitable<void> put_header();
  boost::asio::awaitable<void> put_block(std::uint64_t segment, std::string block);
  // The blocks of `count` consecutive segments from `first` on, back to back as they lie in
  // the share: one write, no copy.
  boost::asio::awaitable<void> put_blocks(std::uint64_t first, std::uint64_t count,
                                          std::string blocks);
  boost::asio::awaitable<void> put_crypttext_hashes(const std::vector<std::string>& hashes);
  boost::asio::awaitable<void> put_block_hashes(const std::vector<std::string>& hashes);
  // The same two regions given as one string of 32-byte hashes each.
  boost::asio::awaitable<void> put_crypttext_hash_region(const std::string& hashes);
  boost::asio::awaitable<void> put_block_hash_region(const std::string& hashes);
  boost::asio::awaitable<void> put_share_hashes(
      const std::vector<std::pair<int, std::string>>& hashes);
  boost::asio::awaitable<void> put_uri_extension(const std::string& data);
  // Requires that the whole allocated size was written; sends close and waits for every
  // outstanding write. Fails with the first remote failure.
  boost::asio::awaitable<void> close();
  // Sends abort at once; a failure of that call is only logged.
  boost::asio::awaitable<void> abort();

  std::uint64_t get_allocated_size() const { return layout_.allocated_size(); }
  const std::string& get_servername() const { return server_name_; }
  const ServerId& get_peerid() const { return server_; }
  const ShareLayout& layout() const { return layout_; }

 private:
  boost::asio::awaitable<void> write(std::uint64_t offset, std::string data);
  boost::asio::awaitable<void> send_pending();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  ServerId server_;
  std::string server_name_;
  ShareLayout layout_;
};

// Picks the header version for the sizes (see ShareLayout::compute).
std::unique_ptr<WriteBucketProxy> make_write_bucket_proxy(
    boost::asio::any_io_executor executor, std::shared_ptr<IBucketWriter> writer, ServerId server,
    std::string server_name, std::uint64_t data_size, std::uint64_t block_size,
    std::uint64_t num_segments, std::uint64_t num_share_hashes, std::uint64_t uri_extension_size,
    std::uint64_t pipeline_capacity = WRITE_PIPELINE_CAPACITY);

// What a reader knows of a file before it trusts anything a server sends: the share count N
// (from the capability) and the segment count (from the checked URI extension block). They
// bound every region the reader requests, so a server that lies about offsets cannot make it
// ask for or buffer more than a genuine share of that file holds.
struct ShareBounds {
  std::uint64_t total_shares = 1;  // N, 1 to 256
  std::uint64_t num_segments = 0;  // at most 2^56
};

// Reads one share from a bucket reader. The share's bytes come from an untrusted server:
// every offset and size is checked, a region larger than `bounds` allow is refused before it
// is requested, and a share that does not add up is LayoutInvalid. The URI extension block
// (at most MAX_URI_EXTENSION_SIZE bytes) needs no segment count: a downloader may read it
// first and set the bounds once it has checked it.
class ReadBucketProxy {
 public:
  ReadBucketProxy(std::shared_ptr<IBucketReader> reader, ServerId server,
                  std::string storage_index, ShareBounds bounds);
  ~ReadBucketProxy();

  void set_bounds(ShareBounds bounds);

  // Preconditions: block_number below the bounds' segment count, this_block_size at most
  // block_size (both from the checked URI extension block).
  boost::asio::awaitable<std::string> get_block_data(std::uint64_t block_number,
                                                     std::uint64_t block_size,
                                                     std::uint64_t this_block_size);
  boost::asio::awaitable<std::vector<std::string>> get_crypttext_hashes();
  boost::asio::awaitable<std::vector<std::string>> get_block_hashes(
      const std::set<int>& at_least_these);
  boost::asio::awaitable<std::vector<std::pair<int, std::string>>> get_share_hashes();
  boost::asio::awaitable<std::string> get_uri_extension();

  const ServerId& get_peerid() const { return server_; }

  struct Offsets {
    std::uint32_t version = 0;
    std::uint64_t data = 0, plaintext_hash_tree = 0, crypttext_hash_tree = 0, block_hashes = 0,
                  share_hashes = 0, uri_extension = 0;
  };
  // Parses a header (at least the first 68 bytes of a share, or all of a shorter one).
  static Offsets parse_header(std::string_view header);

 private:
  boost::asio::awaitable<Offsets> offsets();
  boost::asio::awaitable<std::string> read_exact(std::uint64_t offset, std::uint64_t length,
                                                 const char* what);
  boost::asio::awaitable<std::vector<std::string>> read_hashes(std::uint64_t start,
                                                               std::uint64_t end,
                                                               const char* what);

  std::shared_ptr<IBucketReader> reader_;
  ServerId server_;
  std::string storage_index_;
  ShareBounds bounds_;
  struct HeaderState;
  std::shared_ptr<HeaderState> header_;
};

}  // namespace ferrowind::immutable

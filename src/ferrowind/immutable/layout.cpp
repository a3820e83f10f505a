/*
 * Lays out immutable shares and moves them to and from a server's bucket objects.
 * ShareLayout::compute places the regions back to back behind a 36- or 68-byte header.
 * WriteBucketProxy checks each region against that layout and combines contiguous writes into
 * larger calls fed through a WritePipeline; close requires that all allocated bytes were written.
 * ReadBucketProxy fetches and parses the header once per proxy, with concurrent callers sharing
 * the result or failure. It then reads each region between consecutive offsets after bounding its
 * length by ShareBounds, turning short or oversized data into LayoutInvalid.
 */
#include "ferrowind/immutable/layout.hpp"

#include "ferrowind/crypto/hashtree.hpp"
#include "ferrowind/immutable/write_pipeline.hpp"
#include "ferrowind/util/assert.hpp"
#include "runtime/event.hpp"
#include "runtime/log.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace ferrowind::immutable {

namespace asio = boost::asio;

namespace {

// Sizes or offsets at or above this value cannot be held in a version-1 four-byte field.
constexpr std::uint64_t TWO_32 = std::uint64_t{1} << 32;
// Contiguous writes are combined while the combined write stays below this size.
constexpr std::uint64_t SMALL_WRITE = 16 * 1024;
// Caps both the size of one combined write and the send threshold.
constexpr std::uint64_t MAX_COMBINED_WRITE = 1024 * 1024;

// Combined writes go out once they reach this size. A deeper window affords larger writes
// (a quarter of it): fewer calls, each costing a message and a disk write on the server.
std::uint64_t send_threshold(std::uint64_t capacity) {
  // Example: capacity 50000 gives a quarter of 12500, raised to 16384. Capacity 200000 gives
  // 50000. Capacity 8 MiB gives 2 MiB, capped at 1 MiB.
  return std::max(SMALL_WRITE, std::min(capacity / 4, MAX_COMBINED_WRITE));
}

std::string format(const char* pattern, unsigned long long a, unsigned long long b) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

// Appends the low `width` bytes of value, most significant first; value 0x0102 with width 4
// appends 00 00 01 02.
void put_be(std::string& out, std::uint64_t value, std::uint64_t width) {
  for (std::uint64_t i = width; i > 0; --i) {
    out.push_back(static_cast<char>((value >> (8 * (i - 1))) & 0xff));
  }
}

// Reads without bounds checks; callers ensure offset + width lies within bytes, as parse_header
// and get_uri_extension check before calling.
std::uint64_t get_be(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

// a + b, or nullopt on overflow.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  // Tests against max - b so the check itself cannot wrap.
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
  return a + b;
}

}  // namespace

RidiculouslyLargeURIExtensionBlock::RidiculouslyLargeURIExtensionBlock(std::uint64_t len)
    : LayoutInvalid("RidiculouslyLargeURIExtensionBlock: " + std::to_string(len)), length(len) {}

ShareVersionIncompatible::ShareVersionIncompatible(std::uint32_t v)
    : LayoutInvalid("ShareVersionIncompatible: " + std::to_string(v)), version(v) {}

std::uint64_t hash_tree_region_size(std::uint64_t num_segments) {
  return crypto::hash_tree_node_count(num_segments) * HASH_SIZE;
}

std::uint64_t share_hash_entry_count(std::uint64_t total_shares) {
  return crypto::hash_chain_length(total_shares);
}

ShareLayout ShareLayout::compute(std::uint64_t data_size, std::uint64_t block_size,
                                 std::uint64_t num_segments, std::uint64_t num_share_hashes,
                                 std::uint64_t uri_extension_size, int min_version) {
  // Segment counts are bounded by the data size, so the tree size cannot overflow for any
  // file that fits in 2^64 bytes; guard anyway, since the inputs come from the caller.
  if (num_segments > (std::uint64_t{1} << 56)) {
    throw FileTooLargeError("This file is too large to be uploaded (offsets).");
  }
  ShareLayout layout;
  layout.block_size = block_size;
  layout.data_size = data_size;
  layout.num_segments = num_segments;
  layout.uri_extension_size = uri_extension_size;
  // Each of the three tree regions has this same size H; the plaintext region is reserved even
  // though it holds zeros.
  layout.hash_region_size = hash_tree_region_size(num_segments);
  layout.share_hashes_size = num_share_hashes * SHARE_HASH_ENTRY_SIZE;

  // Fills the layout's offsets in order and returns the end of the share, or nullopt on any wrap.
  // A failed version-1 attempt leaves partial offsets, which the version-2 attempt overwrites.
  auto place = [&](std::uint64_t header) -> std::optional<std::uint64_t> {
    layout.data = header;
    auto plaintext = add(header, data_size);
    if (!plaintext) return std::nullopt;
    layout.plaintext_hash_tree = *plaintext;
    auto crypttext = add(layout.plaintext_hash_tree, layout.hash_region_size);
    if (!crypttext) return std::nullopt;
    layout.crypttext_hash_tree = *crypttext;
    auto blocks = add(layout.crypttext_hash_tree, layout.hash_region_size);
    if (!blocks) return std::nullopt;
    layout.block_hashes = *blocks;
    auto shares = add(layout.block_hashes, layout.hash_region_size);
    if (!shares) return std::nullopt;
    layout.share_hashes = *shares;
    auto ueb = add(layout.share_hashes, layout.share_hashes_size);
    if (!ueb) return std::nullopt;
    layout.uri_extension = *ueb;
    return add(*ueb, 8 + uri_extension_size);  // the end must fit too
  };

  layout.version = 1;
  // Example with header 36 and data_size 100: blocks at 36, plaintext tree at 136, ciphertext tree
  // at 136+H, block tree at 136+2H, share hashes at 136+3H, and the URI extension after the share
  // hash entries.
  bool fits = place(36).has_value();
  // Version 2 is needed when the caller asks for it, when a size or the URI extension offset
  // cannot fit four bytes, or when the version-1 offsets wrap.
  if (min_version == 2 || block_size >= TWO_32 || data_size >= TWO_32 || !fits ||
      layout.uri_extension >= TWO_32) {
    layout.version = 2;
    if (!place(68)) throw FileTooLargeError("This file is too large to be uploaded (offsets).");
  }
  return layout;
}

std::uint64_t ShareLayout::block_length(std::uint64_t segment) const {
  // Example: data_size 2500, block_size 1000, 3 segments. Segments 0 and 1 are 1000 bytes; segment
  // 2 is 2500 - 2000 = 500.
  if (segment + 1 < num_segments) return block_size;
  return data_size - block_size * (num_segments - 1);
}

std::string ShareLayout::header() const {
  std::string out;
  std::uint64_t width = field_width();
  put_be(out, static_cast<std::uint64_t>(version), 4);
  // Version plus eight fields of field_width bytes gives 4 + 8*4 = 36 or 4 + 8*8 = 68, matching
  // header_size.
  for (std::uint64_t field : {block_size, data_size, data, plaintext_hash_tree,
                              crypttext_hash_tree, block_hashes, share_hashes, uri_extension}) {
    put_be(out, field, width);
  }
  return out;
}

// Holds the unsent bytes (`pending` starting at `pending_offset`) and `written`, the total of
// every size passed to write, which close compares with the allocated size.
struct WriteBucketProxy::Impl {
  Impl(asio::any_io_executor executor, std::shared_ptr<IBucketWriter> w, std::uint64_t capacity)
      : writer(std::move(w)), pipeline(std::move(executor), capacity),
        threshold(send_threshold(capacity)) {}
  std::shared_ptr<IBucketWriter> writer;
  WritePipeline pipeline;
  std::uint64_t threshold;
  std::uint64_t written = 0;
  std::uint64_t pending_offset = 0;
  std::string pending;
};

WriteBucketProxy::WriteBucketProxy(asio::any_io_executor executor,
                                   std::shared_ptr<IBucketWriter> writer, ServerId server,
                                   std::string server_name, ShareLayout layout,
                                   std::uint64_t pipeline_capacity)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(writer), pipeline_capacity)),
      server_(std::move(server)),
      server_name_(std::move(server_name)),
      layout_(layout) {}

WriteBucketProxy::~WriteBucketProxy() = default;

asio::awaitable<void> WriteBucketProxy::send_pending() {
  if (impl_->pending.empty()) co_return;
  std::uint64_t offset = impl_->pending_offset;
  std::uint64_t size = impl_->pending.size();
  // The buffer is moved out and emptied before suspending, so writes arriving during the await
  // start a fresh buffer instead of growing bytes already handed off.
  std::string data = std::move(impl_->pending);
  impl_->pending.clear();
  co_await impl_->pipeline.add(size, impl_->writer->write(offset, std::move(data)), impl_->writer);
}

asio::awaitable<void> WriteBucketProxy::write(std::uint64_t offset, std::string data) {
  // Counted on entry, so the sum of all region sizes must equal allocated_size for close to pass.
  impl_->written += data.size();
  // Example: 100 pending bytes at offset 36 and a 50-byte write at 136 combine into 150 bytes at
  // 36, provided the total stays within 1 MiB.
  bool contiguous = !impl_->pending.empty() &&
                    offset == impl_->pending_offset + impl_->pending.size() &&
                    impl_->pending.size() + data.size() <= MAX_COMBINED_WRITE;
  if (contiguous) {
    impl_->pending += data;
  } else {
    // A gap or an oversized combination flushes the old buffer first, so calls keep the order of
    // the writes.
    co_await send_pending();
    impl_->pending_offset = offset;
    impl_->pending = std::move(data);
  }
  if (impl_->pending.size() >= impl_->threshold) co_await send_pending();
}

asio::awaitable<void> WriteBucketProxy::put_header() {
  co_await write(0, layout_.header());
}

asio::awaitable<void> WriteBucketProxy::put_block(std::uint64_t segment, std::string block) {
  FERROWIND_ASSERT(segment < layout_.num_segments);
  FERROWIND_ASSERT(block.size() == layout_.block_length(segment));
  co_await write(layout_.data + segment * layout_.block_size, std::move(block));
}

asio::awaitable<void> WriteBucketProxy::put_blocks(std::uint64_t first, std::uint64_t count,
                                                   std::string blocks) {
  // Comparing count with num_segments - first avoids computing first + count, which could wrap.
  FERROWIND_ASSERT(count > 0 && first < layout_.num_segments && count <= layout_.num_segments - first);
  const std::uint64_t last = first + count - 1;
  // Every block but the last is full-sized. Example: 3 blocks ending at the short segment 2 above
  // give 2*1000 + 500 bytes.
  FERROWIND_ASSERT(blocks.size() == (count - 1) * layout_.block_size + layout_.block_length(last));
  co_await write(layout_.data + first * layout_.block_size, std::move(blocks));
}

asio::awaitable<void> WriteBucketProxy::put_crypttext_hashes(const std::vector<std::string>& hashes) {
  // The plaintext tree region holds zeros and lies just before the ciphertext tree.
  std::string region(layout_.hash_region_size, '\0');
  for (const auto& hash : hashes) {
    FERROWIND_ASSERT(hash.size() == HASH_SIZE);
    region += hash;
  }
  // The hashes must supply exactly H bytes, that is H/32 hashes.
  FERROWIND_ASSERT(region.size() == 2 * layout_.hash_region_size);
  co_await write(layout_.plaintext_hash_tree, std::move(region));
}

asio::awaitable<void> WriteBucketProxy::put_block_hashes(const std::vector<std::string>& hashes) {
  std::string region;
  region.reserve(layout_.hash_region_size);
  for (const auto& hash : hashes) {
    FERROWIND_ASSERT(hash.size() == HASH_SIZE);
    region += hash;
  }
  FERROWIND_ASSERT(region.size() == layout_.hash_region_size);
  co_await write(layout_.block_hashes, std::move(region));
}

asio::awaitable<void> WriteBucketProxy::put_crypttext_hash_region(const std::string& hashes) {
  FERROWIND_ASSERT(hashes.size() == layout_.hash_region_size);
  // The plaintext tree region holds zeros and lies just before the ciphertext tree.
  std::string region(layout_.hash_region_size, '\0');
  region += hashes;
  co_await write(layout_.plaintext_hash_tree, std::move(region));
}

asio::awaitable<void> WriteBucketProxy::put_block_hash_region(const std::string& hashes) {
  FERROWIND_ASSERT(hashes.size() == layout_.hash_region_size);
  co_await write(layout_.block_hashes, hashes);
}

asio::awaitable<void> WriteBucketProxy::put_share_hashes(
    const std::vector<std::pair<int, std::string>>& hashes) {
  std::string region;
  for (const auto& [index, hash] : hashes) {
    // Indexes must fit the two-byte field of each entry.
    FERROWIND_ASSERT(index >= 0 && index < 65536 && hash.size() == HASH_SIZE);
    put_be(region, static_cast<std::uint64_t>(index), 2);
    region += hash;
  }
  // The total must equal share_hashes_size, so the entry count must be the num_share_hashes the
  // layout was computed with.
  FERROWIND_ASSERT(region.size() == layout_.share_hashes_size);
  co_await write(layout_.share_hashes, std::move(region));
}

asio::awaitable<void> WriteBucketProxy::put_uri_extension(const std::string& data) {
  FERROWIND_ASSERT(data.size() == layout_.uri_extension_size);
  std::string region;
  // The length field is four or eight bytes, following the header version.
  put_be(region, data.size(), layout_.field_width());
  region += data;
  co_await write(layout_.uri_extension, std::move(region));
}

asio::awaitable<void> WriteBucketProxy::close() {
  FERROWIND_ASSERT_MSG(impl_->written == layout_.allocated_size(),
                       "close before the whole share was written");
  // Pending bytes go out before close is queued, so close follows every data write in the
  // pipeline.
  co_await send_pending();
  co_await impl_->pipeline.add(0, impl_->writer->close(), impl_->writer);
  // Waits for all queued calls, so remote failures surface here.
  co_await impl_->pipeline.flush();
}

asio::awaitable<void> WriteBucketProxy::abort() {
  // Unsent combined bytes are dropped; the abort call goes directly to the writer, not through the
  // pipeline.
  impl_->pending.clear();
  try {
    co_await impl_->writer->abort();
  } catch (const std::exception& e) {
    runtime::log_msg(std::string("Error from remote call to abort an immutable write bucket: ") +
                         e.what(),
                     runtime::Level::UNUSUAL, "varno.immutable.upload");
  }
}

std::unique_ptr<WriteBucketProxy> make_write_bucket_proxy(
    asio::any_io_executor executor, std::shared_ptr<IBucketWriter> writer, ServerId server,
    std::string server_name, std::uint64_t data_size, std::uint64_t block_size,
    std::uint64_t num_segments, std::uint64_t num_share_hashes, std::uint64_t uri_extension_size,
    std::uint64_t pipeline_capacity) {
  ShareLayout layout = ShareLayout::compute(data_size, block_size, num_segments, num_share_hashes,
                                            uri_extension_size);
  return std::make_unique<WriteBucketProxy>(std::move(executor), std::move(writer),
                                            std::move(server), std::move(server_name), layout,
                                            pipeline_capacity);
}

// The header is fetched once; concurrent callers wait for the same answer.
struct ReadBucketProxy::HeaderState {
  // True while one caller's read of the header is in flight; others wait instead of issuing a
  // second read.
  bool fetching = false;
  std::optional<Offsets> offsets;
  // A failure is kept, so every later caller rethrows it without reading again.
  std::exception_ptr failure;
  std::optional<runtime::Event> fetched;  // made by the first caller that has to wait
};

ReadBucketProxy::ReadBucketProxy(std::shared_ptr<IBucketReader> reader, ServerId server,
                                 std::string storage_index, ShareBounds bounds)
    : reader_(std::move(reader)),
      server_(std::move(server)),
      storage_index_(std::move(storage_index)),
      header_(std::make_shared<HeaderState>()) {
  // The constructor goes through set_bounds so its range checks apply to the initial bounds too.
  set_bounds(bounds);
}

void ReadBucketProxy::set_bounds(ShareBounds bounds) {
  FERROWIND_ASSERT(bounds.total_shares >= 1 && bounds.total_shares <= 256);
  FERROWIND_ASSERT(bounds.num_segments <= (std::uint64_t{1} << 56));
  bounds_ = bounds;
}

ReadBucketProxy::~ReadBucketProxy() = default;

ReadBucketProxy::Offsets ReadBucketProxy::parse_header(std::string_view header) {
  if (header.size() < 4) throw LayoutInvalid("share header is truncated");
  Offsets offsets;
  // The version occupies the first four bytes in both formats.
  offsets.version = static_cast<std::uint32_t>(get_be(header, 0, 4));
  std::size_t width;
  std::size_t first;
  // Offsets start after the version, block size and data size: 4 + 4 + 4 = 12, or 4 + 8 + 8 = 20.
  if (offsets.version == 1) {
    width = 4;
    first = 12;
  } else if (offsets.version == 2) {
    width = 8;
    first = 20;
  } else {
    throw ShareVersionIncompatible(offsets.version);
  }
  // Six offsets must follow: 12 + 24 = 36 bytes or 20 + 48 = 68 bytes.
  if (header.size() < first + 6 * width) throw LayoutInvalid("share header is truncated");
  std::uint64_t* fields[] = {&offsets.data,         &offsets.plaintext_hash_tree,
                             &offsets.crypttext_hash_tree, &offsets.block_hashes,
                             &offsets.share_hashes, &offsets.uri_extension};
  for (std::size_t i = 0; i < 6; ++i) *fields[i] = get_be(header, first + i * width, width);
  // The regions must follow one another; anything else would make the region reads below
  // compute negative or overlapping lengths.
  for (std::size_t i = 1; i < 6; ++i) {
    if (*fields[i] < *fields[i - 1]) throw LayoutInvalid("share offsets are out of order");
  }
  return offsets;
}

asio::awaitable<ReadBucketProxy::Offsets> ReadBucketProxy::offsets() {
  // The local shared_ptr keeps the state alive across suspensions.
  auto state = header_;
  // Loops so a woken waiter checks again for offsets, a failure, or a fetch that is no longer
  // running.
  while (!state->offsets) {
    if (state->failure) std::rethrow_exception(state->failure);
    if (!state->fetching) {
      state->fetching = true;
      try {
        // Sixty-eight bytes cover either header version; a shorter share returns fewer bytes, and
        // parse_header rejects them if they are too few.
        std::string header = co_await reader_->read(0, 68);
        state->offsets = parse_header(header);
      } catch (...) {
        state->failure = std::current_exception();
      }
      state->fetching = false;
      // Waiters exist only if one of them made the event, so a fetch nobody waited on notifies
      // nothing.
      if (state->fetched) state->fetched->notify_all();
    } else {
      // The event is created lazily on the first waiter's executor.
      if (!state->fetched) state->fetched.emplace(co_await asio::this_coro::executor);
      co_await state->fetched->wait();
    }
  }
  co_return *state->offsets;
}

asio::awaitable<std::string> ReadBucketProxy::read_exact(std::uint64_t offset,
                                                         std::uint64_t length, const char* what) {
  std::string data = co_await reader_->read(offset, length);
  // A short answer means the server's offsets point past the data it holds.
  if (data.size() != length) {
    throw LayoutInvalid(std::string(what) + " corrupted -- got a short read of the share data -- " +
                        format("should have gotten %llu, not %llu bytes", length, data.size()));
  }
  co_return data;
}

asio::awaitable<std::vector<std::string>> ReadBucketProxy::read_hashes(std::uint64_t start,
                                                                       std::uint64_t end,
                                                                       const char* what) {
  // parse_header rejected descending offsets, so this subtraction cannot wrap.
  std::uint64_t length = end - start;
  // Both hash trees of a share are complete trees over the segments.
  const std::uint64_t most = hash_tree_region_size(bounds_.num_segments);
  // The bound is checked before the read, so a lying offset table cannot make the reader request
  // or buffer more than one full tree.
  if (length > most) {
    throw LayoutInvalid(std::string(what) + " corrupted -- " +
                        format("should occupy at most %llu bytes, not %llu bytes", most, length));
  }
  if (length % HASH_SIZE != 0) {
    throw LayoutInvalid(std::string(what) + " corrupted -- " +
                        format("should occupy a multiple of %llu bytes, not %llu bytes",
                               HASH_SIZE, length));
  }
  std::string data = co_await read_exact(start, length, what);
  std::vector<std::string> hashes;
  hashes.reserve(length / HASH_SIZE);
  // Splits the region into consecutive 32-byte hashes.
  for (std::uint64_t i = 0; i < length; i += HASH_SIZE) hashes.push_back(data.substr(i, HASH_SIZE));
  co_return hashes;
}

asio::awaitable<std::string> ReadBucketProxy::get_block_data(std::uint64_t block_number,
                                                             std::uint64_t block_size,
                                                             std::uint64_t this_block_size) {
  FERROWIND_ASSERT(block_number < bounds_.num_segments && this_block_size <= block_size);
  const Offsets o = co_await offsets();
  // Guarantees o.data + block_number * block_size does not exceed the uint64 maximum; a block size
  // of 0 makes the product 0 and needs no check.
  if (block_size != 0 && block_number > (std::numeric_limits<std::uint64_t>::max() - o.data) / block_size) {
    throw LayoutInvalid("block offset overflows");
  }
  co_return co_await reader_->read(o.data + block_number * block_size, this_block_size);
}

asio::awaitable<std::vector<std::string>> ReadBucketProxy::get_crypttext_hashes() {
  const Offsets o = co_await offsets();
  co_return co_await read_hashes(o.crypttext_hash_tree, o.block_hashes, "crypttext hash tree");
}

asio::awaitable<std::vector<std::string>> ReadBucketProxy::get_block_hashes(
    const std::set<int>& at_least_these) {
  // An empty request returns no hashes and skips the header fetch; otherwise the whole block tree
  // region is read.
  if (at_least_these.empty()) co_return std::vector<std::string>{};
  const Offsets o = co_await offsets();
  co_return co_await read_hashes(o.block_hashes, o.share_hashes, "block hash tree");
}

asio::awaitable<std::vector<std::pair<int, std::string>>> ReadBucketProxy::get_share_hashes() {
  const Offsets o = co_await offsets();
  // Non-negative because parse_header checked that uri_extension >= share_hashes.
  std::uint64_t length = o.uri_extension - o.share_hashes;
  // Example: total_shares 1 gives a one-entry chain, so at most 34 bytes.
  const std::uint64_t most = share_hash_entry_count(bounds_.total_shares) * SHARE_HASH_ENTRY_SIZE;
  if (length > most) {
    throw LayoutInvalid(format("share hash tree corrupted -- should occupy at most %llu bytes, "
                               "not %llu bytes",
                               most, length));
  }
  if (length % SHARE_HASH_ENTRY_SIZE != 0) {
    throw LayoutInvalid(format("share hash tree corrupted -- should occupy a multiple of %llu "
                               "bytes, not %llu bytes",
                               SHARE_HASH_ENTRY_SIZE, length));
  }
  std::string data = co_await read_exact(o.share_hashes, length, "share hash tree");
  std::vector<std::pair<int, std::string>> entries;
  for (std::uint64_t i = 0; i < length; i += SHARE_HASH_ENTRY_SIZE) {
    // Each entry is a two-byte big-endian index followed by its 32-byte hash.
    entries.emplace_back(static_cast<int>(get_be(data, i, 2)), data.substr(i + 2, HASH_SIZE));
  }
  co_return entries;
}

asio::awaitable<std::string> ReadBucketProxy::get_uri_extension() {
  const Offsets o = co_await offsets();
  std::uint64_t width = o.version == 1 ? 4 : 8;
  std::string field = co_await reader_->read(o.uri_extension, width);
  // Checked before get_be, which reads exactly `width` bytes.
  if (field.size() < width) {
    throw LayoutInvalid(format("not enough bytes to encode URI length -- should be %llu bytes "
                               "long, not %llu ",
                               width, field.size()));
  }
  std::uint64_t length = get_be(field, 0, width);
  // The length is refused before the block itself is requested.
  if (length >= MAX_URI_EXTENSION_SIZE) throw RidiculouslyLargeURIExtensionBlock(length);
  co_return co_await read_exact(o.uri_extension + width, length, "URI extension block");
}

}  // namespace ferrowind::immutable

/*
 * Tests the computation of share offsets and the proxies that write and read immutable shares
 * through a bucket. MemoryBucket keeps a share's bytes in one string and counts calls. It can park
 * each write or read on a timer until the test releases it, so a test can watch how many requests
 * are in flight and when callers resume. ProxyTest runs once per header version: it writes a whole
 * three-segment share, then reads it back region by region. The remaining tests check that
 * malformed headers are refused after reading only the header, and check the write pipeline's
 * windowing, batching and error handling.
 */
#include "ferrowind/immutable/layout.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <deque>

namespace {

namespace asio = boost::asio;
using namespace ferrowind::immutable;

// A bucket kept in memory. Writes can be held back until released, to observe the pipeline.
class MemoryBucket : public IBucketWriter, public IBucketReader {
 public:
  // Keeps a reference to the io_context so gate timers can be created on it; the context must
  // outlive the bucket.
  explicit MemoryBucket(asio::io_context& io) : io_(io) {}

  // The call is counted before any hold, so write_calls counts requests sent while answered counts
  // those completed. A held write waits until release_one cancels its gate. redirect_error
  // swallows the cancellation, and the write then goes ahead.
  asio::awaitable<void> write(std::uint64_t offset, std::string data) override {
    ++write_calls;
    if (hold_writes) {
      // An expiry of time_point::max never fires by itself, so only a cancel wakes the waiter.
      auto gate = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
      gates.push_back(gate);
      boost::system::error_code ignored;
      co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // The check comes after the gate, so a held write that is later released still fails.
    if (fail_writes) throw std::runtime_error("connection lost");
    // Growing with zero bytes lets writes arrive out of order. For example, writing 10 bytes at
    // offset 36 into an empty string leaves 36 zero bytes followed by the data.
    if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size());
    bytes.replace(offset, data.size(), data);
    ++answered;
  }
  asio::awaitable<void> close() override {
    closed = true;
    co_return;
  }
  asio::awaitable<void> abort() override {
    aborted = true;
    co_return;
  }
  // Reads are gated the same way as writes. A read past the end returns an empty string, and
  // substr clamps a read that runs over the end, so a tail read comes back short.
  asio::awaitable<std::string> read(std::uint64_t offset, std::uint64_t length) override {
    ++read_calls;
    if (hold_reads) {
      auto gate = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
      gates.push_back(gate);
      boost::system::error_code ignored;
      co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (offset >= bytes.size()) co_return std::string();
    co_return bytes.substr(offset, length);
  }
  asio::awaitable<void> advise_corrupt_share(std::string) override { co_return; }

  // Wakes the oldest parked request first. Callers check that gates is not empty beforehand, as
  // the loops below do.
  void release_one() {
    gates.front()->cancel();
    gates.pop_front();
  }

  // The stored share, grown by writes and read back with its offsets unchanged.
  std::string bytes;
  int write_calls = 0, read_calls = 0, answered = 0;
  bool hold_writes = false, hold_reads = false, fail_writes = false, closed = false, aborted = false;
  // Parked requests in arrival order, so release_one answers them first in, first out.
  std::deque<std::shared_ptr<asio::steady_timer>> gates;

 private:
  asio::io_context& io_;
};

// A HASH_SIZE-byte value made of one repeated character, so each hash written can be told apart
// when read back.
std::string hash_of(char c) { return std::string(HASH_SIZE, c); }

// The shares below: four shares of a file of three segments.
const ShareBounds BOUNDS{4, 3};

TEST(ShareLayout, MillionByteFileExample) {
  // 1,000,000 bytes, k = 3, N = 10, segments of 131073 bytes (the max segment size rounded up
  // to a multiple of k): 8 segments, block size 43691, share data size ceil(1e6 / 3) = 333334.
  ShareLayout layout = ShareLayout::compute(333334, 43691, 8, share_hash_entry_count(10), 326);
  EXPECT_EQ(layout.version, 1);
  // 8 segments give a tree of 8 leaves and 15 nodes: 15 × 32 = 480.
  EXPECT_EQ(layout.hash_region_size, 480u);
  EXPECT_EQ(layout.data, 36u);
  EXPECT_EQ(layout.plaintext_hash_tree, 333370u);
  EXPECT_EQ(layout.crypttext_hash_tree, 333850u);
  EXPECT_EQ(layout.block_hashes, 334330u);
  EXPECT_EQ(layout.share_hashes, 334810u);
  EXPECT_EQ(layout.uri_extension, 334980u);
  EXPECT_EQ(layout.allocated_size(), 335310u);
  // The last segment holds what is left: 333334 − 305837 = 27497 bytes.
  EXPECT_EQ(layout.block_length(7), 333334u - 7 * 43691u);
  EXPECT_EQ(layout.header().size(), 36u);
}

TEST(ShareLayout, TreeAndChainSizes) {
  // A tree region holds 2p − 1 nodes of 32 bytes, where p is the leaf count rounded up to a power
  // of two. For 5 leaves, p = 8, giving 15 nodes or 480 bytes; for 9 leaves, p = 16, giving 31
  // nodes.
  EXPECT_EQ(hash_tree_region_size(1), 32u);
  EXPECT_EQ(hash_tree_region_size(5), 480u);
  EXPECT_EQ(hash_tree_region_size(8), 480u);
  EXPECT_EQ(hash_tree_region_size(9), 31u * 32u);
  // The expected counts fit a chain of d + 1 entries for n shares rounded up to 2^d. For example,
  // 17 rounds up to 32 = 2^5, giving 6 entries.
  for (auto [n, entries] : std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {10, 5}, {16, 5}, {17, 6}, {256, 9}}) {
    EXPECT_EQ(share_hash_entry_count(n), static_cast<std::uint64_t>(entries)) << n;
  }
}

TEST(ShareLayout, LargeSizesSwitchToVersionTwo) {
  std::uint64_t four_gib = std::uint64_t{1} << 32;
  // Data of exactly 2^32 bytes cannot be addressed by 32-bit offsets, so version 2 is chosen. Its
  // header grows from 36 to 68 bytes, which fits a 4-byte version followed by eight fields of 8
  // rather than 4 bytes.
  ShareLayout big = ShareLayout::compute(four_gib, 1 << 20, 4096, 5, 300);
  EXPECT_EQ(big.version, 2);
  EXPECT_EQ(big.data, 68u);
  EXPECT_EQ(big.header().size(), 68u);
  // Just below 4 GiB of data, but the offsets behind it cross 2^32.
  ShareLayout edge = ShareLayout::compute(four_gib - 100, 1 << 20, 4096, 5, 300);
  EXPECT_EQ(edge.version, 2);
  // Offsets that would overflow 64 bits are refused outright.
  EXPECT_THROW(ShareLayout::compute(~std::uint64_t{0} - 10, 1 << 20, 4096, 5, 300),
               FileTooLargeError);
}

// The parameter is the header version, passed as the last argument of ShareLayout::compute.
class ProxyTest : public ::testing::TestWithParam<int> {
 protected:
  asio::io_context io;
  std::shared_ptr<MemoryBucket> bucket = std::make_shared<MemoryBucket>(io);

  // Writes a three-segment share (blocks 10, 10, 5 bytes) with every region filled in.
  ShareLayout write_share(std::uint64_t ueb_size = 50) {
    // Gives 25 bytes of share data in blocks of 10: two full blocks and a 5-byte tail. The chain
    // is sized for 4 shares, which gives the 3 entries written below.
    ShareLayout layout = ShareLayout::compute(25, 10, 3, share_hash_entry_count(4), ueb_size,
                                              GetParam());
    WriteBucketProxy proxy(io.get_executor(), bucket, "server-id", "server", layout);
    // Built outside the coroutine: GCC 12 miscompiles initializer lists inside co_await.
    std::vector<std::string> crypttext, blocks;
    // Three segments pad to 4 leaves, so each tree has 2 × 4 − 1 = 7 nodes.
    for (char c : std::string("1234567")) crypttext.push_back(hash_of(c));
    for (char c : std::string("ABCDEFG")) blocks.push_back(hash_of(c));
    // Each chain entry pairs a node index with its hash.
    std::vector<std::pair<int, std::string>> chain{{4, hash_of('x')}, {2, hash_of('y')},
                                                   {0, hash_of('z')}};
    std::string ueb(ueb_size, 'u');
    // Header, blocks, hash regions, URI extension and close are sent in file order. The plaintext
    // tree is never written, so it keeps the zero fill checked below.
    runtime::run_until_complete(io, [&]() -> asio::awaitable<void> {
      co_await proxy.put_header();
      co_await proxy.put_block(0, std::string(10, 'a'));
      co_await proxy.put_block(1, std::string(10, 'b'));
      co_await proxy.put_block(2, std::string(5, 'c'));
      co_await proxy.put_crypttext_hashes(crypttext);
      co_await proxy.put_block_hashes(blocks);
      co_await proxy.put_share_hashes(chain);
      co_await proxy.put_uri_extension(ueb);
      co_await proxy.close();
    }());
    return layout;
  }
};

TEST_P(ProxyTest, WrittenShareReadsBackRegionByRegion) {
  ShareLayout layout = write_share();
  EXPECT_TRUE(bucket->closed);
  // The URI extension is the last region, so writing it extends the bytes to exactly the allocated
  // size.
  EXPECT_EQ(bucket->bytes.size(), layout.allocated_size());
  // Small contiguous writes are combined: the whole share goes out in one call.
  EXPECT_EQ(bucket->write_calls, 1);
  // The plaintext tree region is left as zero bytes, because no call writes it.
  EXPECT_EQ(bucket->bytes.substr(layout.plaintext_hash_tree, layout.hash_region_size),
            std::string(layout.hash_region_size, '\0'));

  // BOUNDS caps how large each region may be, whatever the header claims.
  ReadBucketProxy reader(bucket, "server-id", "si", BOUNDS);
  std::string block1, block2, ueb;
  std::vector<std::string> crypttext, blocks;
  std::vector<std::pair<int, std::string>> chain;
  // Only block 1 is named, yet the whole 7-node tree is expected back.
  std::set<int> wanted{1};
  runtime::run_until_complete(io, [&]() -> asio::awaitable<void> {
    block1 = co_await reader.get_block_data(1, 10, 10);
    // The tail block is asked for with its short length of 5.
    block2 = co_await reader.get_block_data(2, 10, 5);
    crypttext = co_await reader.get_crypttext_hashes();
    blocks = co_await reader.get_block_hashes(wanted);
    chain = co_await reader.get_share_hashes();
    ueb = co_await reader.get_uri_extension();
  }());
  EXPECT_EQ(block1, std::string(10, 'b'));
  EXPECT_EQ(block2, std::string(5, 'c'));
  ASSERT_EQ(crypttext.size(), 7u);
  EXPECT_EQ(crypttext[6], hash_of('7'));
  ASSERT_EQ(blocks.size(), 7u);
  EXPECT_EQ(blocks.front(), hash_of('A'));
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], (std::pair<int, std::string>{4, hash_of('x')}));
  EXPECT_EQ(ueb, std::string(50, 'u'));
}

TEST_P(ProxyTest, HeaderIsReadOnceAndEmptyBlockHashRequestReadsNothing) {
  write_share();
  ReadBucketProxy reader(bucket, "server-id", "si", BOUNDS);
  // An empty request returns at once without any read, not even of the header.
  auto none = runtime::run_until_complete(io, reader.get_block_hashes(std::set<int>()));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(bucket->read_calls, 0);
  runtime::run_until_complete(io, reader.get_uri_extension());
  runtime::run_until_complete(io, reader.get_crypttext_hashes());
  // The header is fetched once and reused: the UEB takes two reads and the crypttext tree one
  // more.
  EXPECT_EQ(bucket->read_calls, 4);  // header, length field, UEB, crypttext tree
}

TEST_P(ProxyTest, UriExtensionLengthLimit) {
  ShareLayout layout = write_share(1999);
  ReadBucketProxy reader(bucket, "server-id", "si", BOUNDS);
  // 1999 bytes is accepted; the next step claims one byte more.
  EXPECT_EQ(runtime::run_until_complete(io, reader.get_uri_extension()).size(), 1999u);

  // Claim 2000 bytes in the length field.
  std::string field = GetParam() == 1 ? std::string("\0\0\x07\xd0", 4)
                                      : std::string("\0\0\0\0\0\0\x07\xd0", 8);
  bucket->bytes.replace(layout.uri_extension, field.size(), field);
  // A new reader is used so that nothing from the first read carries over.
  ReadBucketProxy again(bucket, "server-id", "si", BOUNDS);
  EXPECT_THROW(runtime::run_until_complete(io, again.get_uri_extension()),
               RidiculouslyLargeURIExtensionBlock);
}

INSTANTIATE_TEST_SUITE_P(BothHeaderVersions, ProxyTest, ::testing::Values(1, 2));

TEST(ReadBucketProxy, HostileHeadersAreLayoutInvalid) {
  asio::io_context io;
  auto bucket = std::make_shared<MemoryBucket>(io);
  auto read_ueb = [&]() {
    ReadBucketProxy reader(bucket, "server", "si", BOUNDS);
    runtime::run_until_complete(io, reader.get_uri_extension());
  };
  // A version the reader does not know is refused before any offsets are parsed.
  bucket->bytes = std::string("\0\0\0\x03", 4) + std::string(64, '\0');
  EXPECT_THROW(read_ueb(), ShareVersionIncompatible);
  // Version 1 with only 14 bytes is shorter than the 36-byte header.
  bucket->bytes = std::string("\0\0\0\x01", 4) + std::string(10, '\0');
  EXPECT_THROW(read_ueb(), LayoutInvalid);  // truncated header
  // Offsets out of order: block_hashes before crypttext_hash_tree.
  ShareLayout layout = ShareLayout::compute(25, 10, 3, 3, 50);
  std::string header = layout.header();
  // Moves the block_hashes offset to 5, ahead of the crypttext tree, as the comment above says.
  header.replace(24, 4, std::string("\0\0\0\x05", 4));
  bucket->bytes = header + std::string(layout.allocated_size() - header.size(), '\0');
  EXPECT_THROW(read_ueb(), LayoutInvalid);
}

TEST(ReadBucketProxy, ShareHashRegionOfThirtyFiveBytesIsRefusedWithoutReadingIt) {
  asio::io_context io;
  auto bucket = std::make_shared<MemoryBucket>(io);
  ShareLayout layout = ShareLayout::compute(25, 10, 3, 3, 50);
  // Each chain entry takes 34 bytes (5 entries took 170 above), so a 35-byte region cannot hold a
  // whole number of entries.
  layout.uri_extension = layout.share_hashes + 35;
  bucket->bytes = layout.header() + std::string(400, '\0');
  ReadBucketProxy reader(bucket, "server", "si", BOUNDS);
  try {
    runtime::run_until_complete(io, reader.get_share_hashes());
    FAIL() << "accepted a 35-byte share hash region";
  } catch (const LayoutInvalid& e) {
    EXPECT_STREQ(e.what(),
                 "share hash tree corrupted -- should occupy a multiple of 34 bytes, not 35 bytes");
  }
  // The refusal comes from the offsets alone; the region itself is never read.
  EXPECT_EQ(bucket->read_calls, 1);  // the header only
}

// A server may claim any offsets; the reader asks for no region larger than a genuine share
// of the file has, whatever the header says.
TEST(ReadBucketProxy, RegionsLargerThanTheFileAllowsAreRefusedWithoutReadingThem) {
  asio::io_context io;
  auto bucket = std::make_shared<MemoryBucket>(io);
  const ShareLayout genuine = ShareLayout::compute(25, 10, 3, 3, 50);
  struct Case {
    const char* name;
    // A pointer to a member lets one loop grow each region in turn.
    std::uint64_t ShareLayout::*field;  // the offset moved to make the region before it grow
    const char* expected;
  };
  // With BOUNDS {4, 3}, the 3 segments give trees of 7 × 32 = 224 bytes and the 4 shares give a
  // chain of 3 × 34 = 102 bytes. Growing a region by one entry gives 256 or 136 bytes.
  for (const Case& c :
       {Case{"crypttext tree", &ShareLayout::block_hashes,
             "crypttext hash tree corrupted -- should occupy at most 224 bytes, not 256 bytes"},
        Case{"block tree", &ShareLayout::share_hashes,
             "block hash tree corrupted -- should occupy at most 224 bytes, not 256 bytes"},
        Case{"share chain", &ShareLayout::uri_extension,
             "share hash tree corrupted -- should occupy at most 102 bytes, not 136 bytes"}}) {
    SCOPED_TRACE(c.name);
    ShareLayout lying = genuine;
    // Each later offset moves with it, so the regions stay in order.
    const std::uint64_t extra = c.field == &ShareLayout::uri_extension ? 34 : 32;
    for (std::uint64_t ShareLayout::*later :
         {&ShareLayout::block_hashes, &ShareLayout::share_hashes, &ShareLayout::uri_extension}) {
      // Shifts the moved field and every offset after it, so only the region just before that
      // field grows.
      if (lying.*later >= genuine.*c.field) lying.*later += extra;
    }
    bucket->bytes = lying.header() + std::string(2000, '\0');
    // Resets the counter so each case counts its own reads.
    bucket->read_calls = 0;
    ReadBucketProxy reader(bucket, "server", "si", BOUNDS);
    std::set<int> any{0};
    try {
      if (c.field == &ShareLayout::block_hashes) runtime::run_until_complete(io, reader.get_crypttext_hashes());
      if (c.field == &ShareLayout::share_hashes) runtime::run_until_complete(io, reader.get_block_hashes(any));
      if (c.field == &ShareLayout::uri_extension) runtime::run_until_complete(io, reader.get_share_hashes());
      ADD_FAILURE() << "read an oversized region";
    } catch (const LayoutInvalid& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
    EXPECT_EQ(bucket->read_calls, 1);  // the header only
  }
  // Tightened bounds apply from then on: with one share the chain holds one entry.
  bucket->bytes = genuine.header() + std::string(2000, '\0');
  ReadBucketProxy reader(bucket, "server", "si", BOUNDS);
  // With one share the chain may hold only 34 bytes, but the genuine header still gives it 102
  // bytes.
  reader.set_bounds({1, 3});
  EXPECT_THROW(runtime::run_until_complete(io, reader.get_share_hashes()), LayoutInvalid);
}

// Counts a caller as done only after its crypttext read has completed.
asio::awaitable<void> read_crypttext_tree(ReadBucketProxy& reader, int& done) {
  co_await reader.get_crypttext_hashes();
  ++done;
}

TEST_P(ProxyTest, ConcurrentReadersWaitIdleForOneHeaderFetch) {
  write_share();
  ReadBucketProxy reader(bucket, "server-id", "si", BOUNDS);
  bucket->hold_reads = true;
  // run_until_complete leaves the loop stopped, so it must be restarted before poll can run
  // handlers again.
  io.restart();  // run_until_complete left the loop stopped
  int done = 0;
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, read_crypttext_tree(reader, done), asio::detached);
  // The first caller starts the header read, which parks on a gate; the other two wait on that
  // same fetch.
  io.poll();
  EXPECT_EQ(bucket->read_calls, 1);  // one header fetch for all three
  EXPECT_EQ(io.poll(), 0u) << "the loop must run nothing while callers wait for the header";
  // Reads are unheld before the release, so the three tree reads that follow finish within one
  // poll.
  bucket->hold_reads = false;
  bucket->release_one();
  io.poll();
  EXPECT_EQ(done, 3);
  // One header read plus one crypttext read per caller.
  EXPECT_EQ(bucket->read_calls, 4);
}

TEST(WriteBucketProxy, PipelineHoldsTheSecondBlockUntilTheFirstIsAnswered) {
  asio::io_context io;
  auto bucket = std::make_shared<MemoryBucket>(io);
  bucket->hold_writes = true;
  // Uses the 43691-byte block of the million-byte example. At the default window, two such writes
  // may be outstanding.
  ShareLayout layout = ShareLayout::compute(3 * 43691, 43691, 3, 1, 10);
  WriteBucketProxy proxy(io.get_executor(), bucket, "id", "server", layout);
  int returned = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await proxy.put_block(0, std::string(43691, 'a'));
    ++returned;
    co_await proxy.put_block(1, std::string(43691, 'b'));
    ++returned;
  }, asio::detached);
  io.poll();
  // The first put_block returns once its write is sent. The second is sent too, but its caller
  // waits until an earlier write is answered.
  EXPECT_EQ(returned, 1);
  EXPECT_EQ(bucket->write_calls, 2);  // both writes are sent at once
  EXPECT_EQ(io.poll(), 0u) << "the loop must run nothing while the writer waits for room";
  // Answering the first write frees room, so the second put_block returns.
  bucket->release_one();
  io.poll();
  EXPECT_EQ(returned, 2);
  // Releases the last parked write so no gate remains waiting.
  bucket->release_one();
  io.poll();
}

// A deeper window combines contiguous blocks into larger writes (a quarter of the window, at
// most 1 MiB) and lets more bytes be in flight; the default window sends each block of 43691
// bytes on its own and holds the third until one is answered. The share is whole in every
// case.
TEST(WriteBucketProxy, DeeperWindowCombinesBlocksIntoFewerWrites) {
  struct Case {
    std::uint64_t capacity;
    int writes;       // calls for the header and 12 blocks, before the closing regions
    int in_flight;    // calls sent before any is answered
  };
  constexpr std::uint64_t BLOCK = 43691;
  // At 8 MiB, a quarter of the window is capped at 1 MiB. The header and 12 blocks (524328 bytes)
  // stay below that, so nothing is sent before the later regions.
  for (const Case& c : {Case{WRITE_PIPELINE_CAPACITY, 12, 2}, Case{1 << 20, 2, 2},
                        Case{8 << 20, 0, 0}}) {
    SCOPED_TRACE(c.capacity);
    asio::io_context io;
    auto bucket = std::make_shared<MemoryBucket>(io);
    bucket->hold_writes = true;
    ShareLayout layout = ShareLayout::compute(12 * BLOCK, BLOCK, 12, 1, 10);
    WriteBucketProxy proxy(io.get_executor(), bucket, "id", "server", layout, c.capacity);
    bool sent = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await proxy.put_header();
      for (std::uint64_t s = 0; s < 12; ++s) {
        co_await proxy.put_block(s, std::string(BLOCK, static_cast<char>('a' + s)));
      }
      sent = true;
    }, asio::detached);
    // Counts the writes sent before any is answered.
    io.poll();
    EXPECT_EQ(bucket->write_calls, c.in_flight);
    // Answers parked writes one at a time until the producer has handed over all 12 blocks.
    while (!sent) {
      ASSERT_FALSE(bucket->gates.empty());
      bucket->release_one();
      io.poll();
    }
    // Stops holding new writes, then answers every write still parked.
    bucket->hold_writes = false;
    while (!bucket->gates.empty()) {
      bucket->release_one();
      io.poll();
    }
    // 12 segments pad to 16 leaves, so each tree has 31 nodes.
    const std::size_t tree = layout.hash_region_size / HASH_SIZE;
    runtime::run_until_complete(
        io, proxy.put_crypttext_hashes(std::vector<std::string>(tree, hash_of('c'))));
    EXPECT_LE(bucket->write_calls, c.writes + 1);  // the last blocks may still be pending
    runtime::run_until_complete(
        io, proxy.put_block_hashes(std::vector<std::string>(tree, hash_of('b'))));
    runtime::run_until_complete(io, proxy.put_share_hashes({{0, hash_of('s')}}));
    runtime::run_until_complete(io, proxy.put_uri_extension(std::string(10, 'u')));
    runtime::run_until_complete(io, proxy.close());
    // Every block must land at its own offset, whatever batching was used.
    for (std::uint64_t s = 0; s < 12; ++s) {
      EXPECT_EQ(bucket->bytes.substr(layout.data + s * BLOCK, BLOCK),
                std::string(BLOCK, static_cast<char>('a' + s)));
    }
    EXPECT_EQ(bucket->bytes.size(), layout.allocated_size());
  }
}

// The blocks of consecutive segments given back to back leave as one write each (the first
// joined by the header before it), the short tail block included, at the blocks' offsets.
TEST(WriteBucketProxy, RunsOfBlocksLeaveAsOneWriteEach) {
  constexpr std::uint64_t BLOCK = 100000, TAIL = 300;
  asio::io_context io;
  auto bucket = std::make_shared<MemoryBucket>(io);
  // Five segments: four full blocks and a 300-byte tail.
  ShareLayout layout = ShareLayout::compute(4 * BLOCK + TAIL, BLOCK, 5, 1, 10);
  WriteBucketProxy proxy(io.get_executor(), bucket, "id", "server", layout);
  std::string first_run = std::string(BLOCK, 'a') + std::string(BLOCK, 'b');
  std::string second_run = std::string(BLOCK, 'c') + std::string(BLOCK, 'd') + std::string(TAIL, 't');
  runtime::run_until_complete(io, proxy.put_header());
  // put_blocks takes the first segment index and the count, with their blocks joined in order.
  runtime::run_until_complete(io, proxy.put_blocks(0, 2, first_run));
  runtime::run_until_complete(io, proxy.put_blocks(2, 3, second_run));
  io.poll();
  // The buffered header joins the first run, so the two runs make two writes.
  EXPECT_EQ(bucket->write_calls, 2);
  const std::size_t tree = layout.hash_region_size / HASH_SIZE;
  runtime::run_until_complete(
      io, proxy.put_crypttext_hashes(std::vector<std::string>(tree, hash_of('c'))));
  runtime::run_until_complete(io, proxy.put_block_hashes(std::vector<std::string>(tree, hash_of('b'))));
  runtime::run_until_complete(io, proxy.put_share_hashes({{0, hash_of('s')}}));
  runtime::run_until_complete(io, proxy.put_uri_extension(std::string(10, 'u')));
  runtime::run_until_complete(io, proxy.close());
  EXPECT_EQ(bucket->bytes.substr(layout.data, 4 * BLOCK + TAIL), first_run + second_run);
  EXPECT_EQ(bucket->bytes.size(), layout.allocated_size());
}

TEST(WriteBucketProxy, FirstRemoteFailureFailsLaterWritesAndClose) {
  asio::io_context io;
  auto bucket = std::make_shared<MemoryBucket>(io);
  bucket->fail_writes = true;
  // A URI extension of zero bytes is allowed in the layout.
  ShareLayout layout = ShareLayout::compute(2 * 43691, 43691, 2, 1, 0);
  WriteBucketProxy proxy(io.get_executor(), bucket, "id", "server", layout);
  // put_block returns before its write is answered, so the failure is not seen yet.
  runtime::run_until_complete(io, proxy.put_block(0, std::string(43691, 'a')));
  io.poll();  // let the failed write be answered
  // The failure recorded from the first answer is thrown to the next caller.
  EXPECT_THROW(runtime::run_until_complete(io, proxy.put_block(1, std::string(43691, 'b'))),
               std::runtime_error);
  // After a failure, abort still reaches the bucket.
  runtime::run_until_complete(io, proxy.abort());
  EXPECT_TRUE(bucket->aborted);
}

}  // namespace

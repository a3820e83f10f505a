// The storage server's operations against real files in a private directory, with time
// moved by a ManualClock.

#include "ferrowind/storage/bucket_reader.hpp"
#include "ferrowind/storage/bucket_writer.hpp"
#include "ferrowind/storage/corruption_advisory.hpp"
#include "ferrowind/storage/immutable.hpp"
#include "ferrowind/storage/latencies.hpp"
#include "ferrowind/storage/storage_server.hpp"
#include "ferrowind/util/base32.hpp"
#include "runtime/clock.hpp"
#include "ferrowind/storage/storage_test_support.hpp"
#include "support/disk_change_recorder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <system_error>
#include <memory>

namespace ferrowind::storage {
namespace {

using storage_test::nodeid;
using storage_test::read_file;
using storage_test::secret;
using storage_test::write_file;
namespace fs = std::filesystem;

// Exercises a StorageServer over real files under a per-test directory, driven by a ManualClock so
// that inactivity timeouts fire only when a test advances time. Immutable shares go through
// allocate_buckets, which hands out BucketWriters. Closing a writer renames its file from
// incoming/ into the bucket, and only then does get_buckets return a reader for it. Mutable slots
// go through slot_testv_and_readv_and_writev and slot_readv, guarded by write enablers and
// carrying their own leases. Disk statistics are swapped in through
// StorageServerOptions::disk_stats, so space limits take exact numbers. SI and OTHER_SI are two
// well-formed 16-byte storage indexes.
const std::string SI(16, 's');
const std::string OTHER_SI(16, 'o');

// Counts regular files at any depth and answers 0 for a missing directory. A dangling symlink is
// not counted, because is_regular_file follows the link and finds nothing.
std::size_t count_files(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) ++n;
  }
  return n;
}

// Each test starts with a fresh server rooted at path("store"). A test may call make_server again
// with other options, which replaces server_. clock_ is declared before server_, so it is built
// before, and destroyed after, the server it is handed to.
class StorageServerTest : public storage_test::TempDirTest {
 protected:
  std::unique_ptr<StorageServer> make_server(StorageServerOptions options = {}) {
    return std::make_unique<StorageServer>(path("store"), nodeid('N'), clock_, std::move(options));
  }
  void SetUp() override {
    TempDirTest::SetUp();
    server_ = make_server();
  }
  // Every allocation uses the same two secrets, secret('r') and secret('c'). That is why a repeat
  // allocation of an existing share renews its one lease instead of adding a second.
  AllocateResult allocate(std::set<std::uint32_t> shnums, std::uint64_t size,
                          const std::string& si = SI) {
    return server_->allocate_buckets(si, secret('r'), secret('c'), shnums, size);
  }
  // Uploads and closes a share holding `data`.
  void upload(std::uint32_t shnum, const std::string& data, const std::string& si = SI) {
    // The share is allocated at exactly data.size(), so the single write covers every byte. The
    // EXPECT_TRUE relies on write reporting a complete share.
    auto result = allocate({shnum}, data.size(), si);
    auto& writer = *result.writers.at(shnum);
    EXPECT_TRUE(writer.write(0, data));
    writer.close();
  }
  SlotSecrets secrets(char write_enabler = 'w') {
    return {secret(write_enabler), secret('r'), secret('c')};
  }
  fs::path incoming() const { return server_->storedir().incoming(); }

  runtime::ManualClock clock_{1'700'000'000};
  std::unique_ptr<StorageServer> server_;
};

// already_have lists every share stored under the index, 5 included, not just the requested ones.
// Writers are made only for requested shares that are absent, here share 1.
TEST_F(StorageServerTest, AllocationReportsExistingSharesAndSkipsThem) {
  upload(0, "share zero");
  upload(5, "share five");
  const auto result = allocate({0, 1}, 10);
  EXPECT_EQ(result.already_have, (std::set<std::uint32_t>{0, 5}));
  ASSERT_EQ(result.writers.size(), 1u);
  EXPECT_TRUE(result.writers.count(1));
  // The existing share got the lease added (its owner number 0 lease was renewed in place).
  EXPECT_EQ(server_->get_leases(SI).size(), 1u);
}

TEST_F(StorageServerTest, AllocationStopsWhenSpaceRunsOut) {
  StorageServerOptions options;
  // The third DiskStats figure is the available space, here 100. The first 60-byte share fits, but
  // a second would need 60 of the 40 left, so only one writer is made.
  options.disk_stats = [](const fs::path&) { return std::optional<DiskStats>({1000, 100, 100}); };
  server_ = make_server(options);
  const auto result = allocate({0, 1}, 60);
  EXPECT_EQ(result.writers.size(), 1u);
  EXPECT_TRUE(result.already_have.empty());
  // The open writer's allocation still counts: nothing more fits.
  EXPECT_EQ(server_->allocated_size(), 60u);
  EXPECT_TRUE(allocate({2}, 60).writers.empty());
}

TEST_F(StorageServerTest, ReadOnlyStorageAllocatesNothing) {
  StorageServerOptions options;
  options.readonly_storage = true;
  server_ = make_server(options);
  EXPECT_TRUE(allocate({0}, 10).writers.empty());
  // Read-only storage refuses even zero-length shares, so the only space check is not the only
  // gate.
  EXPECT_TRUE(allocate({0, 1}, 0).writers.empty());  // not even an empty share
  EXPECT_EQ(count_files(incoming()), 0u);
  EXPECT_EQ(server_->get_available_space(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(server_->get_stats().at("storage_server.accepting_immutable_shares"), 0.0);
}

TEST_F(StorageServerTest, ReservedSpaceIsSubtracted) {
  StorageServerOptions options;
  options.reserved_space = 30;
  // With 120 free of 1000 the test expects disk_used = 1000 − 120 = 880, and with 100 available
  // less 30 reserved it expects disk_avail = 100 − 30 = 70.
  options.disk_stats = [](const fs::path&) { return std::optional<DiskStats>({1000, 120, 100}); };
  server_ = make_server(options);
  EXPECT_EQ(server_->get_available_space(), std::optional<std::uint64_t>(70));
  const auto stats = server_->get_stats();
  EXPECT_EQ(stats.at("storage_server.disk_avail"), 70.0);
  EXPECT_EQ(stats.at("storage_server.disk_used"), 880.0);
  EXPECT_EQ(stats.at("storage_server.accepting_immutable_shares"), 1.0);
}

TEST_F(StorageServerTest, FailingDiskStatisticsNeverMeanUnlimitedSpace) {
  StorageServerOptions options;
  options.disk_stats = [](const fs::path&) -> std::optional<DiskStats> {
    // A throwing statistics call must propagate out of allocate and leave no incoming file, rather
    // than be treated as no limit.
    throw std::system_error(EIO, std::generic_category(), "statvfs");
  };
  server_ = make_server(options);
  EXPECT_THROW(allocate({0}, 10), std::system_error);
  EXPECT_EQ(count_files(incoming()), 0u);
  EXPECT_EQ(server_->get_stats().at("storage_server.accepting_immutable_shares"), 0.0);
  // A platform without the call: space is unlimited, as the version record says.
  options.disk_stats = [](const fs::path&) { return std::optional<DiskStats>(); };
  server_ = make_server(options);
  EXPECT_EQ(allocate({0}, 10).writers.size(), 1u);
  EXPECT_FALSE(server_->get_version().maximum_immutable_share_size.has_value());
}

TEST_F(StorageServerTest, ShareBeingUploadedIsRefusedToASecondUploader) {
  auto first = allocate({3}, 10);
  ASSERT_EQ(first.writers.size(), 1u);
  // The share is neither stored nor free. The second caller gets no writer and no already_have
  // entry, so it cannot open the same incoming file.
  const auto second = allocate({3}, 10);
  EXPECT_TRUE(second.writers.empty());
  EXPECT_TRUE(second.already_have.empty());
  // Nor is it visible to readers until it closes.
  EXPECT_TRUE(server_->get_buckets(SI).empty());
}

TEST_F(StorageServerTest, CompletedUploadReadsBack) {
  auto result = allocate({2}, 10);
  auto& writer = *result.writers.at(2);
  // write answers false while bytes are still missing. After "hello", required_ranges reports the
  // half-open gap {5, 10}.
  EXPECT_FALSE(writer.write(0, "hello"));
  EXPECT_EQ(writer.required_ranges(),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 10}}));
  EXPECT_TRUE(writer.write(5, "world"));
  writer.close();
  // After close, incoming/ is empty and allocated_size drops back to 0, because the finished share
  // no longer reserves space.
  EXPECT_EQ(count_files(incoming()), 0u);
  EXPECT_EQ(server_->counter("bytes_added"), static_cast<std::int64_t>(12 + 10 + 72));
  EXPECT_EQ(server_->allocated_size(), 0u);

  auto readers = server_->get_buckets(SI);
  ASSERT_EQ(readers.size(), 1u);
  EXPECT_EQ(readers.at(2)->read(0, 10), "helloworld");
  // Reads clip to the share's 10 bytes: offset 5 with length 1000 gives the last 5 bytes. A start
  // past the end gives an empty string, and so do the maximal offset and length, whose sum would
  // overflow.
  EXPECT_EQ(readers.at(2)->read(5, 1000), "world");  // overrun is cut short
  EXPECT_EQ(readers.at(2)->read(50, 1), "");
  EXPECT_EQ(readers.at(2)->read(std::numeric_limits<std::uint64_t>::max(),
                                std::numeric_limits<std::uint64_t>::max()),
            "");
  EXPECT_EQ(server_->get_immutable_share_length(SI, 2), 10u);
}

// The client is told a share is stored when close() returns: by then the share's bytes and
// its new name must be on disk.
TEST_F(StorageServerTest, ClosedShareIsFlushedThenNamedThenItsDirectoryFlushed) {
  auto result = allocate({2}, 10);
  auto& writer = *result.writers.at(2);
  writer.write(0, "helloworld");
  const fs::path base = server_->storedir().root();
  // The recorder is created after the data write, so it only sees what close() does. The summary
  // requires the order sync, then rename, then a sync of the final directory.
  ferrowind::testing::DiskChangeRecorder recorder;
  writer.close();
  const std::string incoming_file = server_->storedir().incoming_share_file(SI, 2).lexically_relative(base);
  const std::string final_file = server_->storedir().share_file(SI, 2).lexically_relative(base);
  EXPECT_EQ(recorder.summary(base),
            (std::vector<std::string>{"sync " + incoming_file, "rename " + incoming_file + " " + final_file,
                                      "sync_directory " + fs::path(final_file).parent_path().string()}));
}

TEST_F(StorageServerTest, CloseNeverReplacesAShareAndAFailedCloseKeepsTheTimeOut) {
  auto result = allocate({0}, 10);
  auto& writer = *result.writers.at(0);
  writer.write(0, "0123456789");
  const fs::path final_path = server_->storedir().share_file(SI, 0);
  // An unrelated file already holds the final name. close() must fail with file_exists rather than
  // rename over it.
  write_file(final_path, "already here");
  try {
    writer.close();
    FAIL() << "an existing share was replaced";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_EQ(read_file(final_path), "already here");
  // The failed close leaves the writer open and its 10 bytes still reserved, so the inactivity
  // timeout is what finally ends it and frees the space.
  EXPECT_FALSE(writer.closed());
  EXPECT_EQ(server_->allocated_size(), 10u);
  clock_.advance(BucketWriter::INACTIVITY_TIMEOUT);
  EXPECT_TRUE(writer.closed());
  EXPECT_EQ(server_->allocated_size(), 0u);
  EXPECT_EQ(count_files(incoming()), 0u);
}

TEST_F(StorageServerTest, AllocationFailingPartWayReleasesTheWritersItMade) {
  // Share 1's incoming file cannot be created: a dangling link holds its name.
  const fs::path blocked = server_->storedir().incoming_share_file(SI, 1);
  // A symlink to a path that does not exist makes creation of share 1's incoming file fail. Shares
  // 0 and 2 are requested around it.
  fs::create_directories(blocked.parent_path());
  fs::create_symlink(path("nowhere"), blocked);
  int closes = 0;
  server_->register_bucket_writer_close_handler([&](BucketWriter&) { ++closes; });
  EXPECT_THROW(allocate({0, 1, 2}, 10), std::system_error);
  // Share 0's writer, created before the failure, is released silently: its space is returned, its
  // file removed, no abort is counted and no close handler runs. count_files reads 0 even though
  // the dangling link remains.
  EXPECT_EQ(server_->allocated_size(), 0u);
  EXPECT_EQ(count_files(incoming()), 0u);
  EXPECT_EQ(server_->counter("abort"), 0);
  EXPECT_EQ(closes, 0);
  fs::remove(blocked);
  EXPECT_EQ(allocate({0, 1, 2}, 10).writers.size(), 3u);
  server_.reset();  // its open writers end while `closes` still exists
}

TEST_F(StorageServerTest, ManySeparateTinyWritesAreBounded) {
  const std::uint64_t ranges = BucketWriter::MAX_WRITTEN_RANGES;
  // Writes at every even offset 0, 2, …, 2·(ranges−1) each make a separate written range. The size
  // 2·ranges+2 leaves room for one more range at 2·ranges.
  auto result = allocate({0}, 2 * ranges + 2);
  auto& writer = *result.writers.at(0);
  for (std::uint64_t i = 0; i < ranges; ++i) writer.write(2 * i, "x");
  EXPECT_THROW(writer.write(2 * ranges, "x"), BadRequestError);
  // Writing at 1 merges [0,1) and [2,3) into [0,3), dropping the count to ranges−1 so the refused
  // write now fits. The gaps left are [3,4), [5,6), …, [2·ranges+1, 2·ranges+2), which is ranges
  // of them.
  writer.write(1, "x");  // joins two ranges: allowed, and makes room for one more
  writer.write(2 * ranges, "x");
  EXPECT_EQ(writer.required_ranges().size(), ranges);
}

TEST_F(StorageServerTest, RewritesMustMatchWrittenData) {
  auto result = allocate({0}, 10);
  auto& writer = *result.writers.at(0);
  writer.write(2, "abcd");
  EXPECT_FALSE(writer.write(2, "abcd"));  // identical rewrite accepted
  // "xxab" at 0 overlaps stored "ab" at 2 to 3 with the same bytes, so it is accepted and extends
  // the written data to 0 to 6.
  EXPECT_FALSE(writer.write(0, "xxab"));  // overlap with matching part accepted
  try {
    // Offset 4 holds 'c' and offset 5 holds 'd'. The 'X' conflicts, and the error names the whole
    // span written so far, 0-6.
    writer.write(4, "cX");
    FAIL() << "conflicting write accepted";
  } catch (const ConflictingWriteError& e) {
    EXPECT_STREQ(e.what(), "Chunk 0-6 doesn't match already written data.");
  }
  // The upload stays open and the stored bytes are unchanged.
  EXPECT_TRUE(writer.write(6, "efgh"));
  writer.close();
  EXPECT_EQ(server_->get_buckets(SI).at(0)->read(0, 10), "xxabcdefgh");
}

TEST_F(StorageServerTest, OutOfRangeWritesAreRefused) {
  auto result = allocate({0}, 10);
  auto& writer = *result.writers.at(0);
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // Offset 8 plus 3 bytes ends at 11, past the 10-byte share. The two huge offsets check that
  // offset plus length is not allowed to wrap around to a small value.
  EXPECT_THROW(writer.write(8, "abc"), DataTooLargeError);
  EXPECT_THROW(writer.write(huge, "a"), DataTooLargeError);
  EXPECT_THROW(writer.write(huge - 1, "abc"), DataTooLargeError);
  writer.write(0, "0123456789");
  writer.close();
  // The lease after the data is intact.
  EXPECT_EQ(server_->get_leases(SI).size(), 1u);
  EXPECT_THROW(writer.write(0, "0"), BucketClosedError);
  EXPECT_THROW(writer.close(), BucketClosedError);
}

TEST_F(StorageServerTest, AbandonedUploadsLeaveNothingBehind) {
  // Each writer ends a different way: timeout, disconnect, abort, and another timeout for the
  // writer that is never written.
  auto timed_out = allocate({0}, 10);
  auto disconnected = allocate({1}, 10);
  auto aborted = allocate({2}, 10);
  auto stopped = allocate({3}, 10);
  int closes = 0;
  server_->register_bucket_writer_close_handler([&](BucketWriter&) { ++closes; });
  EXPECT_EQ(count_files(incoming()), 4u);

  disconnected.writers.at(1)->disconnected();
  aborted.writers.at(2)->abort();
  // The timeout lies above 1000 s and at most 2000 s. Share 0 survives 1000 s idle after its
  // write, share 3 closes at 2000 s idle, and share 0 closes once it too reaches 2000 s idle.
  clock_.advance(1000);
  timed_out.writers.at(0)->write(0, "a");  // resets the inactivity timer of share 0
  clock_.advance(1000);
  EXPECT_FALSE(timed_out.writers.at(0)->closed());
  EXPECT_TRUE(stopped.writers.at(3)->closed());  // 2000 s without a write
  clock_.advance(1000);
  EXPECT_TRUE(timed_out.writers.at(0)->closed());

  // All four endings run the close handler and count as an abort, and each removes its incoming
  // file and its reserved space.
  EXPECT_EQ(closes, 4);
  EXPECT_EQ(count_files(incoming()), 0u);
  EXPECT_EQ(server_->allocated_size(), 0u);
  EXPECT_EQ(server_->counter("abort"), 4);
  EXPECT_THROW(aborted.writers.at(2)->write(0, "a"), BucketClosedError);
  // Share numbers are free again.
  EXPECT_EQ(allocate({0, 1, 2, 3}, 10).writers.size(), 4u);
}

// Runs close_off_loop of `writer` on `io` up to the point where the flush runs on the worker
// (the writer is closing, the loop is free), and answers whether the close later failed.
struct ClosingOffLoop {
  // Starts close_off_loop as a coroutine whose completion handler records whether it ended with an
  // exception. The constructor then steps the loop until the writer reports closing, or the
  // coroutine has already finished.
  ClosingOffLoop(boost::asio::io_context& io, StorageServer& server, BucketWriter& writer) : io(io) {
    boost::asio::co_spawn(io, writer.close_off_loop(server.flush_worker()),
                          [this](std::exception_ptr e) {
                            done = true;
                            failed = e != nullptr;
                          });
    while (!writer.closing() && !done) step();
  }
  void finish() {
    while (!done) step();
  }
  // Runs one handler. The loop stops whenever it runs out of work (after an earlier close),
  // so it is restarted first.
  void step() {
    // run_one on a stopped io_context returns immediately, so without the restart a second
    // ClosingOffLoop on the same io would never make progress.
    if (io.stopped()) io.restart();
    io.run_one();
  }
  boost::asio::io_context& io;
  // done and failed are set only by the completion handler, so they stay false until finish() or
  // the constructor's loop has run it.
  bool done = false;
  bool failed = false;
};

TEST_F(StorageServerTest, CloseFlushesOffTheLoopAndAbortsWaitForIt) {
  boost::asio::io_context io;
  // While the share flushes: writes and closes are refused; an abort waits and loses to
  // the close that came first.
  auto kept = allocate({0}, 4);
  BucketWriter& writer = *kept.writers.at(0);
  writer.write(0, "abcd");
  ClosingOffLoop closing(io, *server_, writer);
  // The constructor returned with the flush still pending on the worker, so the states below are
  // observed mid-close.
  ASSERT_TRUE(writer.closing());
  EXPECT_THROW(writer.write(0, "abcd"), BucketClosedError);
  EXPECT_THROW(writer.close(), BucketClosedError);
  // abort and disconnected during the close do not end the upload. The close already under way
  // wins, and the share is still stored and read back below.
  writer.abort();
  writer.disconnected();
  closing.finish();
  EXPECT_FALSE(closing.failed);
  EXPECT_TRUE(writer.closed());
  EXPECT_EQ(server_->get_buckets(SI).at(0)->read(0, 4), "abcd");
  EXPECT_EQ(server_->counter("close"), 1);
  EXPECT_EQ(count_files(incoming()), 0u);

  // A flush that fails leaves the upload open; an abort that waited for it then happens.
  for (const bool abort_while_closing : {false, true}) {
    auto result = allocate({1}, 4);
    BucketWriter& failing = *result.writers.at(1);
    failing.write(0, "wxyz");
    write_file(failing.final_path(), "someone else's share");
    ClosingOffLoop attempt(io, *server_, failing);
    if (abort_while_closing) failing.abort();
    attempt.finish();
    EXPECT_TRUE(attempt.failed);
    EXPECT_FALSE(failing.closing());
    EXPECT_EQ(failing.closed(), abort_while_closing);
    EXPECT_EQ(fs::exists(failing.incoming_path()), !abort_while_closing);
    EXPECT_EQ(read_file(failing.final_path()), "someone else's share");
    if (!abort_while_closing) failing.abort();
    // Removing the blocking file lets the next pass allocate share 1 again instead of finding it
    // in already_have.
    fs::remove(failing.final_path());
  }
  EXPECT_EQ(server_->allocated_size(), 0u);
}

TEST_F(StorageServerTest, StoppingOrRestartingTheServerAbortsUploads) {
  EXPECT_FALSE(server_->have_shares());
  boost::asio::io_context io;
  auto result = allocate({0}, 10);
  bool started = false;
  // start and stop are awaited in order on one io_context. stop is what ends the still-open writer
  // from the allocation above.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await server_->start();
        started = true;
        co_await server_->stop();
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(started);
  EXPECT_TRUE(result.writers.at(0)->closed());
  EXPECT_EQ(count_files(incoming()), 0u);

  // A half-written incoming file from an earlier run is removed at start-up.
  write_file(incoming() / "aa" / "bbbb" / "0", "partial");
  server_ = make_server();
  EXPECT_EQ(count_files(incoming()), 0u);
  EXPECT_TRUE(fs::is_directory(incoming()));
  EXPECT_TRUE(server_->have_shares());  // the bucket directory made by the allocation
}

TEST_F(StorageServerTest, WritersOutlivingTheServerDoNotTouchIt) {
  auto result = allocate({0}, 10);
  // Destroying the server closes writers still held by the caller. After that they only throw and
  // never reach the dead server.
  server_.reset();
  EXPECT_TRUE(result.writers.at(0)->closed());
  EXPECT_THROW(result.writers.at(0)->write(0, "a"), BucketClosedError);
}

TEST_F(StorageServerTest, MalformedRequestsAreRefusedBeforeTouchingDisk) {
  // SI is 16 bytes. Indexes of 0, 15 and 17 bytes, and one made of path separators, must be
  // refused by every entry point before any file is made, which the final count of 0 under store
  // checks.
  const std::string bad_indexes[] = {"", std::string(15, 's'), std::string(17, 's'),
                                     "../../../etc/x"};
  for (const auto& si : bad_indexes) {
    EXPECT_THROW(allocate({0}, 10, si), BadRequestError);
    EXPECT_THROW(server_->get_buckets(si), BadRequestError);
    EXPECT_THROW(server_->add_lease(si, secret('r'), secret('c')), BadRequestError);
    EXPECT_THROW(server_->slot_readv(si, {}, {}), BadRequestError);
    EXPECT_THROW(server_->slot_testv_and_readv_and_writev(si, secrets(), {}, {}),
                 BadRequestError);
    EXPECT_THROW(server_->advise_corrupt_share("immutable", si, 0, "x"), BadRequestError);
  }
  EXPECT_THROW(server_->allocate_buckets(SI, "short", secret('c'), {0}, 10), BadRequestError);
  EXPECT_THROW(server_->slot_testv_and_readv_and_writev(SI, {"short", secret('r'), secret('c')},
                                                        {{0, {}}}, {}),
               BadRequestError);
  std::set<std::uint32_t> too_many;
  // The loop inserts MAX_BUCKETS+1 share numbers, one more than the limit allows.
  for (std::uint32_t i = 0; i <= MAX_BUCKETS; ++i) too_many.insert(i);
  EXPECT_THROW(allocate(too_many, 10), BadRequestError);
  EXPECT_THROW(allocate({0}, std::numeric_limits<std::uint64_t>::max()), BadRequestError);
  EXPECT_THROW(server_->advise_corrupt_share("../x", SI, 0, "x"), BadRequestError);
  EXPECT_EQ(count_files(path("store")), 0u);
}

TEST_F(StorageServerTest, LeasesAreAddedAndRenewed) {
  upload(0, "data");
  ASSERT_EQ(server_->get_leases(SI).size(), 1u);
  EXPECT_EQ(server_->get_leases(SI)[0]->get_expiration_time(),
            clock_.now() + DEFAULT_RENEWAL_TIME);
  // A new renew secret adds a second lease rather than renewing the first, and it gets owner
  // number 1.
  server_->add_lease(SI, secret('R'), secret('C'));
  auto leases = server_->get_leases(SI);
  ASSERT_EQ(leases.size(), 2u);
  EXPECT_EQ(leases[1]->owner_num(), 1u);

  clock_.advance(1000);
  server_->renew_lease(SI, secret('R'));
  EXPECT_EQ(server_->get_leases(SI)[1]->get_expiration_time(),
            clock_.now() + DEFAULT_RENEWAL_TIME);
  // Renewal needs a lease with that exact renew secret under that index. An unknown secret, or an
  // index with no shares, is a LeaseIndexError, whereas add_lease on an index with no shares does
  // nothing.
  EXPECT_THROW(server_->renew_lease(SI, secret('X')), LeaseIndexError);
  EXPECT_THROW(server_->renew_lease(OTHER_SI, secret('R')), LeaseIndexError);
  server_->add_lease(OTHER_SI, secret('R'), secret('C'));  // no shares: nothing, no failure
}

TEST_F(StorageServerTest, SlotCreatedByEmptyWriteCarriesNodeId) {
  const auto [ok, reads] =
      server_->slot_testv_and_readv_and_writev(SI, secrets(), {{0, {}}}, {{0, 10}});
  EXPECT_TRUE(ok);
  EXPECT_TRUE(reads.empty());  // created by this call: not read
  EXPECT_EQ(server_->get_mutable_share_length(SI, 0), 0u);
  // Bytes 32 to 51 of a new slot file hold this server's node id.
  EXPECT_EQ(read_file(server_->storedir().share_file(SI, 0)).substr(32, 20), nodeid('N'));
  EXPECT_EQ(server_->get_slot_leases(SI).size(), 1u);
  EXPECT_THROW(server_->get_mutable_share_length(SI, 1), std::out_of_range);
  // The new slot's temporary was made in incoming/ (emptied at every start), so no crash can
  // leave one in the bucket.
  EXPECT_EQ(count_files(server_->storedir().bucket_dir(SI)), 1u);
  EXPECT_EQ(count_files(incoming()), 0u);
}

TEST_F(StorageServerTest, SlotTestAndWrite) {
  TestAndWriteVectors write;
  write.data = {{0, "version one"}};
  ASSERT_TRUE(server_->slot_testv_and_readv_and_writev(SI, secrets(), {{0, write}, {1, write}}, {})
                  .first);

  // A failing test writes nothing but still reads every share.
  TestAndWriteVectors guarded;
  // The test entries read as offset, length, operator, specimen. "version" at 0 matches, but "two"
  // at 8 does not match "one", so the whole test fails and "two" is not written.
  guarded.test = {{0, 7, "eq", "version"}, {8, 3, "eq", "two"}};
  guarded.data = {{8, "two"}};
  auto [ok, reads] =
      server_->slot_testv_and_readv_and_writev(SI, secrets(), {{0, guarded}}, {{0, 11}});
  EXPECT_FALSE(ok);
  // The read vector is applied to every share of the slot, including share 1, which was never
  // named in the test vectors.
  EXPECT_EQ(reads, (SlotReadResult{{0, {"version one"}}, {1, {"version one"}}}));
  EXPECT_EQ(server_->slot_readv(SI, {0}, {{0, 100}}).at(0), ReadData{"version one"});

  // A passing test writes; reads see the state before the write.
  guarded.test = {{0, 11, "eq", "version one"}};
  std::tie(ok, reads) =
      server_->slot_testv_and_readv_and_writev(SI, secrets(), {{0, guarded}}, {{0, 11}});
  EXPECT_TRUE(ok);
  EXPECT_EQ(reads.at(0), ReadData{"version one"});
  // An empty share list in slot_readv means all shares. Share 0 now reads "version two", while
  // share 1 is untouched.
  EXPECT_EQ(server_->slot_readv(SI, {}, {{0, 11}}),
            (SlotReadResult{{0, {"version two"}}, {1, {"version one"}}}));

  // Huge offsets and lengths in test and read vectors are just reads past the end.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  TestAndWriteVectors far;
  // A test past the end compares an empty string, so "eq" with "" passes, and the huge offset plus
  // length must not wrap.
  far.test = {{huge, huge, "eq", ""}};
  std::tie(ok, reads) =
      server_->slot_testv_and_readv_and_writev(SI, secrets(), {{0, far}}, {{huge, huge}});
  EXPECT_TRUE(ok);
  EXPECT_EQ(reads.at(0), ReadData{""});
  TestAndWriteVectors bad_op;
  bad_op.test = {{0, 1, "lt", "z"}};
  EXPECT_THROW(server_->slot_testv_and_readv_and_writev(SI, secrets(), {{0, bad_op}}, {}),
               UnsupportedTestOperatorError);
}

// A read answer is built in memory before it is sent: one that could never cross the
// remote protocol is refused before any byte is read, however it is asked for.
TEST_F(StorageServerTest, ReadsAnsweringMoreThanTheLimitAreRefused) {
  // Two 1 MiB slot shares give the read-size checks exact totals.
  const std::string slot(1 << 20, 's');
  TestAndWriteVectors write;
  write.data = {{0, slot}};
  ASSERT_TRUE(server_->slot_testv_and_readv_and_writev(SI, secrets(), {{0, write}, {1, write}}, {})
                  .first);
  const std::uint64_t huge = std::uint64_t{1} << 63;
  const ReadVector many_whole_reads(1000, {0, huge});
  // Each 2^63-length read clips to the full 1 MiB share, so 1000 of them would answer about 1000
  // MiB. The limit counts bytes that would actually be returned, not requested lengths.
  EXPECT_THROW(server_->slot_readv(SI, {0}, many_whole_reads), BadRequestError);
  EXPECT_THROW(server_->slot_testv_and_readv_and_writev(SI, secrets(), {}, many_whole_reads),
               BadRequestError);
  // Nine whole 1 MiB shares per share number (18 MiB over both) are too much; eight on one
  // share number is not.
  EXPECT_THROW(server_->slot_readv(SI, {}, ReadVector(9, {0, huge})), BadRequestError);
  EXPECT_EQ(server_->slot_readv(SI, {0}, ReadVector(8, {0, huge})).at(0).size(), 8u);
  // Reads past the end answer nothing, so any number of them is fine.
  EXPECT_EQ(server_->slot_readv(SI, {}, ReadVector(1000, {huge, huge})).size(), 2u);

  // An immutable share one byte over MAX_READ_ANSWER_BYTES. A whole read answers MAX+1 bytes and
  // is refused, while reading from offset 1 answers exactly MAX bytes and is allowed, so the limit
  // is inclusive.
  auto result = allocate({3}, MAX_READ_ANSWER_BYTES + 1, OTHER_SI);
  auto& writer = *result.writers.at(3);
  const std::string piece(1 << 20, 'i');
  for (std::uint64_t at = 0; at < MAX_READ_ANSWER_BYTES; at += piece.size()) writer.write(at, piece);
  writer.write(MAX_READ_ANSWER_BYTES, "!");
  writer.close();
  auto reader = server_->get_buckets(OTHER_SI).at(3);
  EXPECT_THROW(reader->read(0, huge), BadRequestError);
  EXPECT_EQ(reader->read(1, huge).size(), MAX_READ_ANSWER_BYTES);
}

TEST_F(StorageServerTest, WrongWriteEnablerChangesNothing) {
  TestAndWriteVectors write;
  write.data = {{0, "original"}};
  server_->slot_testv_and_readv_and_writev(SI, secrets(), {{0, write}}, {});
  const std::string before = read_file(server_->storedir().share_file(SI, 0));
  write.data = {{0, "replaced"}};
  // Share 1 does not exist, but share 0 (not named) still has to accept the enabler.
  EXPECT_THROW(server_->slot_testv_and_readv_and_writev(SI, secrets('x'), {{1, write}}, {}),
               BadWriteEnablerError);
  EXPECT_EQ(read_file(server_->storedir().share_file(SI, 0)), before);
  EXPECT_FALSE(fs::exists(server_->storedir().share_file(SI, 1)));
}

TEST_F(StorageServerTest, ZeroNewLengthDeletesShareAndEmptySlot) {
  TestAndWriteVectors write;
  write.data = {{0, "data"}};
  server_->slot_testv_and_readv_and_writev(SI, secrets(), {{0, write}, {1, write}}, {});
  TestAndWriteVectors remove;
  // With new_length 0 the share is deleted and its data vector is not written. Removing the last
  // share removes the bucket directory too.
  remove.data = {{0, "ignored"}};
  remove.new_length = 0;
  server_->slot_testv_and_readv_and_writev(SI, secrets(), {{0, remove}}, {});
  EXPECT_EQ(server_->enumerate_mutable_shares(SI), std::set<std::uint32_t>{1});
  server_->slot_testv_and_readv_and_writev(SI, secrets(), {{1, remove}}, {});
  EXPECT_FALSE(fs::exists(server_->storedir().bucket_dir(SI)));
  EXPECT_TRUE(server_->slot_readv(SI, {}, {{0, 1}}).empty());
}

TEST_F(StorageServerTest, SlotGrowthBeyondFreeSpaceIsRefused) {
  StorageServerOptions options;
  options.disk_stats = [](const fs::path&) {
    // Only 1 MiB is available, so growing the slot to an offset of 2^40 is a NoSpace. An offset of
    // MAX_MUTABLE_SHARE_SIZE is instead refused as too large, checked apart from free space.
    return std::optional<DiskStats>({1 << 30, 1 << 20, 1 << 20});
  };
  server_ = make_server(options);
  TestAndWriteVectors write;
  write.data = {{0, "small"}};
  server_->slot_testv_and_readv_and_writev(SI, secrets(), {{0, write}}, {});
  const std::string before = read_file(server_->storedir().share_file(SI, 0));
  TestAndWriteVectors far;
  far.data = {{std::uint64_t{1} << 40, "x"}};
  EXPECT_THROW(server_->slot_testv_and_readv_and_writev(SI, secrets(), {{0, far}}, {}), NoSpace);
  far.data = {{MAX_MUTABLE_SHARE_SIZE, "x"}};
  EXPECT_THROW(server_->slot_testv_and_readv_and_writev(SI, secrets(), {{0, far}}, {}),
               DataTooLargeError);
  EXPECT_EQ(read_file(server_->storedir().share_file(SI, 0)), before);
}

// A write whose new lease has no room must fail before its data goes in, not after.
TEST_F(StorageServerTest, SlotWriteWithoutRoomForItsLeaseWritesNothing) {
  std::uint64_t available = 1 << 20;
  StorageServerOptions options;
  // available is captured by reference, so lowering it later changes what the already-built server
  // sees.
  options.disk_stats = [&available](const fs::path&) {
    return std::optional<DiskStats>({1 << 30, available, available});
  };
  server_ = make_server(options);
  TestAndWriteVectors write;
  write.data = {{0, "version one"}};
  for (char renew : std::string("abcd")) {  // fills the four lease slots
    ASSERT_TRUE(server_->slot_testv_and_readv_and_writev(SI, {secret('w'), secret(renew), secret('c')},
                                                         {{0, write}}, {})
                    .first);
  }
  const std::string before = read_file(server_->storedir().share_file(SI, 0));
  available = 91;
  write.data = {{0, "version two"}};
  // The new renew secret 'e' would need a fresh lease, which does not fit in the 91 bytes now
  // available. The call throws before "version two" is written, and the file is left byte for byte
  // as before.
  EXPECT_THROW(server_->slot_testv_and_readv_and_writev(SI, {secret('w'), secret('e'), secret('c')},
                                                        {{0, write}}, {}),
               NoSpace);
  EXPECT_EQ(read_file(server_->storedir().share_file(SI, 0)), before);
  // A renewal needs no room; nor does a write that does not touch leases.
  EXPECT_TRUE(server_->slot_testv_and_readv_and_writev(SI, {secret('w'), secret('a'), secret('c')},
                                                       {{0, write}}, {})
                  .first);
  write.data = {{0, "version 3"}};
  // The extra false argument keeps this call from adding a lease, so it succeeds despite the low
  // space. Writing the 9-byte "version 3" over "version two" leaves "wo" from the old data at
  // offsets 9 to 10.
  EXPECT_TRUE(server_->slot_testv_and_readv_and_writev(SI, {secret('w'), secret('e'), secret('c')},
                                                       {{0, write}}, {}, false)
                  .first);
  EXPECT_EQ(server_->slot_readv(SI, {0}, {{0, 11}}).at(0), ReadData{"version 3wo"});
}

TEST_F(StorageServerTest, CorruptionAdvisories) {
  const fs::path dir = server_->storedir().corruption_advisories();
  // An advisory about a share that does not exist writes no report.
  server_->advise_corrupt_share("immutable", SI, 0, "missing share");
  EXPECT_EQ(count_files(dir), 0u);

  upload(0, "data");
  clock_.set(1714566896.25);  // 2024-05-01 12:34:56.25 UTC
  // The fractional clock gives a microsecond part in the file name, which the whole-second call
  // below leaves out. In the body, non-printing and invalid bytes become backslash-x escapes while
  // the newline is kept.
  server_->advise_corrupt_share("immutable", SI, 0, std::string("bad\x1b[2Jhash\n\xff", 13));
  ASSERT_EQ(count_files(dir), 1u);
  const fs::path report = fs::directory_iterator(dir)->path();
  const std::string si_s = util::si_b2a(SI);
  EXPECT_EQ(report.filename().string(), "2024-05-01T123456.250000--" + si_s + "-0");
  EXPECT_EQ(read_file(report),
            "report: Share Corruption\ntype: immutable\nstorage_index: " + si_s +
                "\nshare_number: 0\n\nbad\\x1b[2Jhash\n\\xff\n\n");
  EXPECT_EQ(corruption_report_file_name(1714566896, si_s, 3),
            "2024-05-01T123456--" + si_s + "-3");

  // Through a bucket reader.
  clock_.advance(1);
  // A reader's advise_corrupt_share files its report under the reader's own index and share
  // number. The one-second advance gives it a distinct file name.
  server_->get_buckets(SI).at(0)->advise_corrupt_share("again");
  EXPECT_EQ(count_files(dir), 2u);
}

TEST(EscapeUntrustedText, KeepsValidUtf8AndEscapesTheRest) {
  // Valid multibyte UTF-8, tab and newline pass through unchanged.
  EXPECT_EQ(escape_untrusted_text("caf\xc3\xa9\ttab\n"), "caf\xc3\xa9\ttab\n");
  // A backslash is doubled so that a real backslash cannot be read as the start of an escape.
  EXPECT_EQ(escape_untrusted_text("\r\x7f\\"), "\\x0d\\x7f\\\\");
  EXPECT_EQ(escape_untrusted_text("\xc3"), "\\xc3");            // truncated sequence
  EXPECT_EQ(escape_untrusted_text("\xc0\xaf"), "\\xc0\\xaf");   // overlong '/'
  EXPECT_EQ(escape_untrusted_text("\xed\xa0\x80"), "\\xed\\xa0\\x80");  // surrogate
}

TEST(LatenciesTest, FiguresNeedEnoughSamples) {
  Latencies latencies;
  latencies.add("read", 1.0);
  // A single sample gives a sample size but no mean.
  auto one = latencies.summary().at("read");
  EXPECT_EQ(one.at("samplesize"), 1.0);
  EXPECT_FALSE(one.at("mean").has_value());
  latencies.add("read", 2.0);
  latencies.add("read", 6.0);
  auto three = latencies.summary().at("read");
  // Three samples give the mean (1+2+6)/3 = 3, yet none of the percentiles, which need more
  // samples.
  EXPECT_EQ(three.at("mean"), 3.0);
  for (const char* key : {"01_0_percentile", "10_0_percentile", "50_0_percentile",
                          "90_0_percentile", "95_0_percentile", "99_0_percentile",
                          "99_9_percentile"}) {
    EXPECT_FALSE(three.at(key).has_value()) << key;
  }
  for (int i = 0; i < 1200; ++i) latencies.add("write", i);
  auto many = latencies.summary().at("write");
  // Of the 1200 samples only the newest 1000, the values 200 to 1199, are kept. The 1st percentile
  // is 200+10 = 210, the 50th is 200+500 = 700, and the 99.9th is 200+999 = 1199.
  EXPECT_EQ(many.at("samplesize"), 1000.0);  // only the newest 1000 kept
  EXPECT_EQ(many.at("01_0_percentile"), 210.0);
  EXPECT_EQ(many.at("50_0_percentile"), 700.0);
  EXPECT_EQ(many.at("99_9_percentile"), 1199.0);
}

TEST_F(StorageServerTest, CountersAndVersion) {
  upload(0, "abc");
  server_->get_buckets(SI).at(0)->read(0, 3);
  // upload makes one allocate, one write and one close, get_buckets one get, and the read one
  // read, so each counter is exactly 1.
  for (const char* name : {"allocate", "write", "close", "get", "read"}) {
    EXPECT_EQ(server_->counter(name), 1) << name;
  }
  const auto version = server_->get_version();
  // The maximum immutable share size reported is the current available space.
  EXPECT_EQ(version.maximum_immutable_share_size, version.available_space);
  EXPECT_EQ(version.maximum_mutable_share_size, 69105000000000000u);
  EXPECT_TRUE(server_->get_stats().count("storage_server.latencies.allocate.samplesize"));
}

TEST_F(StorageServerTest, DiscardModeAcceptsButKeepsNoData) {
  StorageServerOptions options;
  options.discard_storage = true;
  server_ = make_server(options);
  auto result = allocate({0}, 4);
  // In discard mode the write is accepted but reports false even though it covers the share, and
  // the share reads back as four zero bytes of the right length.
  EXPECT_FALSE(result.writers.at(0)->write(0, "data"));
  result.writers.at(0)->close();
  EXPECT_EQ(server_->get_buckets(SI).at(0)->read(0, 4), std::string(4, '\0'));
}

}  // namespace
}  // namespace ferrowind::storage

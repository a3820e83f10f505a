// A storage server in its own process (varno_storage_server), called over TLS on 127.0.0.1
// through the remote-object protocol, with the client-side bucket proxies.

#include "integration/storage_server_process.hpp"
#include "ferrowind/immutable/layout.hpp"
#include "ferrowind/immutable/remote_buckets.hpp"
#include "ferrowind/storage/immutable.hpp"
#include "ferrowind/storage/storage_schema.hpp"
#include "ferrowind/util/base32.hpp"
#include "remote/failure.hpp"
#include "remote/interface.hpp"
#include "remote/referenceable.hpp"
#include "remote/tub.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using remote::Value;
using namespace ferrowind::storage;

const std::string SI(16, 'i');
// RENEW and CANCEL are the 32-byte lease secrets sent with every allocation and lease call;
// ServerRefusesValuesOutsideTheInterface sends a 5-byte "short" secret and expects the call to
// fail.
const std::string RENEW(32, 'r');
const std::string CANCEL(32, 'c');

// Something to hand over as the upload's canary.
const remote::InterfaceSchema& canary_schema() {
  // A function-local static, so the schema is built once and outlives every Canary that refers to
  // it; its method list is empty.
  static const remote::InterfaceSchema schema("RICanary.test.varno", {});
  return schema;
}
// Canary has no methods; it only fills the object argument that allocate_buckets takes as its last
// parameter.
class Canary : public remote::Referenceable {
 public:
  Canary() : Referenceable(canary_schema()) {}
};

// Counts regular files anywhere below `dir`, and returns 0 when `dir` does not exist yet, so
// checks on shares/incoming or corruption-advisories work before the server has created them.
std::size_t count_files(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  std::size_t n = 0;
  // The bool from is_regular_file adds 0 or 1, so directories are not counted.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_regular_file();
  return n;
}

class StorageServerProcess : public testing::Test {
 protected:
  // The directory name carries the pid and the test name, so concurrent runs and separate tests
  // never share storage. Leftovers are removed before the server starts. The server writes
  // storage.furl before it prints its ready line, and ServerProcess waits for that line, so furl()
  // can read the file right away.
  StorageServerProcess() {
    dir_ = fs::temp_directory_path() /
           ("varno-storage-process-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    server_ = std::make_unique<ServerProcess>(dir_);
    client_ = make_tub();
    // This reference carries the storage server schema, so calls are checked on the client side
    // too; ServerRefusesValuesOutsideTheInterface uses one without it.
    storage_ = run(client_->get_reference(furl(), &storage_server_schema()));
  }
  // Teardown runs in dependency order: the remote reference first, then the client tub that
  // carries it, then the server process, and only then its directory.
  ~StorageServerProcess() override {
    storage_ = {};
    client_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }

  // Each call makes a tub with a fresh ephemeral identity, started on the shared io_ before it is
  // returned; a second tub gives a connection of its own.
  std::unique_ptr<remote::Tub> make_tub() {
    auto tub = std::make_unique<remote::Tub>(io_.get_executor(), clock_,
                                             remote::Identity::ephemeral());
    runtime::run_until_complete(io_, tub->start());
    return tub;
  }
  // Only the first line of storage.furl is used; if the file is missing the result is an empty
  // string.
  std::string furl() const {
    std::ifstream in(dir_ / "storage.furl");
    std::string text;
    std::getline(in, text);
    return text;
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime::run_until_complete(io_, std::move(task));
  }
  // Runs the loop until `done` holds or 10 seconds pass.
  bool run_until(const std::function<bool()>& done) {
    // The loop runs in 20 ms slices and checks `done` between them. restart() is needed because
    // run_for leaves the context stopped once it runs out of work. The final done() reports
    // whether the condition held by the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    io_.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.run_for(std::chrono::milliseconds(20));
      io_.restart();
    }
    return done();
  }

  // Arguments in the order allocate_buckets takes them: storage index, renew secret, cancel
  // secret, set of share numbers, allocated size, canary. The tests read item 1 of the result as a
  // map from share number to bucket writer.
  Value allocate(const remote::RemoteReference& storage, std::vector<Value> sharenums,
                 std::uint64_t size, std::shared_ptr<remote::Referenceable> canary) {
    return run(storage.call("allocate_buckets",
                            {Value::bytes(SI), Value::bytes(RENEW), Value::bytes(CANCEL),
                             Value::set(std::move(sharenums)), Value::unsigned_integer(size),
                             Value::local(std::move(canary))}));
  }
  fs::path storedir() const { return dir_ / "storage"; }
  // Example: for share 3 the path is storage/shares/XX/B/3, where B is the base32 form of SI and
  // XX its first two characters. AddLeaseAndAdvisory opens the file at this path with ShareFile.
  fs::path share_path(std::uint32_t shnum) const {
    const std::string si_s = ferrowind::util::si_b2a(SI);
    return storedir() / "shares" / si_s.substr(0, 2) / si_s / std::to_string(shnum);
  }

  fs::path dir_;
  asio::io_context io_;
  // Members are built in declaration order, so clock_ takes the executor of io_, which already
  // exists at that point.
  runtime::RealClock clock_{io_.get_executor()};
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<remote::Tub> client_;
  remote::RemoteReference storage_;
};

// Allocates 10 bytes for each of shares 0 and 1. The test checks four things: an identical rewrite
// of bytes 0-5 is accepted, a different one fails as ConflictingWriteError, and a write at offset
// 8 of 8 bytes (ending at 16, past 10) fails. After that, only closed shares are listed by
// get_buckets.
TEST_F(StorageServerProcess, UploadCloseAndReadBack) {
  const Value version = run(storage_.call("get_version"));
  EXPECT_FALSE(version.entries().empty());

  const Value result = allocate(storage_, {Value::integer(0), Value::integer(1)}, 10,
                                std::make_shared<Canary>());
  // Item 1 of the result holds one writer per requested share; entries()[0] is the writer for
  // share 0.
  ASSERT_EQ(result.items()[1].entries().size(), 2u);
  ferrowind::immutable::RemoteBucketWriterProxy writer(result.items()[1].entries()[0].second.as_remote());
  run(writer.write(0, "hello"));
  run(writer.write(0, "hello"));  // identical rewrite
  try {
    run(writer.write(0, "HELLO"));
    FAIL() << "conflicting write accepted";
  } catch (const remote::RemoteFailure& failure) {
    EXPECT_EQ(failure.kind(), "ferrowind.storage.ConflictingWriteError");
    EXPECT_EQ(failure.text(), "Chunk 0-5 doesn't match already written data.");
  }
  run(writer.write(5, "world"));
  EXPECT_THROW(run(writer.write(8, "past end")), remote::RemoteFailure);
  run(writer.close());

  const Value buckets = run(storage_.call("get_buckets", {Value::bytes(SI)}));
  ASSERT_EQ(buckets.entries().size(), 1u);  // share 1 is still being uploaded
  ferrowind::immutable::RemoteBucketReaderProxy reader(buckets.entries()[0].second.as_remote());
  // Asking for 100 bytes returns just the 10 that were written; the second read takes offsets 5 to
  // 7 of "helloworld", which is "wor".
  EXPECT_EQ(run(reader.read(0, 100)), "helloworld");
  EXPECT_EQ(run(reader.read(5, 3)), "wor");
}

TEST_F(StorageServerProcess, ShareLayoutRoundTripsInBothHeaderVersions) {
  using namespace ferrowind::immutable;
  // Built outside the coroutines below (GCC 12 and braced lists in co_await expressions).
  std::vector<std::string> crypttext(7, std::string(HASH_SIZE, 'c'));
  std::vector<std::string> block_tree(7, std::string(HASH_SIZE, 'b'));
  std::vector<std::pair<int, std::string>> chain{{4, std::string(HASH_SIZE, 'x')},
                                                 {2, std::string(HASH_SIZE, 'y')},
                                                 {0, std::string(HASH_SIZE, 'z')}};
  const std::string ueb(60, 'u');
  for (int version : {1, 2}) {
    SCOPED_TRACE("header version " + std::to_string(version));
    // The blocks put below are 10, 10 and 5 bytes, 25 in all. The layout is computed for the
    // header version under test, and its allocated_size() is what gets allocated.
    const ShareLayout layout =
        ShareLayout::compute(25, 10, 3, share_hash_entry_count(4), ueb.size(), version);
    ASSERT_EQ(layout.version, version);
    // Share 11 is used for version 1 and share 12 for version 2. Both iterations use the same
    // storage index, so the second must not reuse the first's share number.
    const int shnum = 10 + version;
    const Value result =
        allocate(storage_, {Value::integer(shnum)}, layout.allocated_size(), std::make_shared<Canary>());
    ASSERT_EQ(result.items()[1].entries().size(), 1u);
    auto writer = std::make_shared<RemoteBucketWriterProxy>(
        result.items()[1].entries()[0].second.as_remote());
    // The writer is handed over as a shared pointer because WriteBucketProxy holds on to it; every
    // put goes through this one remote bucket.
    WriteBucketProxy proxy(io_.get_executor(), writer, "server", "server", layout);
    run(proxy.put_header());
    run(proxy.put_block(0, std::string(10, 'A')));
    run(proxy.put_block(1, std::string(10, 'B')));
    run(proxy.put_block(2, std::string(5, 'C')));
    run(proxy.put_crypttext_hashes(crypttext));
    run(proxy.put_block_hashes(block_tree));
    run(proxy.put_share_hashes(chain));
    run(proxy.put_uri_extension(ueb));
    // The share shows up in get_buckets only after close(), so this must come before the lookup
    // below.
    run(proxy.close());

    const Value buckets = run(storage_.call("get_buckets", {Value::bytes(SI)}));
    std::optional<remote::RemoteReference> bucket;
    // get_buckets returns every closed share under SI, including ones from earlier loop
    // iterations, so the one with this iteration's number is picked out.
    for (const auto& [number, reference] : buckets.entries()) {
      if (number.as_int64() == shnum) bucket = reference.as_remote();
    }
    ASSERT_TRUE(bucket.has_value());
    ReadBucketProxy reader(std::make_shared<RemoteBucketReaderProxy>(*bucket), "server", SI,
                           ShareBounds{4, 3});
    EXPECT_EQ(run(reader.get_block_data(1, 10, 10)), std::string(10, 'B'));
    EXPECT_EQ(run(reader.get_block_data(2, 10, 5)), std::string(5, 'C'));
    EXPECT_EQ(run(reader.get_crypttext_hashes()), crypttext);
    std::set<int> wanted{1};
    EXPECT_EQ(run(reader.get_block_hashes(wanted)), block_tree);
    EXPECT_EQ(run(reader.get_share_hashes()), chain);
    EXPECT_EQ(run(reader.get_uri_extension()), ueb);
  }
}

// The upload goes through a separate tub, so its connection can be dropped while storage_ stays
// connected. The server then removes the partial share from incoming (the test waits up to 10 s),
// and share 3 can be allocated again.
TEST_F(StorageServerProcess, LostUploaderLeavesNoIncomingShare) {
  auto uploader = make_tub();
  auto storage = run(uploader->get_reference(furl(), &storage_server_schema()));
  const Value result =
      allocate(storage, {Value::integer(3)}, 1000, std::make_shared<Canary>());
  ferrowind::immutable::RemoteBucketWriterProxy writer(result.items()[1].entries()[0].second.as_remote());
  run(writer.write(0, std::string(500, 'x')));
  // 500 of the 1000 allocated bytes are written and the share is not closed, so it is a single
  // file under incoming.
  EXPECT_EQ(count_files(storedir() / "shares" / "incoming"), 1u);

  // Every reference held through the uploader's connection is released before that tub is stopped.
  writer = ferrowind::immutable::RemoteBucketWriterProxy({});
  storage = {};
  runtime::run_until_complete(io_, uploader->stop());
  uploader.reset();
  EXPECT_TRUE(run_until([&] { return count_files(storedir() / "shares" / "incoming") == 0; }));
  // The share number is free again for another uploader.
  const Value again = allocate(storage_, {Value::integer(3)}, 1000, std::make_shared<Canary>());
  EXPECT_EQ(again.items()[1].entries().size(), 1u);
}

// Slot secrets are a tuple of write enabler, renew secret and cancel secret. The first call writes
// "first" at offset 0 of share 0 and reports success in item 0. The second call's test vector
// compares bytes 0-5 with "wrong", fails, writes nothing, and still returns the requested reads in
// item 1.
TEST_F(StorageServerProcess, SlotWriteWithFailingTestVectorWritesNothing) {
  const Value secrets =
      Value::tuple({Value::bytes(std::string(32, 'w')), Value::bytes(RENEW), Value::bytes(CANCEL)});
  TestAndWriteVectors create;
  create.data = {{0, "first"}};
  Value answer = run(storage_.call(
      "slot_testv_and_readv_and_writev",
      {Value::bytes(SI), secrets, tw_vectors_to_value({{0, create}}), read_vector_to_value({})}));
  EXPECT_TRUE(answer.items()[0].as_bool());

  TestAndWriteVectors guarded;
  guarded.test = {{0, 5, "eq", "wrong"}};
  guarded.data = {{0, "second"}};
  answer = run(storage_.call("slot_testv_and_readv_and_writev",
                             {Value::bytes(SI), secrets, tw_vectors_to_value({{0, guarded}}),
                              read_vector_to_value({{0, 100}})}));
  EXPECT_FALSE(answer.items()[0].as_bool());
  // The read vector asks for offset 0, length 100, but only the five bytes of "first" come back;
  // "second" was never written.
  EXPECT_EQ(read_result_from_value(answer.items()[1]), (SlotReadResult{{0, {"first"}}}));
  const Value reads = run(storage_.call(
      "slot_readv", {Value::bytes(SI), Value::list({}), read_vector_to_value({{0, 100}})}));
  EXPECT_EQ(read_result_from_value(reads), (SlotReadResult{{0, {"first"}}}));

  // A wrong write enabler is a failure of the call.
  const Value wrong =
      Value::tuple({Value::bytes(std::string(32, 'x')), Value::bytes(RENEW), Value::bytes(CANCEL)});
  try {
    run(storage_.call("slot_testv_and_readv_and_writev",
                      {Value::bytes(SI), wrong, tw_vectors_to_value({{0, create}}),
                       read_vector_to_value({})}));
    FAIL() << "wrong write enabler accepted";
  } catch (const remote::RemoteFailure& failure) {
    EXPECT_EQ(failure.kind(), "ferrowind.storage.BadWriteEnablerError");
  }
}

TEST_F(StorageServerProcess, AddLeaseAndAdvisory) {
  // The upload gives the share its first lease, under RENEW and CANCEL. The add_lease call below
  // uses different secrets, so ShareFile then sees two leases.
  const Value result = allocate(storage_, {Value::integer(0)}, 4, std::make_shared<Canary>());
  ferrowind::immutable::RemoteBucketWriterProxy writer(result.items()[1].entries()[0].second.as_remote());
  run(writer.write(0, "data"));
  run(writer.close());
  run(storage_.call("add_lease", {Value::bytes(SI), Value::bytes(std::string(32, 'R')),
                                  Value::bytes(std::string(32, 'C'))}));
  EXPECT_EQ(ShareFile(share_path(0)).get_leases().size(), 2u);

  const Value buckets = run(storage_.call("get_buckets", {Value::bytes(SI)}));
  ferrowind::immutable::RemoteBucketReaderProxy reader(buckets.entries()[0].second.as_remote());
  // The advisory text holds a newline and an escape byte. A second advisory goes through the
  // server for share 7, which was never uploaded. The test expects a single file in
  // corruption-advisories after both.
  run(reader.advise_corrupt_share("bad\nhash \x1b"));
  run(storage_.call("advise_corrupt_share", {Value::bytes("immutable"), Value::bytes(SI),
                                             Value::integer(7), Value::bytes("not here")}));
  EXPECT_EQ(count_files(storedir() / "corruption-advisories"), 1u);
}

TEST_F(StorageServerProcess, ServerRefusesValuesOutsideTheInterface) {
  // A reference without the schema (over a connection of its own, which has never learned
  // it) sends whatever it is given; the server checks.
  auto other = make_tub();
  // No schema is passed, so nothing is checked before sending. Each of the bad add_lease calls
  // below has one fault: a 17-byte storage index, a 5-byte secret, a missing argument, or an
  // integer where the storage index goes.
  auto unchecked = run(other->get_reference(furl()));
  const std::vector<std::vector<Value>> bad_calls = {
      {Value::bytes(std::string(17, 'i')), Value::bytes(RENEW), Value::bytes(CANCEL)},
      {Value::bytes(SI), Value::bytes("short"), Value::bytes(CANCEL)},
      {Value::bytes(SI), Value::bytes(RENEW)},
      {Value::integer(5), Value::bytes(RENEW), Value::bytes(CANCEL)},
  };
  for (const auto& args : bad_calls) {
    EXPECT_THROW(run(unchecked.call("add_lease", args)), remote::RemoteFailure);
  }
  std::vector<Value> too_many;
  // Share numbers 0 through 256 make 257 entries in the set.
  for (int i = 0; i <= 256; ++i) too_many.push_back(Value::integer(i));
  EXPECT_THROW(run(unchecked.call("allocate_buckets",
                                  {Value::bytes(SI), Value::bytes(RENEW), Value::bytes(CANCEL),
                                   Value::set(too_many), Value::integer(10),
                                   Value::local(std::make_shared<Canary>())})),
               remote::RemoteFailure);
  // A storage index shorter than 16 bytes fits the interface but not the server.
  EXPECT_THROW(run(unchecked.call("add_lease", {Value::bytes("../.."), Value::bytes(RENEW),
                                                Value::bytes(CANCEL)})),
               remote::RemoteFailure);
  // None of the refused calls may leave a file in the share store.
  EXPECT_EQ(count_files(storedir() / "shares"), 0u);
  // The server is still serving.
  EXPECT_FALSE(run(storage_.call("get_version")).entries().empty());
}

}  // namespace

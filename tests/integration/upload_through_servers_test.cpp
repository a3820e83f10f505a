// The uploader against storage servers in their own processes, found through a storage
// broker: literal and direct uploads, convergence, the servers-of-happiness failure text,
// read-only, silent, killed and frozen servers, preexisting shares, late grants and the
// 2 x N cut-off. After every direct upload that succeeds the shares are read back from the
// servers and the file is rebuilt from several k-subsets.

#include "integration/upload_servers.hpp"
#include "ferrowind/grid/bounded_call.hpp"
#include "ferrowind/immutable/upload_errors.hpp"
#include "ferrowind/upload/server_selector.hpp"
#include "ferrowind/util/hashutil.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <filesystem>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ferrowind;
using namespace ferrowind::upload;
using immutable::UploadUnhappinessError;
using integration::random_bytes_seeded;
using integration::UploadGrid;

class UploadThroughServers : public testing::Test {
 protected:
  UploadGrid& start(int writable, int readonly = 0) {
    grid_ = std::make_unique<UploadGrid>(
        fs::temp_directory_path() /
            ("varno-upload-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name()),
        writable, readonly);
    return *grid_;
  }
  void expect_nothing_left(UploadGrid& g, const std::string& storage_index, int j) {
    SCOPED_TRACE("server " + std::to_string(j));
    EXPECT_TRUE(g.incoming_files(j).empty());
    EXPECT_TRUE(g.shares_on_disk(j, storage_index).empty());
  }
  std::string storage_index_of(const UploadResults& results) {
    return *caps::CHKFileURI::init_from_string(results.get_uri())->get_storage_index();
  }
  std::unique_ptr<UploadGrid> grid_;
};

// Waits (polling the upload's status on the loop) until the first running upload knows its
// storage index and has pushed `fraction` of its segments, then runs `act` once, giving it
// the upload's status.
asio::awaitable<void> when_pushed(Uploader& uploader, double fraction,
                                  std::function<void(UploadStatus&)> act) {
  auto executor = co_await asio::this_coro::executor;
  for (int polls = 0; polls < 60000; ++polls) {
    asio::steady_timer timer(executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    const auto running = uploader.running_uploads();
    if (!running.empty() && running[0]->get_storage_index() &&
        running[0]->get_progress()[2] >= fraction) {
      act(*running[0]);
      co_return;
    }
  }
}

TEST_F(UploadThroughServers, FiftyFiveBytesAreLiteralAndFiftySixNeedServers) {
  UploadGrid& g = start(0);
  g.make_uploader();
  const std::string data = random_bytes_seeded(56, 1);
  auto literal = g.upload(data.substr(0, 55));
  EXPECT_EQ(literal->get_uri(), "URI:LIT:" + util::b2a(data.substr(0, 55)));
  try {
    g.upload(data);
    ADD_FAILURE() << "a 56-byte file was uploaded with no server";
  } catch (const NoServersError& e) {
    EXPECT_STREQ(e.what(), "client gave us zero servers");
  }
  const auto stats = g.uploader->get_stats();
  EXPECT_EQ(stats.at("uploader.files_uploaded"), 2);
  EXPECT_EQ(stats.at("uploader.bytes_uploaded"), 111);
}

TEST_F(UploadThroughServers, FilesAreStoredOnTenServersAndRebuiltFromAnyThree) {
  UploadGrid& g = start(10);
  g.make_uploader();
  struct Case {
    std::size_t size;
    std::uint64_t segment_size;
  };
  // 1,000,000 bytes: the segment size is rounded up to a multiple of k, and the convergent
  // key is computed with that size.
  for (const Case& c : {Case{56, 57}, Case{1000000, 131073}, Case{300001, 131073}}) {
    SCOPED_TRACE(c.size);
    const std::string data = random_bytes_seeded(c.size, static_cast<unsigned>(c.size));
    auto results = g.upload(data);
    const auto cap = caps::CHKFileURI::init_from_string(results->get_uri());
    EXPECT_EQ(cap->key(), util::convergence_hash(3, 10, c.segment_size, data, UploadGrid::CONVERGENCE));
    EXPECT_EQ(immutable::ueb_number(*results->uri_extension_data, "segment_size"), c.segment_size);
    EXPECT_EQ(results->file_size, c.size);
    EXPECT_EQ(results->pushed_shares, 10);
    EXPECT_EQ(results->preexisting_shares, 0);
    EXPECT_EQ(results->sharemap.size(), 10u);
    EXPECT_EQ(results->servermap.size(), 10u);  // one share per server
    for (const char* timing : {"total", "storage_index", "peer_selection", "cumulative_encoding",
                               "cumulative_sending", "hashes_and_close", "total_encode_and_push"}) {
      EXPECT_TRUE(results->timings.count(timing)) << timing;
    }
    EXPECT_EQ(g.check_stored(*results, data).size(), 10u);
    for (int j = 0; j < 10; ++j) EXPECT_TRUE(g.incoming_files(j).empty());
  }
}

TEST_F(UploadThroughServers, SameFileTwiceGivesTheSameCapAndOtherSecretsOrKDoNot) {
  UploadGrid& g = start(10);
  g.make_uploader();
  const std::string data = random_bytes_seeded(200000, 2);
  auto first = g.upload(data);
  auto second = g.upload(data);
  EXPECT_EQ(second->get_uri(), first->get_uri());
  EXPECT_EQ(second->preexisting_shares, 10);
  EXPECT_EQ(second->pushed_shares, 0);
  ASSERT_NO_FATAL_FAILURE(g.check_stored(*second, data));

  const std::string si = storage_index_of(*first);
  auto other_secret = g.upload(data, std::string(32, 'd'));
  EXPECT_NE(storage_index_of(*other_secret), si);
  auto random_key = g.upload(data, std::nullopt);
  EXPECT_NE(storage_index_of(*random_key), si);
  EXPECT_NE(g.upload(data, std::nullopt)->get_uri(), random_key->get_uri());
  g.make_uploader({{"k", 4}});
  auto other_k = g.upload(data);
  EXPECT_NE(storage_index_of(*other_k), si);
  ASSERT_NO_FATAL_FAILURE(g.check_stored(*other_k, data));
}

TEST_F(UploadThroughServers, FourServersCannotMakeSevenHappy) {
  UploadGrid& g = start(4);
  g.make_uploader();
  const std::string data = random_bytes_seeded(1000, 3);
  std::string message;
  try {
    g.upload(data);
    ADD_FAILURE() << "uploaded to four servers with happy = 7";
  } catch (const UploadUnhappinessError& e) {
    message = e.what();
  }
  EXPECT_EQ(message.rfind("server selection failed for <Varno2ServerSelector for upload '", 0), 0u)
      << message;
  EXPECT_NE(message.find(": shares could be placed on only 4 server(s) such that any 3 of them "
                         "have enough shares to recover the file, but we were asked to place "
                         "shares on at least 7 such servers. (placed all 10 shares, want to "
                         "place shares on at least 7 servers such that any 3 of them have enough "
                         "shares to recover the file, sent 4 queries to 4 servers, 4 queries "
                         "placed some shares, 0 placed none (of which 0 placed none due to the "
                         "server being full and 0 placed none due to an error)), merged=sh0: "),
            std::string::npos)
      << message;
  // Every granted bucket was aborted: nothing of the file stays on any server.
  auto key = Data(data, UploadGrid::CONVERGENCE);
  key->set_default_encoding_parameters({});
  const std::string si = util::storage_index_hash(g.grid.run(key->get_encryption_key(g.worker)));
  for (int j = 0; j < 4; ++j) expect_nothing_left(g, si, j);
}

TEST_F(UploadThroughServers, ReadOnlyServerGetsNoNewShares) {
  UploadGrid& g = start(10, 1);
  g.make_uploader();
  const std::string data = random_bytes_seeded(150000, 4);
  auto results = g.upload(data);
  EXPECT_EQ(results->pushed_shares, 10);
  EXPECT_FALSE(results->servermap.count(g.ids[10]));
  expect_nothing_left(g, storage_index_of(*results), 10);
  ASSERT_NO_FATAL_FAILURE(g.check_stored(*results, data));
}

TEST_F(UploadThroughServers, PreexistingShareTwoIsNotPushedAgain) {
  UploadGrid& g = start(10);
  g.make_uploader();
  const std::string data = random_bytes_seeded(120000, 5);
  auto first = g.upload(data);
  const std::string si = storage_index_of(*first);
  // Keep only share 2, where it is.
  const int holder = g.index_of(*first->sharemap.at(2).begin());
  ASSERT_GE(holder, 0);
  const std::string b32 = util::b2a(si);
  for (int j = 0; j < 10; ++j) {
    for (int share : g.shares_on_disk(j, si)) {
      if (j == holder && share == 2) continue;
      fs::remove(g.dir(j) / "storage" / "shares" / b32.substr(0, 2) / b32 / std::to_string(share));
    }
  }
  auto second = g.upload(data);
  EXPECT_EQ(second->get_uri(), first->get_uri());
  EXPECT_EQ(second->preexisting_shares, 1);
  EXPECT_EQ(second->pushed_shares, 9);
  EXPECT_FALSE(second->sharemap.count(2));
  EXPECT_EQ(g.check_stored(*second, data).size(), 10u);
}

TEST_F(UploadThroughServers, SilentServerCountsAsFailedAfterTheTimeOut) {
  UploadGrid& g = start(10);
  SelectionOptions options;
  options.call_timeout = 1;
  g.make_uploader({}, options);
  g.process(3).send_signal(SIGSTOP);
  const std::string data = random_bytes_seeded(100000, 6);
  auto results = g.upload(data);
  g.process(3).send_signal(SIGCONT);
  EXPECT_EQ(results->pushed_shares, 10);
  EXPECT_FALSE(results->servermap.count(g.ids[3]));
  EXPECT_EQ(results->servermap.size(), 9u);
  expect_nothing_left(g, storage_index_of(*results), 3);
  ASSERT_NO_FATAL_FAILURE(g.check_stored(*results, data));
}

TEST_F(UploadThroughServers, GrantArrivingAfterTheTimeOutIsAborted) {
  UploadGrid& g = start(1);
  const std::string si = util::tagged_hash("si", "late", 16);
  auto server = g.broker->get_connected_servers().at(0);
  ShareSizing sizing;
  sizing.storage_index = si;
  sizing.share_size = 1000;
  sizing.block_size = 500;
  sizing.num_segments = 2;
  sizing.total_shares = 10;
  sizing.needed_shares = 3;
  sizing.happy = 7;
  sizing.uri_extension_size = 300;
  SelectionOptions options;
  options.call_timeout = 0.5;
  ServerTracker tracker(g.grid.io.get_executor(), g.grid.clock, server, sizing,
                        std::string(32, 'r'), std::string(32, 'c'), options);
  g.process(0).send_signal(SIGSTOP);
  EXPECT_THROW(g.grid.run(tracker.query({0, 1, 2})), ferrowind::grid::CallTimedOut);
  EXPECT_TRUE(tracker.buckets().empty());
  g.process(0).send_signal(SIGCONT);
  // Calls on one connection are answered in order: once this comes back the server has made
  // the buckets of the late grant.
  auto storage = server->get_storage_server();
  g.grid.run(storage->get_buckets(si));
  EXPECT_TRUE(g.eventually([&] { return g.incoming_files(0).empty(); }, 30));
  EXPECT_TRUE(g.shares_on_disk(0, si).empty());
}

TEST_F(UploadThroughServers, OnlyTheFirstTwiceNServersAreConsidered) {
  // Two writable servers and four read-only ones; with N = 2 only the first four in the
  // permuted order are candidates. A file whose order puts the read-only ones first cannot be
  // placed, although two writable servers are connected.
  UploadGrid& g = start(2, 4);
  const EncodingDefaults defaults{{"k", 1}, {"n", 2}, {"happy", 1}};
  g.make_uploader(defaults);
  std::string data, si;
  for (int attempt = 0; attempt < 2000 && si.empty(); ++attempt) {
    std::string candidate = "file number " + std::to_string(attempt) + std::string(100, '.');
    auto key = Data(candidate, UploadGrid::CONVERGENCE);
    key->set_default_encoding_parameters(defaults);
    const std::string index = util::storage_index_hash(g.grid.run(key->get_encryption_key(g.worker)));
    const auto order = g.broker->get_servers_for_psi(index);
    bool readonly_first = true;
    for (int i = 0; i < 4; ++i) readonly_first &= g.index_of(order.at(i)->get_serverid()) >= 2;
    if (readonly_first) {
      data = candidate;
      si = index;
    }
  }
  ASSERT_FALSE(si.empty());
  try {
    g.upload(data);
    ADD_FAILURE() << "placed on a server beyond the first 2 x N";
  } catch (const UploadUnhappinessError& e) {
    EXPECT_NE(std::string(e.what()).find("sent 0 queries to 0 servers"), std::string::npos) << e.what();
  }
  for (int j = 0; j < 2; ++j) expect_nothing_left(g, si, j);
}

// Servers killed with SIGKILL while the blocks are being pushed: the upload goes on while
// the servers left meet happy (7 of 10), and otherwise fails with every bucket aborted.
TEST_F(UploadThroughServers, ServersKilledMidUpload) {
  struct Case {
    int killed;
    bool succeeds;
  };
  for (const Case& c : {Case{2, true}, Case{4, false}}) {
    SCOPED_TRACE(c.killed);
    UploadGrid& g = start(10);
    g.make_uploader();
    const std::string data = random_bytes_seeded(8 << 20, 7 + static_cast<unsigned>(c.killed));
    std::set<int> victims;
    std::string si;
    auto kill = [&](UploadStatus& status) {
      si = *status.get_storage_index();
      for (int j = 0; j < c.killed; ++j) {
        victims.insert(j);
        g.process(j).kill();
      }
    };
    asio::co_spawn(g.grid.io, when_pushed(*g.uploader, 0.3, kill), asio::detached);
    std::shared_ptr<UploadResults> results;
    std::string failure;
    try {
      results = g.upload(data);
    } catch (const UploadUnhappinessError& e) {
      failure = e.what();
    }
    ASSERT_EQ(victims.size(), static_cast<std::size_t>(c.killed)) << "the upload ended before the kill";
    if (c.succeeds) {
      ASSERT_TRUE(results) << failure;
      EXPECT_EQ(results->pushed_shares, 10 - c.killed);
      EXPECT_EQ(g.check_stored(*results, data, victims).size(), static_cast<std::size_t>(10 - c.killed));
    } else {
      EXPECT_FALSE(results);
      EXPECT_NE(failure.find("shares could be placed on only 6 server(s)"), std::string::npos)
          << failure;
    }
    for (int j = c.killed; j < 10; ++j) EXPECT_TRUE(g.incoming_files(j).empty());
    if (!c.succeeds) {
      for (int j = c.killed; j < 10; ++j) expect_nothing_left(g, si, j);
    }
    grid_.reset();
  }
}

// A server frozen with SIGSTOP mid-upload: its writes time out after the bound, the encoder
// drops it and the upload finishes on the others; once it runs again it removes the
// unfinished share, whose abort it finds queued.
TEST_F(UploadThroughServers, FrozenServerIsDroppedAfterTheWriteBound) {
  UploadGrid& g = start(10);
  SelectionOptions options;
  options.write_timeout = 2;
  g.make_uploader({}, options);
  const std::string data = random_bytes_seeded(8 << 20, 8);
  bool frozen = false;
  std::string si;
  auto freeze = [&](UploadStatus& status) {
    si = *status.get_storage_index();
    g.process(5).send_signal(SIGSTOP);
    frozen = true;
  };
  asio::co_spawn(g.grid.io, when_pushed(*g.uploader, 0.3, freeze), asio::detached);
  auto results = g.upload(data);
  ASSERT_TRUE(frozen);
  g.process(5).send_signal(SIGCONT);
  EXPECT_EQ(results->pushed_shares, 9);
  EXPECT_FALSE(results->servermap.count(g.ids[5]));
  EXPECT_TRUE(g.eventually([&] { return g.incoming_files(5).empty(); }, 60));
  EXPECT_TRUE(g.shares_on_disk(5, si).empty());
  EXPECT_EQ(g.check_stored(*results, data, {5}).size(), 9u);
}

// A file that grows once its key was computed: the upload fails with a source error that
// says so, and every bucket granted for it is aborted.
TEST_F(UploadThroughServers, FileThatChangesSizeDuringTheUploadFails) {
  UploadGrid& g = start(10);
  g.make_uploader();
  const fs::path path = g.grid.base / "growing";
  const std::string data = random_bytes_seeded(16 << 20, 9);
  std::ofstream(path, std::ios::binary) << data;
  std::string si;
  auto grow = [&](UploadStatus& status) {
    si = *status.get_storage_index();
    fs::resize_file(path, data.size() + 1);
  };
  // Once the key pass is over (the storage index is known), before most of the file is read.
  asio::co_spawn(g.grid.io, when_pushed(*g.uploader, 0.0, grow), asio::detached);
  try {
    g.grid.run(g.uploader->upload(FileName(path, UploadGrid::CONVERGENCE)));
    ADD_FAILURE() << "the upload of a changing file succeeded";
  } catch (const immutable::UploadSourceError& e) {
    EXPECT_NE(std::string(e.what()).find("changed size"), std::string::npos) << e.what();
  }
  ASSERT_FALSE(si.empty());
  for (int j = 0; j < 10; ++j) expect_nothing_left(g, si, j);
}

}  // namespace

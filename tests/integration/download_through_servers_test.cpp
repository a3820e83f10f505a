// The downloader against storage servers in their own processes, found through a storage
// broker: files uploaded by the uploader are read back whole and in ranges, with servers
// missing, killed or holding too few shares.

#include "integration/upload_servers.hpp"
#include "ferrowind/download/filenode.hpp"
#include "ferrowind/download/node.hpp"
#include "ferrowind/download/packed_file.hpp"
#include "ferrowind/immutable/remote_buckets.hpp"
#include "remote/referenceable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include "ferrowind/crypto/aes.hpp"
#include "runtime/worker.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace ferrowind;
using download::DownloadNode;
using integration::random_bytes_seeded;
using integration::UploadGrid;

class Collect final : public download::IConsumer {
 public:
  void write(std::string_view data) override { bytes.append(data); }
  std::string bytes;
};

// A consumer that pauses the read after its first write and stops it after `stop_after`
// writes (none: never).
class Steering final : public download::IConsumer {
 public:
  void register_producer(download::IPushProducer& p, bool streaming) override {
    producer = &p;
    registered_streaming = streaming;
  }
  void unregister_producer() override {
    producer = nullptr;
    ++unregistered;
  }
  void write(std::string_view data) override {
    bytes.append(data);
    ++writes;
    if (pause_after_first && writes == 1) producer->pause_producing();
    if (stop_after && writes == *stop_after) producer->stop_producing();
  }
  download::IPushProducer* producer = nullptr;
  bool registered_streaming = false;
  bool pause_after_first = false;
  std::optional<int> stop_after;
  int writes = 0;
  int unregistered = 0;
  std::string bytes;
};

std::size_t advisories(const fs::path& server_dir) {
  const fs::path dir = server_dir / "storage" / "corruption-advisories";
  if (!fs::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

void flip_byte(const fs::path& path, std::uint64_t at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0x5a);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(&c, 1);
}

// The container header before the share data in a share file.
constexpr std::uint64_t CONTAINER_HEADER = 12;

std::uint64_t be32_at(const fs::path& path, std::uint64_t at) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  unsigned char b[4] = {};
  f.read(reinterpret_cast<char*>(b), 4);
  return (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
}

// Where the UEB body of a version 1 share starts and where the share data ends, as file
// offsets (the leases follow).
std::pair<std::uint64_t, std::uint64_t> ueb_and_end(const fs::path& path) {
  const std::uint64_t ueb = CONTAINER_HEADER + be32_at(path, CONTAINER_HEADER + 32);
  return {ueb + 4, ueb + 4 + be32_at(path, ueb)};
}

class DownloadThroughServers : public testing::Test {
 protected:
  UploadGrid& start(int writable, ferrowind::upload::EncodingDefaults defaults = {}) {
    grid_ = std::make_unique<UploadGrid>(
        fs::temp_directory_path() /
            ("varno-download-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name()),
        writable);
    if (defaults.empty()) defaults = {{"k", 3}, {"n", 10}, {"happy", std::min(writable, 7)}};
    grid_->make_uploader(defaults);
    return *grid_;
  }
  struct Uploaded {
    std::shared_ptr<const caps::CHKFileVerifierURI> cap;
    std::shared_ptr<const caps::CHKFileURI> read_cap;
    std::string plaintext;
    std::string ciphertext;
    std::string storage_index;
  };
  Uploaded upload(const std::string& plaintext) {
    auto results = grid_->upload(plaintext);
    const auto read_cap = caps::CHKFileURI::init_from_string(results->get_uri());
    Uploaded u;
    u.cap = caps::CHKFileVerifierURI::init_from_string(results->verifycapstr);
    u.read_cap = read_cap;
    u.plaintext = plaintext;
    auto encryptor = crypto::aes::create_encryptor(read_cap->key());
    u.ciphertext = crypto::aes::encrypt_data(encryptor, plaintext);
    u.storage_index = *u.cap->get_storage_index();
    return u;
  }
  std::shared_ptr<DownloadNode> node_for(const Uploaded& u, runtime::WorkerPool* worker = nullptr) {
    download::DownloaderContext context;
    context.worker = worker;
    return std::make_shared<DownloadNode>(grid_->grid.io.get_executor(), u.cap,
                                          download::servers_of(*grid_->broker, u.storage_index),
                                          context);
  }
  // Server indexes in the broker's order for the file.
  std::vector<int> permuted(const Uploaded& u) {
    std::vector<int> order;
    for (const auto& server : grid_->broker->get_servers_for_psi(u.storage_index)) {
      order.push_back(grid_->index_of(server->get_serverid()));
    }
    return order;
  }
  // Server j's share files of the file.
  std::vector<fs::path> shares_on(const Uploaded& u, int j) {
    const std::string si = util::b2a(u.storage_index);
    const fs::path bucket = grid_->dir(j) / "storage" / "shares" / si.substr(0, 2) / si;
    std::vector<fs::path> found;
    if (fs::exists(bucket)) {
      for (const auto& e : fs::directory_iterator(bucket)) found.push_back(e.path());
    }
    return found;
  }
  // Starts a read on the loop; `done` becomes true when it ends, `failure` holds its error.
  struct Running {
    bool done = false;
    std::string failure;
  };
  void spawn_read(DownloadNode& node, download::IConsumer& out, std::uint64_t offset,
                  std::optional<std::uint64_t> size, Running& running) {
    auto shared = node.shared_from_this();
    auto run = [](std::shared_ptr<DownloadNode> node, download::IConsumer& out, std::uint64_t offset,
                  std::optional<std::uint64_t> size, Running& running) -> boost::asio::awaitable<void> {
      try {
        co_await node->read(out, offset, size);
      } catch (const std::exception& e) {
        running.failure = e.what();
      }
      running.done = true;
    };
    boost::asio::co_spawn(grid_->grid.io, run(shared, out, offset, size, running), boost::asio::detached);
  }
  std::string read(DownloadNode& node, std::uint64_t offset, std::optional<std::uint64_t> size) {
    Collect out;
    grid_->grid.run(node.read(out, offset, size));
    return out.bytes;
  }
  // Removes share `shnum` of the file from every server's directory.
  void remove_share(const Uploaded& u, int shnum) {
    const std::string si = util::b2a(u.storage_index);
    for (int j = 0; j < grid_->servers(); ++j) {
      fs::remove(grid_->dir(j) / "storage" / "shares" / si.substr(0, 2) / si / std::to_string(shnum));
    }
  }
  fs::path share_file(const Uploaded& u, int shnum) {
    const std::string si = util::b2a(u.storage_index);
    for (int j = 0; j < grid_->servers(); ++j) {
      const fs::path p = grid_->dir(j) / "storage" / "shares" / si.substr(0, 2) / si / std::to_string(shnum);
      if (fs::exists(p)) return p;
    }
    return {};
  }
  std::unique_ptr<UploadGrid> grid_;
};

TEST_F(DownloadThroughServers, WholeFilesAndRangesReadBackFromTenServers) {
  start(10);
  // Sizes: one short segment; several segments with a short tail; a size that is a multiple
  // of k x S (the last byte sits at the very end of a full segment).
  for (std::size_t size : {std::size_t{56}, std::size_t{1000000}, std::size_t{3 * 131073 * 2}}) {
    SCOPED_TRACE(size);
    const std::string plaintext = random_bytes_seeded(size, static_cast<unsigned>(size));
    const Uploaded u = upload(plaintext);
    auto node = node_for(u);
    EXPECT_TRUE(read(*node, 0, std::nullopt) == u.ciphertext);
    struct Case {
      std::uint64_t offset;
      std::optional<std::uint64_t> size;
    };
    const std::uint64_t s = size;
    for (const Case& c : {Case{17, 5}, Case{s - 1, 1}, Case{s - 1, 100}, Case{0, 1},
                          Case{131073 - 3, 10}, Case{s / 2, std::nullopt}}) {
      if (c.offset >= s) continue;
      SCOPED_TRACE("offset " + std::to_string(c.offset));
      const std::uint64_t n = std::min(c.size.value_or(s), s - c.offset);
      EXPECT_TRUE(read(*node, c.offset, c.size) == u.ciphertext.substr(c.offset, n));
    }
    // A fresh node reading the last byte first: the guessed segment size is right here, but
    // the first request is made before the UEB is known.
    auto fresh = node_for(u);
    EXPECT_EQ(read(*fresh, s - 1, 1), u.ciphertext.substr(s - 1));
  }
}

TEST_F(DownloadThroughServers, EmptyReadsAndReadsPastTheEndContactNoServer) {
  start(3);
  const Uploaded u = upload(random_bytes_seeded(1000, 3));
  auto node = node_for(u);
  EXPECT_EQ(read(*node, 0, 0), "");
  EXPECT_EQ(read(*node, 1000, std::nullopt), "");
  EXPECT_EQ(read(*node, 5000, 10), "");
  EXPECT_EQ(node->dyhb_sent(), 0u);
}

TEST_F(DownloadThroughServers, TooFewSharesFailWithTheirOwnErrors) {
  start(4);
  const Uploaded u = upload(random_bytes_seeded(200000, 4));
  // k - 1 shares left in the grid.
  for (int shnum = 2; shnum < 10; ++shnum) remove_share(u, shnum);
  auto node = node_for(u);
  try {
    read(*node, 0, std::nullopt);
    ADD_FAILURE() << "a read with k - 1 shares succeeded";
  } catch (const download::NotEnoughSharesError& e) {
    EXPECT_NE(std::string(e.what()).find("ran out of shares: complete="), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("need 3"), std::string::npos) << e.what();
  }
  for (int shnum = 0; shnum < 2; ++shnum) remove_share(u, shnum);
  auto none = node_for(u);
  try {
    read(*none, 0, 10);
    ADD_FAILURE() << "a read with no shares succeeded";
  } catch (const download::NoSharesError& e) {
    EXPECT_EQ(std::string(e.what()), "no shares (need 3). Last failure: None");
  }
}

TEST_F(DownloadThroughServers, ReadCompletesWithNMinusKServersKilled) {
  UploadGrid& g = start(10);
  const std::string plaintext = random_bytes_seeded(600000, 5);
  const Uploaded u = upload(plaintext);
  auto node = node_for(u);
  // The first segment comes from whichever shares answered first; then seven servers die.
  EXPECT_EQ(read(*node, 0, 1000), u.ciphertext.substr(0, 1000));
  for (int j = 0; j < 7; ++j) g.process(j).kill();
  EXPECT_TRUE(read(*node, 0, std::nullopt) == u.ciphertext);
}

TEST_F(DownloadThroughServers, ImmutableNodesDecryptFromAnyOffsetAndShareOneDownloadNode) {
  UploadGrid& g = start(10);
  const std::string plaintext = random_bytes_seeded(400000, 6);
  auto results = g.upload(plaintext);
  const auto cap = caps::CHKFileURI::init_from_string(results->get_uri());
  const std::string si = *cap->get_storage_index();
  download::ImmutableFileNode node(cap, download::broker_context(g.grid.io.get_executor(), *g.broker));
  struct Case {
    std::uint64_t offset;
    std::optional<std::uint64_t> size;
  };
  // Segments are decrypted where they are decoded: on the loop, or on a worker.
  runtime::WorkerPool worker(2);
  download::FileNodeContext with_worker = download::broker_context(g.grid.io.get_executor(), *g.broker);
  with_worker.worker = &worker;
  download::ImmutableFileNode worker_node(cap, with_worker);
  for (download::ImmutableFileNode* reader : {&node, &worker_node}) {
    for (const Case& c : {Case{17, 5}, Case{0, 16}, Case{15, 2}, Case{131072, 1000}, Case{399999, 50},
                          Case{400000, 1}, Case{100, std::nullopt}}) {
      SCOPED_TRACE(std::to_string(c.offset) + (reader == &node ? "" : " with a worker"));
      Collect out;
      g.grid.run(reader->read(out, c.offset, c.size));
      const std::uint64_t end = std::min<std::uint64_t>(c.offset + c.size.value_or(400000), 400000);
      EXPECT_TRUE(out.bytes == plaintext.substr(std::min<std::uint64_t>(c.offset, 400000),
                                                end > c.offset ? end - c.offset : 0));
    }
  }
  // The node's ciphertext reads stay ciphertext: the file's bytes encrypted at their offsets.
  {
    Collect out;
    g.grid.run(worker_node.ciphertext_node().read(out, 5, 300000));
    crypto::aes::Encryptor encryptor = crypto::aes::create_encryptor_at(cap->key(), 5);
    EXPECT_TRUE(out.bytes == crypto::aes::encrypt_data(encryptor, std::string_view(plaintext).substr(5, 300000)));
  }
  // Concurrent reads of one node share its download node: the shares were found once.
  DownloadNode& shared = node.ciphertext_node().download_node();
  const std::size_t queries = shared.dyhb_sent();
  Collect a, b, c;
  int finished = 0;
  auto run = [&](Collect& out, std::uint64_t offset) -> boost::asio::awaitable<void> {
    co_await node.read(out, offset, 150000);
    ++finished;
  };
  boost::asio::co_spawn(g.grid.io, run(a, 0), boost::asio::detached);
  boost::asio::co_spawn(g.grid.io, run(b, 100000), boost::asio::detached);
  boost::asio::co_spawn(g.grid.io, run(c, 250000), boost::asio::detached);
  EXPECT_TRUE(g.eventually([&] { return finished == 3; }, 60));
  EXPECT_TRUE(a.bytes == plaintext.substr(0, 150000));
  EXPECT_TRUE(b.bytes == plaintext.substr(100000, 150000));
  EXPECT_TRUE(c.bytes == plaintext.substr(250000, 150000));
  EXPECT_EQ(shared.dyhb_sent(), queries);
  EXPECT_EQ(g.grid.run(node.download_to_data()), plaintext);
  // Equality by cap.
  download::ImmutableFileNode same(cap, download::broker_context(g.grid.io.get_executor(), *g.broker));
  EXPECT_TRUE(same == node);
  EXPECT_EQ(same.hash(), node.hash());
  try {
    g.grid.run(node.check());
    ADD_FAILURE() << "check ran";
  } catch (const download::NotAvailableYet&) {
  }
}

TEST_F(DownloadThroughServers, ACorruptBlockWithExactlyKSharesFailsAndNeverGivesWrongBytes) {
  start(3);
  const Uploaded u = upload(random_bytes_seeded(300000, 8));
  for (int shnum = 3; shnum < 10; ++shnum) remove_share(u, shnum);
  {
    auto node = node_for(u);
    EXPECT_TRUE(read(*node, 0, std::nullopt) == u.ciphertext);
  }
  // A byte of share 1's first block, past the container header and the share header.
  const fs::path path = share_file(u, 1);
  ASSERT_FALSE(path.empty());
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(12 + 36 + 100);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x20);
    f.seekp(12 + 36 + 100);
    f.write(&c, 1);
  }
  auto node = node_for(u);
  try {
    read(*node, 0, 10);
    ADD_FAILURE() << "a read of a corrupt block succeeded";
  } catch (const download::NotEnoughSharesError& e) {
    EXPECT_NE(std::string(e.what()).find("ran out of shares"), std::string::npos) << e.what();
  }
  // Segment 1 does not use the corrupt block: it is still read.
  EXPECT_TRUE(read(*node, 131073, 10) == u.ciphertext.substr(131073, 10));
  // Through an immutable file node that decrypts on a worker: not one byte of the bad
  // segment reaches the consumer, and the good one decrypts.
  runtime::WorkerPool worker(2);
  download::FileNodeContext context = download::broker_context(grid_->grid.io.get_executor(), *grid_->broker);
  context.worker = &worker;
  download::ImmutableFileNode file(u.read_cap, context);
  Collect out;
  EXPECT_THROW(grid_->grid.run(file.read(out, 0, std::nullopt)), download::NotEnoughSharesError);
  EXPECT_TRUE(out.bytes.empty());
  Collect later;
  grid_->grid.run(file.read(later, 131073, 1000));
  EXPECT_TRUE(later.bytes == u.plaintext.substr(131073, 1000));
}

// Frozen servers (SIGSTOP) holding shares in use: their block requests become overdue, other
// shares are started in their place and the read completes.
TEST_F(DownloadThroughServers, FrozenServersAreReplacedAfterTheOverdueTime) {
  UploadGrid& g = start(10);
  const Uploaded u = upload(random_bytes_seeded(500000, 9));
  auto node = node_for(u);
  EXPECT_EQ(read(*node, 0, 1000), u.ciphertext.substr(0, 1000));
  for (int j = 0; j < 7; ++j) g.process(j).send_signal(SIGSTOP);
  std::string got;
  EXPECT_NO_THROW(got = read(*node, 0, std::nullopt));
  for (int j = 0; j < 7; ++j) g.process(j).send_signal(SIGCONT);
  EXPECT_TRUE(got == u.ciphertext);
}

// Every byte of one share of a small multi-segment file flipped in turn on disk. With four
// shares (k = 3) every read returns the right bytes. With exactly k shares a read gives the
// right bytes or fails, never wrong bytes, and a flipped block byte fails the read with
// NotEnoughSharesError and is reported to its server. Every other node checks and decodes on
// a worker (the block hashes are then checked after the segment's blocks are all in).
TEST_F(DownloadThroughServers, EveryByteOfOneShareFlippedOnDisk) {
  start(4, {{"k", 3}, {"n", 4}, {"happy", 4}, {"max_segment_size", 60}});
  runtime::WorkerPool worker(1);
  const auto worker_for = [&](std::uint64_t at) { return at % 2 == 0 ? &worker : nullptr; };
  const Uploaded u = upload(random_bytes_seeded(200, 11));
  int victim = -1;
  fs::path path;
  for (int j = 0; j < 4 && victim < 0; ++j) {
    const auto found = shares_on(u, j);
    if (found.size() == 1) {
      victim = j;
      path = found.front();
    }
  }
  ASSERT_GE(victim, 0);
  const std::uint64_t size = ueb_and_end(path).second;
  for (std::uint64_t at = CONTAINER_HEADER; at < size; ++at) {
    SCOPED_TRACE("byte " + std::to_string(at));
    flip_byte(path, at);
    auto node = node_for(u, worker_for(at));
    std::string got;
    ASSERT_NO_THROW(got = read(*node, 0, std::nullopt));
    ASSERT_TRUE(got == u.ciphertext);
    flip_byte(path, at);
  }
  // Exactly k shares left.
  for (int j = 0; j < 4; ++j) {
    if (j == victim) continue;
    for (const auto& p : shares_on(u, j)) fs::remove(p);
    break;
  }
  // Blocks: segments of 60 bytes (blocks of 20), the tail of 20 bytes (a block of 7), after
  // the 36-byte header.
  const std::uint64_t data_start = 36, data_end = 36 + 3 * 20 + 7;
  for (std::uint64_t at = CONTAINER_HEADER; at < size; ++at) {
    SCOPED_TRACE("byte " + std::to_string(at));
    const std::uint64_t share_at = at - CONTAINER_HEADER;
    const std::size_t before = advisories(grid_->dir(victim));
    flip_byte(path, at);
    auto node = node_for(u, worker_for(at));
    std::string got;
    bool failed = false;
    try {
      got = read(*node, 0, std::nullopt);
    } catch (const download::NotEnoughSharesError&) {
      failed = true;
    } catch (const download::BadCiphertextHashError&) {
      failed = true;
    }
    flip_byte(path, at);
    if (!failed) ASSERT_TRUE(got == u.ciphertext);
    if (share_at >= data_start && share_at < data_end) {
      EXPECT_TRUE(failed);
      EXPECT_TRUE(grid_->eventually([&] { return advisories(grid_->dir(victim)) > before; }, 5));
    }
  }
}

TEST_F(DownloadThroughServers, TenSharesOnOneServer) {
  start(1, {{"k", 3}, {"n", 10}, {"happy", 1}});
  const Uploaded u = upload(random_bytes_seeded(300000, 12));
  ASSERT_EQ(shares_on(u, 0).size(), 10u);
  auto node = node_for(u);
  EXPECT_TRUE(read(*node, 0, std::nullopt) == u.ciphertext);
  EXPECT_EQ(node->dyhb_sent(), 1u);
  std::set<int> used;
  for (const auto& e : node->status()->block_requests()) used.insert(e->shnum);
  EXPECT_GE(used.size(), 3u);
}

// More than ten servers, the first ten in the file's order frozen: their share queries stay
// unanswered, become overdue after 10 s, and the eleventh server is asked; the read completes
// from its share. The late answers still count once the servers wake.
TEST_F(DownloadThroughServers, OverdueShareQueriesLetTheNextServerBeAskedAndLateAnswersCount) {
  UploadGrid& g = start(11, {{"k", 1}, {"n", 11}, {"happy", 7}});
  const Uploaded u = upload(random_bytes_seeded(5000, 13));
  const std::vector<int> order = permuted(u);
  ASSERT_EQ(order.size(), 11u);
  for (std::size_t i = 0; i < 10; ++i) g.process(order[i]).send_signal(SIGSTOP);
  auto node = node_for(u);
  Collect out;
  Running running;
  spawn_read(*node, out, 0, std::nullopt, running);
  EXPECT_TRUE(g.eventually([&] { return node->dyhb_sent() == 10; }, 5));
  g.eventually([] { return false; }, 2);
  EXPECT_EQ(node->dyhb_sent(), 10u);  // ten outstanding, none overdue yet
  EXPECT_TRUE(g.eventually([&] { return running.done; }, 30));
  for (std::size_t i = 0; i < 10; ++i) g.process(order[i]).send_signal(SIGCONT);
  EXPECT_EQ(running.failure, "");
  EXPECT_TRUE(out.bytes == u.ciphertext);
  EXPECT_EQ(node->dyhb_sent(), 11u);
  EXPECT_TRUE(g.eventually([&] { return node->shares().size() == 11; }, 20));
}

// A share whose UEB does not hash to the cap's is abandoned and its server advised; the
// others complete the read. The other servers are frozen until the bad share has been tried,
// so it is the first share the read sees.
TEST_F(DownloadThroughServers, ABadUebIsAbandonedAdvisedAndOthersComplete) {
  UploadGrid& g = start(4, {{"k", 3}, {"n", 4}, {"happy", 4}});
  const Uploaded u = upload(random_bytes_seeded(50000, 14));
  const fs::path path = shares_on(u, 0).at(0);
  flip_byte(path, ueb_and_end(path).first + 10);
  for (int j = 1; j < 4; ++j) g.process(j).send_signal(SIGSTOP);
  auto node = node_for(u);
  Collect out;
  Running running;
  spawn_read(*node, out, 0, std::nullopt, running);
  const bool abandoned = g.eventually([&] {
    return !node->shares().empty() && !node->shares().front()->alive();
  }, 10);
  for (int j = 1; j < 4; ++j) g.process(j).send_signal(SIGCONT);
  EXPECT_TRUE(abandoned);
  EXPECT_TRUE(g.eventually([&] { return running.done; }, 30));
  EXPECT_EQ(running.failure, "");
  EXPECT_TRUE(out.bytes == u.ciphertext);
  EXPECT_TRUE(g.eventually([&] { return advisories(g.dir(0)) == 1; }, 5));
}

// A bad block fails only that block: its share is still used for later segments, and the
// segment is completed from another share (the fourth server is frozen until then, so the
// first fetch starts with the corrupt share).
TEST_F(DownloadThroughServers, ABadBlockFailsOnlyThatBlock) {
  UploadGrid& g = start(4, {{"k", 3}, {"n", 4}, {"happy", 4}, {"max_segment_size", 3000}});
  const Uploaded u = upload(random_bytes_seeded(9000, 15));
  const fs::path path = shares_on(u, 0).at(0);
  flip_byte(path, CONTAINER_HEADER + 36 + 5);  // in block 0
  g.process(3).send_signal(SIGSTOP);
  auto node = node_for(u);
  Collect out;
  Running running;
  spawn_read(*node, out, 0, std::nullopt, running);
  const bool corrupt = g.eventually([&] {
    for (const auto& s : node->shares()) {
      if (s->had_corruption()) return true;
    }
    return false;
  }, 10);
  g.process(3).send_signal(SIGCONT);
  EXPECT_TRUE(corrupt);
  EXPECT_TRUE(g.eventually([&] { return running.done; }, 30));
  EXPECT_EQ(running.failure, "");
  EXPECT_TRUE(out.bytes == u.ciphertext);
  for (const auto& s : node->shares()) {
    if (s->had_corruption()) EXPECT_TRUE(s->alive());
  }
  EXPECT_TRUE(g.eventually([&] { return advisories(g.dir(0)) == 1; }, 5));
}

// A segment size other than the guessed one: the first request, made at the guessed size,
// does not cover the offset and is made again with the actual size.
TEST_F(DownloadThroughServers, AWrongGuessedSegmentSizeIsCorrected) {
  start(10, {{"k", 3}, {"n", 10}, {"happy", 7}, {"max_segment_size", 50000}});
  const Uploaded u = upload(random_bytes_seeded(400000, 16));
  struct Case {
    std::uint64_t offset, size;
  };
  for (const Case& c : {Case{200000, 10}, Case{399999, 1}, Case{131072, 70000}, Case{0, 400000}}) {
    SCOPED_TRACE(c.offset);
    auto node = node_for(u);
    EXPECT_NE(node->guessed_segment_size(), 50001u);
    EXPECT_TRUE(read(*node, c.offset, c.size) == u.ciphertext.substr(c.offset, c.size));
    EXPECT_EQ(node->file()->sizes().segment_size, 50001u);
  }
}

// The read is its consumer's streaming producer: paused after its first write it writes no
// more until resumed; stopped, it fails with DownloadStopped and unregisters.
TEST_F(DownloadThroughServers, ConsumersPauseResumeAndStopTheRead) {
  UploadGrid& g = start(10);
  const Uploaded u = upload(random_bytes_seeded(700000, 17));
  runtime::WorkerPool worker(1);
  auto node = node_for(u, &worker);
  {
    Steering out;
    out.pause_after_first = true;
    Running running;
    spawn_read(*node, out, 0, std::nullopt, running);
    EXPECT_TRUE(g.eventually([&] { return out.writes == 1; }, 20));
    g.eventually([] { return false; }, 0.5);
    EXPECT_EQ(out.writes, 1);
    EXPECT_TRUE(out.registered_streaming);
    EXPECT_EQ(node->status()->get_status(), "idle");  // read-ahead done, nothing new asked
    out.producer->resume_producing();
    EXPECT_TRUE(g.eventually([&] { return running.done; }, 30));
    EXPECT_EQ(running.failure, "");
    EXPECT_TRUE(out.bytes == u.ciphertext);
    EXPECT_EQ(out.unregistered, 1);
    const auto& reads = node->status()->read_events();
    ASSERT_FALSE(reads.empty());
    EXPECT_GT(reads.back()->paused_time, 0.4);
    EXPECT_EQ(reads.back()->bytes_returned, 700000u);
    EXPECT_EQ(node->status()->get_progress(), 1.0);
  }
  {
    Steering out;
    out.stop_after = 2;
    Running running;
    spawn_read(*node, out, 0, std::nullopt, running);
    EXPECT_TRUE(g.eventually([&] { return running.done; }, 30));
    EXPECT_EQ(running.failure, "our Consumer called stopProducing()");
    EXPECT_EQ(out.writes, 2);
    EXPECT_EQ(out.unregistered, 1);
  }
}

// A cancelled segment request never gets its result; another request for the same segment
// still does, and the node goes on serving.
TEST_F(DownloadThroughServers, CancelledSegmentRequestsNeverAnswer) {
  UploadGrid& g = start(10);
  const Uploaded u = upload(random_bytes_seeded(600000, 18));
  auto node = node_for(u);
  int called = 0;
  auto first = node->request_segment(2, [&] { ++called; });
  auto second = node->request_segment(2);
  auto lone = node->request_segment(3, [&] { ++called; });
  first->cancel();
  lone->cancel();
  EXPECT_TRUE(g.eventually([&] { return second->done(); }, 30));
  g.eventually([] { return false; }, 0.3);
  EXPECT_EQ(called, 0);
  EXPECT_FALSE(first->done());
  EXPECT_TRUE(first->cancelled());
  EXPECT_TRUE(second->get().data == u.ciphertext.substr(2 * 131073, 131073));
  // After a cancel the node still answers new requests for the cancelled segment.
  const download::Segment s3 = g.grid.run(node->get_segment(3));
  EXPECT_EQ(s3.offset, 3 * 131073u);
  EXPECT_TRUE(s3.data == u.ciphertext.substr(3 * 131073, 131073));
  EXPECT_EQ(g.grid.run(node->get_segsize()), 131073u);
  // Segment numbers beyond the file fail once the UEB is known.
  EXPECT_THROW(g.grid.run(node->get_segment(5)), download::BadSegmentNumberError);
}

// Immutable file nodes: one download node and one status per file node, registered with the
// terminator and the history; the stats count every read.
TEST_F(DownloadThroughServers, FileNodesRegisterTheirDownloadWithTheClient) {
  UploadGrid& g = start(10);
  const std::string plaintext = random_bytes_seeded(300000, 19);
  auto results = g.upload(plaintext);
  const auto cap = caps::CHKFileURI::init_from_string(results->get_uri());
  struct Terminator final : download::ITerminator {
    void register_stoppable(std::weak_ptr<download::IStoppable> s) override { stoppables.push_back(s); }
    std::vector<std::weak_ptr<download::IStoppable>> stoppables;
  } terminator;
  struct History final : download::IDownloadHistory {
    void add_download(std::shared_ptr<download::DownloadStatus> s) override { statuses.push_back(s); }
    std::vector<std::shared_ptr<download::DownloadStatus>> statuses;
  } history;
  std::map<std::string, std::int64_t> stats;
  runtime::WorkerPool worker(1);
  download::FileNodeContext context = download::broker_context(g.grid.io.get_executor(), *g.broker);
  context.terminator = &terminator;
  context.history = &history;
  context.worker = &worker;
  context.count = [&](const std::string& name, std::int64_t n) { stats[name] += n; };
  download::ImmutableFileNode node(cap, context);
  Collect a, b;
  g.grid.run(node.read(a, 17, 5));
  g.grid.run(node.read(b, 100000, 1000));
  EXPECT_EQ(a.bytes, plaintext.substr(17, 5));
  EXPECT_TRUE(b.bytes == plaintext.substr(100000, 1000));
  EXPECT_EQ(terminator.stoppables.size(), 1u);
  ASSERT_EQ(history.statuses.size(), 1u);
  EXPECT_EQ(history.statuses[0], node.ciphertext_node().download_status());
  EXPECT_EQ(history.statuses[0]->read_events().size(), 2u);
  EXPECT_GT(history.statuses[0]->read_events()[0]->decrypt_time, 0.0);
  EXPECT_EQ(stats["downloader.files_downloaded"], 2);
  EXPECT_EQ(stats["downloader.bytes_downloaded"], 1005);
  bool aes = false;
  for (const auto& e : history.statuses[0]->misc_events()) aes = aes || e->what == "AES";
  EXPECT_TRUE(aes);
  // The terminator stops the download node: later reads fail, none hangs.
  terminator.stoppables[0].lock()->stop();
  Collect c;
  EXPECT_THROW(g.grid.run(node.read(c, 200000, 10)), download::DownloadStopped);
  // The literal node's properties.
  const auto lit = caps::LiteralFileURI::init_from_string("URI:LIT:" + util::b2a("0123456789"));
  download::LiteralFileNode literal(lit);
  Collect l1, l2;
  literal.read(l1, 3, 100);
  literal.read(l2, 20, std::nullopt);
  EXPECT_EQ(l1.bytes, "3456789");
  EXPECT_EQ(l2.bytes, "");
  EXPECT_FALSE(literal == node);
  EXPECT_TRUE(literal != node);
  EXPECT_EQ(g.grid.run(literal.get_current_size()), 10u);
  g.grid.run(literal.check());
}

// Shares packed by hand from the layout tables, in both header versions, stored on three
// server processes through their bucket writers: the downloader reads them whole and in
// ranges.
TEST_F(DownloadThroughServers, HandPackedSharesOfBothVersionsReadFromServers) {
  UploadGrid& g = start(3);
  struct Case {
    int version;
    std::size_t size;
    std::uint64_t segment;
  };
  for (const Case& c : {Case{1, 100, 40}, Case{2, 100, 40}, Case{2, 300000, 131072}, Case{1, 81, 40}}) {
    SCOPED_TRACE("version " + std::to_string(c.version) + " size " + std::to_string(c.size));
    const download_test::PackedFile f(c.size, c.version, 0, c.segment);
    const auto servers = g.broker->get_servers_for_psi(f.params.storage_index);
    ASSERT_EQ(servers.size(), 3u);
    for (int sh = 0; sh < f.n; ++sh) {
      struct Canary final : remote::Referenceable {
        Canary() : Referenceable(schema()) {}
        static const remote::InterfaceSchema& schema() {
          static const remote::InterfaceSchema s("RIUploadCanary.varno", {});
          return s;
        }
      };
      auto storage = servers[static_cast<std::size_t>(sh)]->get_storage_server();
      const std::set<std::uint32_t> wanted{static_cast<std::uint32_t>(sh)};
      const grid::AllocatedBuckets buckets = g.grid.run(storage->allocate_buckets(
          f.params.storage_index, std::string(32, 'r'), std::string(32, 'c'), wanted,
          f.shares[static_cast<std::size_t>(sh)].size(), std::make_shared<Canary>()));
      ASSERT_EQ(buckets.writers.size(), 1u);
      immutable::RemoteBucketWriterProxy writer(buckets.writers.begin()->second);
      g.grid.run(writer.write(0, f.shares[static_cast<std::size_t>(sh)]));
      g.grid.run(writer.close());
    }
    Uploaded u;
    u.cap = std::make_shared<const caps::CHKFileVerifierURI>(
        f.params.storage_index, f.params.uri_extension_hash, static_cast<std::uint64_t>(f.k),
        static_cast<std::uint64_t>(f.n), c.size);
    u.storage_index = f.params.storage_index;
    u.ciphertext = f.ciphertext;
    auto node = node_for(u);
    EXPECT_TRUE(read(*node, 0, std::nullopt) == f.ciphertext);
    auto fresh = node_for(u);
    EXPECT_TRUE(read(*fresh, c.size - 1, 1) == f.ciphertext.substr(c.size - 1));
    EXPECT_TRUE(read(*fresh, 17, 5) == f.ciphertext.substr(17, 5));
    for (const auto& share : fresh->shares()) EXPECT_FALSE(share->had_corruption());
  }
}

}  // namespace

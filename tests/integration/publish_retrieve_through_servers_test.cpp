// Publishing and retrieving mutable files over storage servers in their own processes,
// reached through the storage broker: round trips of both formats at the sizes where the
// segment arithmetic changes, a new version over the map, ranges, two writers racing,
// corrupted shares on disk, verify mode, placement, servers lost while the shares are sent,
// in-place updates, and the consumer's pause and stop.

#include "ferrowind/mutable/mutable_file_node.hpp"
#include "ferrowind/mutable/publish.hpp"
#include "ferrowind/mutable/retrieve.hpp"
#include "ferrowind/mutable/servermap_updater.hpp"
#include "ferrowind/storage/common.hpp"
#include "ferrowind/util/base32.hpp"
#include "runtime/worker.hpp"
#include "integration/counted_servers.hpp"
#include "integration/mutable_grid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace mutable_test {
namespace {

using integration::MutableGrid;

constexpr std::uint64_t SEG = 131073;  // the MDMF segment size for k = 3
constexpr std::uint64_t CONTAINER_DATA_OFFSET = 468;

std::string contents(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// Collects what a retrieve delivers; can pause the producer after each write and resume it
// on a later turn, or stop it after a number of writes.
class Collector final : public IConsumer {
 public:
  explicit Collector(boost::asio::io_context* io = nullptr) : io_(io) {}
  void register_producer(IPushProducer& p, bool streaming) override {
    producer = &p;
    registered = streaming;
  }
  void unregister_producer() override { unregistered = true; }
  void write(std::string_view data) override {
    out.append(data);
    ++writes;
    if (stop_after && writes == *stop_after) producer->stop_producing();
    if (pause_each && io_) {
      producer->pause_producing();
      ++pauses;
      IPushProducer* p = producer;
      boost::asio::post(*io_, [p] { p->resume_producing(); });
    }
  }
  std::string out;
  int writes = 0;
  int pauses = 0;
  bool pause_each = false;
  std::optional<int> stop_after;
  IPushProducer* producer = nullptr;
  bool registered = false;
  bool unregistered = false;

 private:
  boost::asio::io_context* io_;
};

class PublishRetrieve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    grid = new MutableGrid(std::filesystem::temp_directory_path() /
                               ("varno-publish-" + std::to_string(::getpid())),
                           10);
  }
  static void TearDownTestSuite() {
    delete grid;
    grid = nullptr;
  }

  MutableGrid& g() { return *grid; }
  // Lets writes still in flight finish.
  void settle() {
    g().io.restart();
    g().io.run_for(std::chrono::milliseconds(300));
  }
  asio::any_io_executor ex() { return g().io.get_executor(); }

  std::shared_ptr<ServerMap> update(IMutableFileNode& node, std::shared_ptr<ServerMap> map,
                                    std::string_view mode, const IServerSource* source = nullptr,
                                    std::optional<ServermapUpdater::UpdateRange> range = std::nullopt) {
    if (!map) map = std::make_shared<ServerMap>();
    auto updater = ServermapUpdater::create(ex(), g().clock, node, source ? *source : *g().source,
                                            map, mode, false, range);
    return runtime::run_until_complete(g().io, updater->update());
  }

  void publish(IMutableFileNode& node, std::shared_ptr<ServerMap> map, const std::string& data,
               const IServerSource* source = nullptr, runtime::WorkerPool* worker = nullptr) {
    Publish p(ex(), g().clock, node, source ? *source : *g().source, std::move(map), worker);
    MutableData uploadable(data);
    runtime::run_until_complete(g().io, p.publish(uploadable));
  }

  std::string retrieve(IMutableFileNode& node, std::shared_ptr<ServerMap> map, const Verinfo& v,
                       std::uint64_t offset = 0, std::optional<std::uint64_t> size = std::nullopt,
                       std::set<BadShareRecord>* bad = nullptr) {
    Retrieve r(ex(), g().clock, node, std::move(map), v);
    Collector c;
    auto found = runtime::run_until_complete(g().io, r.download(&c, offset, size));
    if (bad) *bad = found;
    // A read of nothing needs no producer; any other registers and unregisters.
    EXPECT_EQ(c.registered, c.unregistered);
    EXPECT_EQ(c.registered, size.value_or(v.data_length - offset) != 0);
    return c.out;
  }

  // Reads the best version through a fresh map.
  std::string read_best(IMutableFileNode& node) {
    auto map = update(node, nullptr, MODE_READ);
    auto best = map->best_recoverable_version();
    if (!best) throw std::runtime_error("no recoverable version");
    return retrieve(node, map, *best);
  }

  std::filesystem::path share_file(const ServerPtr& server, const IMutableFileNode& node, std::uint32_t shnum) {
    return g().base / server->get_serverid().substr(7) / "storage" / "shares" /
           storage::storage_index_to_dir(node.get_storage_index()) / std::to_string(shnum);
  }

  void flip_byte(const std::filesystem::path& file, std::uint64_t data_offset) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << file;
    f.seekg(static_cast<std::streamoff>(CONTAINER_DATA_OFFSET + data_offset));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5a);
    f.seekp(static_cast<std::streamoff>(CONTAINER_DATA_OFFSET + data_offset));
    f.write(&c, 1);
  }

  // The server that holds `shnum` in a map.
  static ServerPtr holder(const ServerMap& map, std::uint32_t shnum) {
    for (const auto& [key, known] : map.get_known_shares()) {
      if (key.second == shnum) return known.server;
    }
    return nullptr;
  }

  static MutableGrid* grid;
};

MutableGrid* PublishRetrieve::grid = nullptr;

TEST_F(PublishRetrieve, RoundTripsOfBothFormatsAtTheSegmentBoundaries) {
  struct Case {
    int format;
    std::size_t size;
  };
  const Case cases[] = {
      {SDMF_VERSION, 0}, {SDMF_VERSION, 1}, {SDMF_VERSION, SEG}, {SDMF_VERSION, 3 * SEG + 1},
      {MDMF_VERSION, 0}, {MDMF_VERSION, 1}, {MDMF_VERSION, SEG}, {MDMF_VERSION, 3 * SEG + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.format) + ", " + std::to_string(c.size) + " bytes");
    TestKeys keys;
    MutableTestNode node(c.format, keys);
    const std::string data = contents(c.size, c.size + 7);
    publish(node, nullptr, data);  // a new file: sequence number 1, empty slots only
    auto map = update(node, nullptr, MODE_READ);
    const auto best = map->best_recoverable_version();
    ASSERT_TRUE(best);
    EXPECT_EQ(best->seqnum, 1u);
    EXPECT_EQ(best->data_length, c.size);
    EXPECT_EQ(best->salt.has_value(), c.format == SDMF_VERSION);
    if (c.format == MDMF_VERSION) EXPECT_EQ(best->segment_size, SEG);
    if (c.format == SDMF_VERSION) EXPECT_EQ(best->segment_size, (c.size + 2) / 3 * 3);
    EXPECT_EQ(node.hints.at("k"), 3u);
    EXPECT_EQ(retrieve(node, map, *best), data);
    // A reader holding only the capability gets the same bytes (public key from the shares).
    MutableTestNode reader(c.format, keys, 3, 10, false);
    EXPECT_EQ(read_best(reader), data);
    if (c.size > 1) {
      EXPECT_EQ(retrieve(node, map, *best, c.size / 2, 1), data.substr(c.size / 2, 1));
    }
    // Every server took one share of the new version.
    auto all = update(node, nullptr, MODE_CHECK);
    EXPECT_EQ(all->get_known_shares().size(), 10u);
    EXPECT_EQ(all->make_sharemap().size(), 10u);
  }
}

TEST_F(PublishRetrieve, ALongShareIsStreamedInGuardedCallsInTwoRounds) {
  // k = 1: each share holds the whole file, a little more than one call carries. It goes in
  // calls of about STREAM_CHUNK_BYTES, the first one guarded by what the map saw.
  TestKeys keys;
  MutableTestNode node(MDMF_VERSION, keys, 1, 2);
  const std::string v1 = contents(MAX_SLOT_WRITE_BYTES + 1000, 13);
  CountedSource counted(*g().source, keys.storage_index, 2);
  // A new file replaces nothing: both shares stream at once, in one round.
  std::vector<std::size_t> servers_written;
  for (std::size_t i = 0; i < 2; ++i) {
    counted.storages[i]->before_write = [&servers_written, i] { servers_written.push_back(i); };
  }
  publish(node, nullptr, v1, &counted);
  ASSERT_EQ(servers_written.size(), 10u);
  EXPECT_EQ(std::set<std::size_t>(servers_written.begin(), servers_written.begin() + 2).size(), 2u);
  for (const auto& storage : counted.storages) {
    EXPECT_EQ(storage->writes, 5);
    EXPECT_LE(storage->largest_call, STREAM_CHUNK_BYTES + SEG + 4096);
    // Blocks that lie end to end go as one piece, not one piece per block.
    EXPECT_GE(storage->largest_piece, STREAM_CHUNK_BYTES);
    // The first call already reaches the share's end, so the share grows once, not per call.
    for (const auto& [shnum, ends] : storage->ends) {
      EXPECT_EQ(ends.front(), *std::max_element(ends.begin(), ends.end())) << "share " << shnum;
    }
  }
  auto stale = update(node, nullptr, MODE_WRITE, &counted);
  EXPECT_EQ(read_best(node), v1);
  // A new version over the map, then a writer with the older map: its first call is refused,
  // so nothing of it lands.
  // Such shares go in two rounds: share 1 is whole before share 0 (the last k) is touched,
  // so one version stays recoverable whenever the writer stops.
  auto map = update(node, nullptr, MODE_WRITE, &counted);
  const std::string v2 = contents(MAX_SLOT_WRITE_BYTES + 5000, 14);
  std::vector<std::uint32_t> order;
  const std::uint32_t holder_of_0 = holder(*map, 0) == counted.servers[0] ? 0 : 1;
  for (std::uint32_t i = 0; i < 2; ++i) {
    counted.storages[i]->before_write = [&order, i, holder_of_0] { order.push_back(i == holder_of_0 ? 0 : 1); };
  }
  runtime::WorkerPool worker(1);  // the segments' work off the loop
  publish(node, map, v2, &counted, &worker);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));
  // A writer with the older map: its first call is refused, and the second round never starts.
  MutableTestNode other(MDMF_VERSION, keys, 1, 2);
  order.clear();
  EXPECT_THROW(publish(other, stale, contents(MAX_SLOT_WRITE_BYTES + 10, 15), &counted), UncoordinatedWriteError);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1}));
  for (const auto& storage : counted.storages) storage->before_write = nullptr;
  EXPECT_EQ(read_best(node), v2);

  // SDMF: the share is built whole and cut into calls, the first claiming the slot.
  TestKeys sdmf_keys;
  MutableTestNode sdmf(SDMF_VERSION, sdmf_keys, 1, 2);
  CountedSource sdmf_servers(*g().source, sdmf_keys.storage_index, 2);
  const std::string v3 = contents(MAX_SLOT_WRITE_BYTES + 3000, 18);
  publish(sdmf, nullptr, v3, &sdmf_servers);
  for (const auto& storage : sdmf_servers.storages) {
    EXPECT_EQ(storage->writes, 2);
    for (const auto& [shnum, ends] : storage->ends) {
      EXPECT_EQ(ends.front(), *std::max_element(ends.begin(), ends.end())) << "share " << shnum;
    }
  }
  EXPECT_EQ(read_best(sdmf), v3);
  auto sdmf_map = update(sdmf, nullptr, MODE_WRITE, &sdmf_servers);
  publish(sdmf, sdmf_map, v1, &sdmf_servers);
  EXPECT_EQ(read_best(sdmf), v1);
}

// New contents that differ on their second reading.
class ChangingData final : public IMutableUploadable {
 public:
  explicit ChangingData(std::string data) : data_(std::move(data)) {}
  std::uint64_t get_size() const override { return data_.get_size(); }
  std::vector<std::string> read(std::uint64_t length) override {
    std::vector<std::string> out = data_.read(length);
    if (rewound_ && !out.empty() && !out.front().empty()) out.front()[0] ^= 1;
    return out;
  }
  std::uint64_t pos() const override { return data_.pos(); }
  void close() override {}
  void rewind() override {
    rewound_ = true;
    data_.rewind();
  }

 private:
  MutableData data_;
  bool rewound_ = false;
};

TEST_F(PublishRetrieve, ContentsThatChangeWhileStreamedEndThePublishWithOneVersionWhole) {
  TestKeys keys;
  MutableTestNode node(MDMF_VERSION, keys, 1, 2);
  const std::string v1 = contents(MAX_SLOT_WRITE_BYTES + 1000, 16);
  CountedSource counted(*g().source, keys.storage_index, 2);
  publish(node, nullptr, v1, &counted);
  auto map = update(node, nullptr, MODE_WRITE, &counted);
  Publish p(ex(), g().clock, node, counted, map);
  ChangingData changing(contents(MAX_SLOT_WRITE_BYTES + 1000, 17));
  try {
    runtime::run_until_complete(g().io, p.publish(changing));
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the new contents changed while they were published");
  }
  settle();
  // The first round (share 1) was written whole from the first reading before the second
  // reading differed: with k = 1 that version is recoverable; share 0 still holds the old.
  EXPECT_EQ(read_best(node), contents(MAX_SLOT_WRITE_BYTES + 1000, 17));
  auto all = update(node, nullptr, MODE_CHECK, &counted);
  EXPECT_EQ(all->recoverable_versions().size(), 2u);
}

TEST_F(PublishRetrieve, ANewVersionOverTheMapAndRangesOfEachVersion) {
  TestKeys keys;
  MutableTestNode node(MDMF_VERSION, keys);
  const std::string v1 = contents(2 * SEG + 500, 1);
  const std::string v2 = contents(3 * SEG + 1, 2);
  publish(node, nullptr, v1);
  auto map = update(node, nullptr, MODE_WRITE);
  const Verinfo first = *map->best_recoverable_version();
  struct Range {
    std::uint64_t offset;
    std::uint64_t size;
  };
  const Range v1_ranges[] = {{100, 100}, {0, SEG}, {SEG - 10, 20}, {2 * SEG + 499, 1}, {0, 2 * SEG + 500}};
  for (const Range& r : v1_ranges) {
    EXPECT_EQ(retrieve(node, map, first, r.offset, r.size), v1.substr(r.offset, r.size)) << r.offset;
  }
  {
    // Bytes 100 to 199: one fetch round of segment 0 from k shares.
    Retrieve r(ex(), g().clock, node, map, first);
    Collector c;
    runtime::run_until_complete(g().io, r.download(&c, 100, 100));
    EXPECT_EQ(c.out, v1.substr(100, 100));
    ASSERT_EQ(r.get_status().fetch_per_server.size(), 3u);
    for (const auto& [server, rounds] : r.get_status().fetch_per_server) EXPECT_EQ(rounds.size(), 1u);
  }
  // Which servers held which share before the new version.
  std::map<std::uint32_t, std::string> before;
  for (const auto& [key, known] : map->get_known_shares()) before[key.second] = key.first;

  publish(node, map, v2);
  // The map knows the placed shares of the new version, each where the old one was.
  const Verinfo second = *map->best_recoverable_version();
  EXPECT_EQ(second.seqnum, 2u);
  std::map<std::uint32_t, std::string> after;
  for (const auto& [key, known] : map->get_known_shares()) {
    if (known.verinfo == second) after[key.second] = key.first;
  }
  EXPECT_EQ(after, before);
  const Range v2_ranges[] = {{0, 1}, {SEG, SEG}, {3 * SEG, 1}, {5, 3 * SEG - 4}};
  auto fresh = update(node, nullptr, MODE_READ);
  ASSERT_EQ(*fresh->best_recoverable_version(), second);
  for (const Range& r : v2_ranges) {
    EXPECT_EQ(retrieve(node, fresh, second, r.offset, r.size), v2.substr(r.offset, r.size)) << r.offset;
  }
  EXPECT_EQ(fresh->highest_seqnum(), 2u);
  // The old version is gone from the servers: reading it through a map that lists it fails
  // instead of answering bytes of the new one.
  auto stale = std::make_shared<ServerMap>();
  for (const auto& [key, known] : fresh->get_known_shares()) stale->add_new_share(known.server, key.second, first, 0);
  EXPECT_THROW(retrieve(node, stale, first, 0, 10), NotEnoughSharesError);
  // Reading nothing finishes at once, even with a map that knows no share.
  EXPECT_EQ(retrieve(node, std::make_shared<ServerMap>(), second, 7, 0), "");
  // Ranges outside the file are refused.
  EXPECT_THROW(retrieve(node, fresh, second, 3 * SEG + 2, 0), std::out_of_range);
  EXPECT_THROW(retrieve(node, fresh, second, 3 * SEG, 2), std::out_of_range);
}

TEST_F(PublishRetrieve, AFirstPublishOntoAnExistingFileIsAnUncoordinatedWrite) {
  // Short shares, and shares long enough to be streamed: a publish without a map writes
  // every share as into an empty slot, in one round, and each first call is refused.
  struct Case {
    std::size_t size;
    int k, n;
  };
  for (const Case& c : {Case{5, 3, 10}, Case{MAX_SLOT_WRITE_BYTES + 1000, 1, 2}}) {
    SCOPED_TRACE(c.size);
    TestKeys keys;
    MutableTestNode node(MDMF_VERSION, keys, c.k, c.n);
    CountedSource servers(*g().source, keys.storage_index, static_cast<std::size_t>(c.n));
    const std::string first = contents(c.size, 21);
    publish(node, nullptr, first, &servers);
    try {
      publish(node, nullptr, contents(c.size, 22), &servers);
      FAIL() << "no failure";
    } catch (const UncoordinatedWriteError& e) {
      EXPECT_STREQ(e.what(),
                   "<UncoordinatedWriteError -- You, oh user, tried to change a file or directory at "
                   "the same time as another process was trying to change it.  To avoid data loss, "
                   "don't do this.  Please see docs/write_coordination.rst for details.>");
    }
    EXPECT_EQ(read_best(node), first);
  }
}

TEST_F(PublishRetrieve, TwoWritersRacing) {
  for (int format : {SDMF_VERSION, MDMF_VERSION}) {
    SCOPED_TRACE(format);
    TestKeys keys;
    MutableTestNode a(format, keys), b(format, keys);
    publish(a, nullptr, "version one");
    // One after the other over the same old map: the second writer's every test fails.
    auto map_a = update(a, nullptr, MODE_WRITE);
    auto map_b = update(b, nullptr, MODE_WRITE);
    publish(a, map_a, "written by a");
    EXPECT_THROW(publish(b, map_b, "written by b"), UncoordinatedWriteError);
    auto all = update(a, nullptr, MODE_CHECK);
    ASSERT_EQ(all->get_known_shares().size(), 10u);
    for (const auto& [key, known] : all->get_known_shares()) EXPECT_EQ(known.verinfo.seqnum, 2u);
    EXPECT_EQ(all->recoverable_versions().size(), 1u);
    EXPECT_EQ(read_best(a), "written by a");

    // Both at once: at least one loses; the file reads as one whole version.
    auto map_a2 = update(a, nullptr, MODE_WRITE);
    auto map_b2 = update(b, nullptr, MODE_WRITE);
    const std::string da = contents(300000, 11), db = contents(250000, 12);
    Publish pa(ex(), g().clock, a, *g().source, map_a2);
    Publish pb(ex(), g().clock, b, *g().source, map_b2);
    MutableData ua(da), ub(db);
    int uncoordinated = 0, done = 0;
    auto run = [&](Publish& p, MutableData& u) -> asio::awaitable<void> {
      try {
        co_await p.publish(u);
      } catch (const UncoordinatedWriteError&) {
        ++uncoordinated;
      }
      ++done;
    };
    asio::co_spawn(g().io, run(pa, ua), asio::detached);
    asio::co_spawn(g().io, run(pb, ub), asio::detached);
    g().io.restart();
    while (done < 2) g().io.run_one();
    EXPECT_GE(uncoordinated, 1);
    const std::string now = read_best(a);
    EXPECT_TRUE(now == da || now == db) << now.size();
  }
}

TEST_F(PublishRetrieve, EveryFlippedBlockByteIsCaughtAndTheShareReported) {
  TestKeys keys;
  MutableTestNode node(MDMF_VERSION, keys);
  const std::string data = contents(200, 3);  // one segment: blocks of 67 bytes
  publish(node, nullptr, data);
  auto map = update(node, nullptr, MODE_READ);
  const Verinfo v = *map->best_recoverable_version();
  const ServerPtr server = holder(*map, 0);
  ASSERT_TRUE(server);
  const std::uint64_t from = v.offsets.at("share_data"), to = v.offsets.at("block_hash_tree");
  ASSERT_EQ(to - from, 16u + 67u);
  const auto file = share_file(server, node, 0);
  for (std::uint64_t at = from; at < to; ++at) {
    SCOPED_TRACE(at);
    flip_byte(file, at);
    auto fresh = update(node, nullptr, MODE_READ);  // the map's copy of the share is not reused
    std::set<BadShareRecord> bad;
    ASSERT_EQ(retrieve(node, fresh, v, 0, std::nullopt, &bad), data);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad.begin()->serverid, server->get_serverid());
    EXPECT_EQ(bad.begin()->shnum, 0u);
    // One segment: the block is its tree's only leaf, checked through the share hash tree.
    EXPECT_NE(bad.begin()->failure.find("shnum[0]: corrupt hashes"), std::string::npos)
        << bad.begin()->failure;
    EXPECT_TRUE(fresh->is_bad_share(server->get_serverid(), 0));
    flip_byte(file, at);
  }
  // The server was told about the share.
  const auto dir = g().base / server->get_serverid().substr(7) / "storage" / "corruption-advisories";
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().find(util::si_b2a(keys.storage_index) + "-0") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(read_best(node), data);
}

TEST_F(PublishRetrieve, ExactlyKSharesWithOneCorruptRunsOutOfServers) {
  TestKeys keys;
  MutableTestNode node(MDMF_VERSION, keys, 3, 3);
  const std::string data = contents(1000, 4);
  publish(node, nullptr, data);
  auto map = update(node, nullptr, MODE_READ);
  const Verinfo v = *map->best_recoverable_version();
  flip_byte(share_file(holder(*map, 1), node, 1), v.offsets.at("share_data") + 20);
  auto fresh = update(node, nullptr, MODE_READ);
  try {
    retrieve(node, fresh, v);
    FAIL() << "no failure";
  } catch (const NotEnoughSharesError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("ran out of servers: have 0 of 1 segments; found 1 bad shares; have 2 "
                         "remaining shares of the right version; encoding 3-of-3, last failure: ",
                         0),
              0u)
        << text;
  }
}

TEST_F(PublishRetrieve, VerifyModeAnswersExactlyTheCorruptShare) {
  TestKeys keys;
  MutableTestNode node(SDMF_VERSION, keys);
  const std::string data = contents(5000, 5);
  publish(node, nullptr, data);
  auto map = update(node, nullptr, MODE_CHECK);
  const Verinfo v = *map->best_recoverable_version();
  const ServerPtr server = holder(*map, 6);
  flip_byte(share_file(server, node, 6), v.offsets.at("share_data") + 3);
  auto fresh = update(node, nullptr, MODE_CHECK);
  Retrieve r(ex(), g().clock, node, fresh, v, false, true);
  const auto bad = runtime::run_until_complete(g().io, r.download(nullptr));
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad.begin()->serverid, server->get_serverid());
  EXPECT_EQ(bad.begin()->shnum, 6u);
  EXPECT_NE(bad.begin()->failure.find("shnum[6]"), std::string::npos);
  // The read of a good version with a read-only... node that fetches its private key.
  MutableTestNode opened(SDMF_VERSION, keys, 3, 10, false);
  auto m = update(opened, nullptr, MODE_READ);
  Retrieve with_key(ex(), g().clock, opened, m, v, true);
  Collector c;
  runtime::run_until_complete(g().io, with_key.download(&c));
  EXPECT_EQ(c.out, data);
  ASSERT_TRUE(opened.privkey.has_value());
  EXPECT_EQ(*opened.encprivkey, keys.encprivkey);
}

TEST_F(PublishRetrieve, PlacementOnFourEmptyServers) {
  TestKeys keys;
  MutableTestNode node(MDMF_VERSION, keys);
  CountedSource four(*g().source, keys.storage_index, 4);
  publish(node, nullptr, "placed round robin", &four);
  auto map = update(node, nullptr, MODE_CHECK, &four);
  std::map<std::string, std::set<std::uint32_t>> by_server;
  for (const auto& [key, known] : map->get_known_shares()) by_server[key.first].insert(key.second);
  const std::vector<std::set<std::uint32_t>> expected = {{0, 4, 8}, {1, 5, 9}, {2, 6}, {3, 7}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(by_server[four.servers[i]->get_serverid()], expected[i]) << i;
  }
  EXPECT_EQ(read_best(node), "placed round robin");
}

TEST_F(PublishRetrieve, AnInPlaceUpdateRewritesOnlyTheTouchedSegment) {
  TestKeys keys;
  MutableTestNode node(MDMF_VERSION, keys);
  std::string data = contents(3 * SEG + 1, 6);
  publish(node, nullptr, data);
  node.size = data.size();
  struct Case {
    std::uint64_t offset;
    std::string change;
  };
  const Case cases[] = {
      {SEG + 1000, "x"},                       // one byte in the middle
      {SEG - 2, "across a segment boundary"},  // two segments
      {3 * SEG + 1, "appended at the end"},    // grows the tail segment
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const std::uint64_t first = c.offset / SEG;
    const std::uint64_t end = c.offset + c.change.size();
    const std::uint64_t last = end < data.size() ? (end - 1) / SEG : first;
    auto map = update(node, nullptr, MODE_WRITE, nullptr, ServermapUpdater::UpdateRange{first, last});
    const Verinfo v = *map->best_recoverable_version();
    std::map<std::uint32_t, UpdateData> update_data;
    std::map<std::uint32_t, std::vector<std::string>> trees;
    for (std::uint32_t s = 0; s < 10; ++s) {
      auto d = map->get_update_data_for_share_and_verinfo(s, v);
      ASSERT_TRUE(d);
      update_data[s] = *d;
      trees[s] = d->block_hashes;
    }
    Retrieve decoder(ex(), g().clock, node, map, v);
    const std::string start = runtime::run_until_complete(
        g().io, decoder.decode(checked_update_blocks(v, update_data, first, true), first));
    const std::string finish = runtime::run_until_complete(
        g().io, decoder.decode(checked_update_blocks(v, update_data, last, false), last));
    EXPECT_EQ(start, data.substr(first * SEG, SEG));
    TransformingUploadable upload(std::make_unique<MutableData>(c.change), c.offset, SEG, start, finish);
    CountedSource counted(*g().source, keys.storage_index);
    Publish p(ex(), g().clock, node, counted, map);
    runtime::run_until_complete(g().io, p.update(upload, c.offset, trees, v));
    data = data.substr(0, c.offset) + c.change +
           (end < data.size() ? data.substr(end) : std::string());
    node.size = data.size();
    EXPECT_EQ(read_best(node), data);
    // What went to each share: the touched segments' blocks and the metadata, no more.
    const std::uint64_t block = SEG / 3 + SALT_SIZE;
    const std::uint64_t tree = crypto::hash_tree_node_count(4) * 32;
    for (const auto& storage : counted.storages) {
      for (const auto& [shnum, bytes] : storage->written) {
        EXPECT_LE(bytes, (last - first + 1) * block + MDMF_SHARE_DATA_OFFSET + tree) << shnum;
        if (c.change.size() == 1) std::printf("one-byte update: share %u took %llu bytes\n", shnum, static_cast<unsigned long long>(bytes));
      }
    }
  }
}

TEST_F(PublishRetrieve, ACorruptUpdateDataBlockIsNotUsed) {
  TestKeys keys;
  MutableTestNode node(MDMF_VERSION, keys);
  publish(node, nullptr, contents(SEG + 5, 9));
  auto map = update(node, nullptr, MODE_WRITE, nullptr, ServermapUpdater::UpdateRange{0, 0});
  const Verinfo v = *map->best_recoverable_version();
  std::map<std::uint32_t, UpdateData> data;
  for (std::uint32_t s = 0; s < 10; ++s) data[s] = *map->get_update_data_for_share_and_verinfo(s, v);
  data[0].first_block_and_salt.first[3] ^= 1;
  EXPECT_EQ(checked_update_blocks(v, data, 0, true).count(0), 0u);
  EXPECT_EQ(checked_update_blocks(v, data, 0, true).size(), 9u);
  data[1].block_hashes[0][0] ^= 1;  // a tree that is not what was signed
  EXPECT_THROW(checked_update_blocks(v, data, 0, true), NotEnoughSharesError);
}

TEST_F(PublishRetrieve, TheConsumerPausesAndStops) {
  TestKeys keys;
  MutableTestNode node(MDMF_VERSION, keys);
  const std::string data = contents(4 * SEG, 7);
  publish(node, nullptr, data);
  auto map = update(node, nullptr, MODE_READ);
  const Verinfo v = *map->best_recoverable_version();
  {
    Retrieve r(ex(), g().clock, node, map, v);
    Collector c(&g().io);
    c.pause_each = true;
    runtime::run_until_complete(g().io, r.download(&c));
    EXPECT_EQ(c.out, data);
    EXPECT_EQ(c.pauses, 4);
  }
  {
    Retrieve r(ex(), g().clock, node, map, v);
    Collector c;
    c.stop_after = 2;
    try {
      runtime::run_until_complete(g().io, r.download(&c));
      FAIL() << "no failure";
    } catch (const DownloadStopped& e) {
      EXPECT_STREQ(e.what(), "our Consumer called stopProducing()");
    }
    EXPECT_EQ(c.out, data.substr(0, 2 * SEG));
    EXPECT_TRUE(c.unregistered);
    EXPECT_EQ(r.get_status().status, "Failed");
  }
}

// Servers killed while the shares are sent: each its own grid, since the servers die.
class ServersLostWhilePublishing : public ::testing::TestWithParam<int> {};

TEST_P(ServersLostWhilePublishing, SucceedsWhileKShareNumbersKeepAWriter) {
  const int lost = GetParam();
  MutableGrid grid(std::filesystem::temp_directory_path() /
                       ("varno-publish-lost-" + std::to_string(::getpid()) + "-" + std::to_string(lost)),
                   10);
  TestKeys keys;
  MutableTestNode node(MDMF_VERSION, keys);
  CountedSource counted(*grid.source, keys.storage_index);
  for (int i = 0; i < lost; ++i) {
    ::ServerProcess* process = &grid.process_of(*counted.servers[static_cast<std::size_t>(i)]);
    counted.storages[static_cast<std::size_t>(i)]->before_write = [process] { process->kill(); };
  }
  Publish p(grid.io.get_executor(), grid.clock, node, counted, nullptr);
  MutableData data(contents(10000, 8));
  if (lost <= 7) {
    runtime::run_until_complete(grid.io, p.publish(data));
    EXPECT_EQ(p.placed().size(), static_cast<std::size_t>(10 - lost));
    auto map = std::make_shared<ServerMap>();
    auto updater = ServermapUpdater::create(grid.io.get_executor(), grid.clock, node, counted, map, MODE_READ);
    runtime::run_until_complete(grid.io, updater->update());
    Retrieve r(grid.io.get_executor(), grid.clock, node, map, *map->best_recoverable_version());
    Collector c;
    runtime::run_until_complete(grid.io, r.download(&c));
    EXPECT_EQ(c.out, contents(10000, 8));
  } else {
    try {
      runtime::run_until_complete(grid.io, p.publish(data));
      FAIL() << "no failure";
    } catch (const NotEnoughServersError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Publish ran out of good servers, last failure was: ", 0), 0u)
          << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SevenAndEightOfTen, ServersLostWhilePublishing, ::testing::Values(7, 8));

}  // namespace
}  // namespace mutable_test

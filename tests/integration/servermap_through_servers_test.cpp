// Server-map updates over storage servers in their own processes, reached through the
// storage broker (static servers), with shares placed by the slot write proxies: the servers
// asked in each mode, the stopping rules, a newer unrecoverable version, shares with a wrong
// key or no share at all, two versions of one sequence number, an empty grid, a killed
// server.

#include "ferrowind/config/temp_node_dir.hpp"
#include "ferrowind/mutable/mutable_fixture.hpp"
#include "ferrowind/mutable/servermap_updater.hpp"
#include "ferrowind/util/base32.hpp"
#include "remote/failure.hpp"
#include "integration/mutable_grid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <csignal>

namespace mutable_test {
namespace {

using integration::MutableGrid;

constexpr int SERVERS = 13;

std::string sha(const std::string& data, bool one) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (one) {
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH);
  }
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), SHA256_DIGEST_LENGTH);
}

class ServermapThroughServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    grid = new MutableGrid(std::filesystem::temp_directory_path() /
                               ("varno-servermap-" + std::to_string(::getpid())),
                           SERVERS);
  }
  static void TearDownTestSuite() {
    delete grid;
    grid = nullptr;
  }
  void TearDown() override {
    for (auto& p : grid->processes) p->send_signal(SIGCONT);
    // Late answers of frozen servers arrive and are only counted.
    settle(0.3);
  }

  void settle(double seconds) {
    grid->io.restart();
    grid->io.run_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  }

  MutableGrid& g() { return *grid; }

  storage::SlotSecrets secrets(const IMutableServer& server) {
    return {write_enabler_for(keys.writekey, server), node.get_renewal_secret(server),
            node.get_cancel_secret(server)};
  }

  void place(const VersionPieces& v, std::uint32_t shnum, const ServerPtr& server) {
    auto writer = make_writer(v, shnum, server->get_storage_server(), keys.storage_index, secrets(*server));
    fill_writer(*writer, v, shnum);
    ASSERT_TRUE(runtime::run_until_complete(g().io, writer->finish_publishing()).first);
  }

  std::shared_ptr<ServerMap> update(std::string_view mode, bool add_lease = false) {
    last = ServermapUpdater::create(g().io.get_executor(), g().clock, node, *g().source, map, mode, add_lease);
    return runtime::run_until_complete(g().io, last->update());
  }

  // Positions in the permuted order of the servers that answered the last update.
  std::vector<int> answered() const {
    std::vector<int> out;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (last->get_status().per_server.count(order[i]->get_serverid())) out.push_back(static_cast<int>(i));
    }
    return out;
  }

  static std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
  }

  VersionPieces version(std::uint64_t seqnum, std::uint64_t seed = 1, int n = 10) {
    return make_version(MDMF_VERSION, seqnum, 3, n, 30, 70, seed, keys);
  }

  static MutableGrid* grid;
  TestKeys keys;  // a file of its own for each test
  TestNode node{keys};
  std::shared_ptr<ServerMap> map = std::make_shared<ServerMap>();
  std::vector<ServerPtr> order = grid->source->get_servers_for_psi(keys.storage_index);
  std::shared_ptr<ServermapUpdater> last;
};

MutableGrid* ServermapThroughServers::grid = nullptr;

TEST_F(ServermapThroughServers, BrokerOrderAndTheFirstTwoKServersOfARead) {
  // The order is the broker's permutation: SHA-1 of the storage index and each server's seed
  // (static servers: SHA-256 of the ID), computed here.
  ASSERT_EQ(order.size(), static_cast<std::size_t>(SERVERS));
  std::vector<std::pair<std::string, std::string>> expected;
  for (int i = 0; i < SERVERS; ++i) {
    const std::string id = "server-" + std::to_string(i);
    expected.emplace_back(sha(keys.storage_index + sha(id, false), true), id);
  }
  std::sort(expected.begin(), expected.end());
  for (int i = 0; i < SERVERS; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)]->get_serverid(), expected[static_cast<std::size_t>(i)].second);

  const VersionPieces v = version(4);
  for (std::uint32_t s = 0; s < 10; ++s) place(v, s, order[s]);
  update(MODE_READ);
  EXPECT_EQ(answered(), range(0, 6));
  EXPECT_EQ(map->get_known_shares().size(), 6u);
  EXPECT_EQ(map->best_recoverable_version()->seqnum, 4u);
  EXPECT_EQ(map->get_reachable_servers().size(), 6u);
  EXPECT_TRUE(map->get_problems().empty());
}

TEST_F(ServermapThroughServers, ServersAskedInEachMode) {
  const VersionPieces v = version(2, 1, SERVERS);
  for (std::uint32_t s = 0; s < static_cast<std::uint32_t>(SERVERS); ++s) place(v, s, order[s]);
  node.n = SERVERS;
  node.privkey = keys.pair.first;
  struct Case {
    std::string_view mode;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {MODE_READ, range(0, 6)},
      {MODE_WRITE, range(0, 13)},  // N + k = 16 > 13: all, and shares everywhere: no boundary
      {MODE_CHECK, range(0, 13)},
      {MODE_REPAIR, range(0, 13)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode));
    map = std::make_shared<ServerMap>();
    update(c.mode);
    EXPECT_EQ(answered(), c.expected);
    EXPECT_EQ(map->get_known_shares().size(), c.expected.size());
  }
  map = std::make_shared<ServerMap>();
  // MODE_ANYTHING asks 2k at first but keeps up to 5 queries in flight while nothing is
  // recoverable, so answers arriving one by one may let it ask a few more before it stops.
  update(MODE_ANYTHING);
  EXPECT_GE(answered().size(), 3u);
  EXPECT_LT(answered().size(), static_cast<std::size_t>(SERVERS));
  EXPECT_EQ(map->recoverable_versions().size(), 1u);
}

TEST_F(ServermapThroughServers, WriteIsDoneAtTheBoundaryWhileLaterServersAreFrozen) {
  const VersionPieces v = version(7);
  for (std::uint32_t s = 0; s < 3; ++s) place(v, s, order[s]);
  node.privkey = keys.pair.first;
  // Servers 6 to 12 of the order never answer during the update.
  for (std::size_t i = 6; i < order.size(); ++i) g().process_of(*order[i]).send_signal(SIGSTOP);
  update(MODE_WRITE);
  EXPECT_EQ(answered(), range(0, 6));
  EXPECT_EQ(map->get_reachable_servers().size(), 6u);
  EXPECT_EQ(map->get_known_shares().size(), 3u);
  EXPECT_EQ(map->recoverable_versions().size(), 1u);
  EXPECT_FALSE(last->get_status().active);
}

TEST_F(ServermapThroughServers, NewerUnrecoverableVersionKeepsTheReadAskingToTheEnd) {
  const VersionPieces five = version(5, 1), six = version(6, 2);
  for (std::uint32_t s = 0; s < 3; ++s) place(five, s, order[s]);
  place(six, 3, order[4]);
  update(MODE_READ);
  EXPECT_EQ(answered(), range(0, SERVERS));
  EXPECT_EQ(map->best_recoverable_version()->seqnum, 5u);
  EXPECT_EQ(map->unrecoverable_newer_versions().size(), 1u);
  EXPECT_EQ(map->highest_seqnum(), 6u);
}

TEST_F(ServermapThroughServers, WrongKeyAndNonShareAreSetAsideAndReportedToTheirServers) {
  const VersionPieces v = version(3);
  const TestKeys other;
  const VersionPieces impostor = make_version(MDMF_VERSION, 3, 3, 10, 30, 70, 9, other);
  place(impostor, 0, order[0]);  // asked first, before the node knows its key
  for (std::uint32_t s = 1; s < 6; ++s) place(v, s, order[s]);
  // Share 7 of the third server: bytes that are no share, written with the file's enabler.
  const auto storage = order[2]->get_storage_server();
  std::map<std::uint32_t, grid::ClientTestAndWriteVectors> tw;
  tw[7] = grid::ClientTestAndWriteVectors{{}, {{0, "this is not a mutable share"}}, std::nullopt};
  ASSERT_TRUE(runtime::run_until_complete(
                  g().io, storage->slot_testv_and_readv_and_writev(keys.storage_index, secrets(*order[2]), tw, {}))
                  .first);
  update(MODE_READ);
  const auto& bad = map->get_bad_shares();
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_TRUE(bad.count({order[0]->get_serverid(), 0}));
  EXPECT_EQ(bad.at({order[2]->get_serverid(), 7}).checkstring, "this is not a mutable share");
  EXPECT_EQ(map->recoverable_versions().size(), 1u);
  EXPECT_EQ(crypto::rsa::der_string_from_verifying_key(*node.pubkey), keys.pubkey_der);
  // Each server was told: a corruption advisory file names the storage index and the share.
  for (const auto& [key, share] : bad) {
    const auto dir = g().base / key.first.substr(7) / "storage" / "corruption-advisories";
    ASSERT_TRUE(std::filesystem::exists(dir)) << key.first;
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.find(util::si_b2a(keys.storage_index) + "-" + std::to_string(key.second)) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << key.first;
  }
}

TEST_F(ServermapThroughServers, TwoRecoverableVersionsOfOneSequenceNumberNeedAMerge) {
  const VersionPieces a = version(4, 1), b = version(4, 2);
  for (std::uint32_t s = 0; s < 3; ++s) place(a, s, order[s]);
  for (std::uint32_t s = 3; s < 6; ++s) place(b, s, order[s]);
  update(MODE_READ);
  EXPECT_EQ(map->recoverable_versions().size(), 2u);
  EXPECT_TRUE(map->needs_merge());
  EXPECT_EQ(map->best_recoverable_version()->root_hash, std::max(a.root_hash, b.root_hash));
}

TEST_F(ServermapThroughServers, EmptyGridGivesAnEmptyMapAfterAskingEveryone) {
  update(MODE_READ);
  EXPECT_EQ(answered(), range(0, SERVERS));
  EXPECT_TRUE(map->get_known_shares().empty());
  EXPECT_EQ(map->highest_seqnum(), 0u);
  EXPECT_EQ(map->get_reachable_servers().size(), static_cast<std::size_t>(SERVERS));
}

TEST_F(ServermapThroughServers, WriteRecoversThePrivateKeyAndAddsLeases) {
  const VersionPieces v = version(1);
  for (std::uint32_t s = 0; s < 10; ++s) place(v, s, order[s]);
  ferrowind::testing::LogCapture log;
  update(MODE_WRITE, true);
  // The servers took the leases (a refusal would have been logged).
  EXPECT_FALSE(log.contains("add_lease"));
  ASSERT_TRUE(node.privkey.has_value());
  EXPECT_EQ(crypto::rsa::der_string_from_signing_key(*node.privkey).view(), keys.privkey_der);
  EXPECT_TRUE(last->get_status().privkey_from.has_value());
  EXPECT_EQ(map->get_known_shares().size(), 10u);
}

// The write enabler follows the chain write key -> master -> per-server enabler with the
// server's node id: computed here by hand, it is what the writer sends, and a writer that
// uses another server's id is refused by the server holding the slot.
TEST_F(ServermapThroughServers, WriteEnablersFollowTheChainWithEachServersNodeId) {
  const VersionPieces v = version(1), next = version(2, 2);
  place(v, 0, order[0]);
  const std::string master = util::ssk_write_enabler_master_hash(keys.writekey);
  EXPECT_EQ(write_enabler_for(keys.writekey, *order[0]),
            util::ssk_write_enabler_hash(master, order[0]->get_write_enabler_seed()));
  // The seed is the 20 bytes whose base-32 form is the server's tub ID (its furl's).
  std::ifstream in(g().base / order[0]->get_serverid().substr(7) / "storage.furl");
  std::string furl;
  std::getline(in, furl);
  EXPECT_EQ(util::b2a(order[0]->get_write_enabler_seed()), furl.substr(5, 32));

  auto rewrite = [&](const IMutableServer& seed_of) {
    storage::SlotSecrets s = secrets(*order[0]);
    s.write_enabler = write_enabler_for(keys.writekey, seed_of);
    auto writer = make_writer(next, 0, order[0]->get_storage_server(), keys.storage_index, s);
    writer->set_checkstring(pack_mdmf_checkstring(1, v.root_hash));
    fill_writer(*writer, next, 0);
    return runtime::run_until_complete(g().io, writer->finish_publishing()).first;
  };
  EXPECT_THROW(rewrite(*order[1]), remote::RemoteFailure);
  EXPECT_TRUE(rewrite(*order[0]));
}

TEST(ServermapKilledServer, AServerThatDiesBeforeOrDuringItsQueryIsUnreachableAndTheUpdateGoesOn) {
  MutableGrid small(std::filesystem::temp_directory_path() /
                        ("varno-servermap-small-" + std::to_string(::getpid())),
                    5);
  TestKeys keys;
  const auto order = small.source->get_servers_for_psi(keys.storage_index);
  const VersionPieces v = make_version(MDMF_VERSION, 1, 3, 10, 30, 70, 1, keys);
  for (std::uint32_t s = 0; s < 5; ++s) {
    const storage::SlotSecrets secrets{write_enabler_for(keys.writekey, *order[s]),
                                       std::string(32, 'r'), std::string(32, 'c')};
    auto writer = make_writer(v, s, order[s]->get_storage_server(), keys.storage_index, secrets);
    fill_writer(*writer, v, s);
    ASSERT_TRUE(runtime::run_until_complete(small.io, writer->finish_publishing()).first);
  }
  // Before: the first server is gone when the update starts.
  small.process_of(*order[0]).kill();
  {
    TestNode node(keys);
    auto map = std::make_shared<ServerMap>();
    auto updater = ServermapUpdater::create(small.io.get_executor(), small.clock, node, *small.source, map);
    runtime::run_until_complete(small.io, updater->update());
    EXPECT_EQ(map->get_known_shares().size(), 4u);
    EXPECT_EQ(map->recoverable_versions().size(), 1u);
    // Whether the broker saw the connection end before the update asked it or the query
    // failed on it, the server is set aside.
    EXPECT_LE(map->get_unreachable_servers().size(), 1u);
    EXPECT_EQ(map->get_problems().size(), map->get_unreachable_servers().size());
  }
  // During: the second server is stopped while its query is in flight, then killed.
  small.process_of(*order[1]).send_signal(SIGSTOP);
  TestNode node(keys);
  auto map = std::make_shared<ServerMap>();
  auto updater = ServermapUpdater::create(small.io.get_executor(), small.clock, node, *small.source, map);
  bool finished = false;
  asio::co_spawn(small.io, updater->update(), [&](std::exception_ptr e, std::shared_ptr<ServerMap>) {
    EXPECT_FALSE(e);
    finished = true;
  });
  small.io.restart();
  small.io.run_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(finished);  // waiting for the stopped server's answer
  small.process_of(*order[1]).kill();
  small.io.restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!finished && std::chrono::steady_clock::now() < deadline) small.io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(finished);
  EXPECT_EQ(map->get_known_shares().size(), 3u);
  EXPECT_EQ(map->recoverable_versions().size(), 1u);
  // The broker no longer offers the first (dead) server; the second failed mid-query.
  ASSERT_EQ(map->get_unreachable_servers().size(), 1u);
  EXPECT_EQ(map->get_unreachable_servers()[0]->get_serverid(), order[1]->get_serverid());
}

}  // namespace
}  // namespace mutable_test

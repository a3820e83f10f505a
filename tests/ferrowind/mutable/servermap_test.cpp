// The server map's queries and the updater's rules, over storage servers of this process
// (real slot semantics, injected faults, a manual clock). tests/integration has the same
// rules over storage-server processes reached through the broker.

#include "ferrowind/config/temp_node_dir.hpp"
#include "ferrowind/mutable/servermap_updater.hpp"
#include "mutable_fixture.hpp"
#include "remote/failure.hpp"

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace mutable_test {
namespace {

using ferrowind::testing::LogCapture;
using ferrowind::testing::TempNodeDir;

class ServermapTest : public ::testing::Test {
 protected:
  void add_servers(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string nodeid = std::string(19, 'n') + static_cast<char>('a' + locals.size());
      auto local = std::make_shared<LocalStorageServer>(
          dir.path() / ("s" + std::to_string(locals.size())), nodeid, clock);
      locals.push_back(local);
      auto server = std::make_shared<TestServer>("server-" + std::to_string(servers.size()), nodeid, local);
      servers.push_back(server);
      source.servers.push_back(server);
    }
  }

  // Writes share `shnum` of `v` onto server `index` (its own write enabler).
  void place(const VersionPieces& v, std::uint32_t shnum, int index) {
    auto writer = make_writer(v, shnum, locals.at(static_cast<std::size_t>(index)),
                              keys.storage_index, secrets_for(servers[static_cast<std::size_t>(index)]->get_lease_seed()));
    fill_writer(*writer, v, shnum);
    ASSERT_TRUE(runtime::run_until_complete(io, writer->finish_publishing()).first);
  }

  std::shared_ptr<ServermapUpdater> updater(std::string_view mode, bool add_lease = false,
                                            std::optional<ServermapUpdater::UpdateRange> range = {}) {
    return ServermapUpdater::create(io.get_executor(), clock, node, source, map, mode, add_lease, range);
  }

  std::shared_ptr<ServerMap> update(std::string_view mode, bool add_lease = false,
                                    std::optional<ServermapUpdater::UpdateRange> range = {}) {
    last = updater(mode, add_lease, range);
    return runtime::run_until_complete(io, last->update());
  }

  // The servers the last update asked, in server-list order.
  std::vector<int> asked() const {
    std::vector<int> out;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      if (last->get_status().per_server.count(servers[i]->get_serverid())) out.push_back(static_cast<int>(i));
    }
    return out;
  }

  Verinfo verinfo_of(int index, std::uint32_t shnum) {
    MDMFSlotReadProxy reader(nullptr, keys.storage_index, shnum,
                             locals.at(static_cast<std::size_t>(index))->slot_bytes(keys.storage_index, shnum), true);
    return runtime::run_until_complete(io, reader.get_verinfo());
  }

  std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
  }

  const TestKeys& keys = TestKeys::get();
  TempNodeDir dir;
  runtime::ManualClock clock{1'700'000'000};
  asio::io_context io;
  std::vector<std::shared_ptr<LocalStorageServer>> locals;
  std::vector<std::shared_ptr<TestServer>> servers;
  ListSource source;
  TestNode node;
  std::shared_ptr<ServerMap> map = std::make_shared<ServerMap>();
  std::shared_ptr<ServermapUpdater> last;
};

VersionPieces mdmf(std::uint64_t seqnum, std::uint64_t seed = 1) {
  return make_version(MDMF_VERSION, seqnum, 3, 10, 30, 70, seed);
}

TEST_F(ServermapTest, ReadModeAsksTwoKServersAndStopsWithARecoverableVersion) {
  add_servers(10);
  const VersionPieces v = mdmf(4);
  for (int i = 0; i < 10; ++i) place(v, static_cast<std::uint32_t>(i), i);
  update(MODE_READ);
  EXPECT_EQ(asked(), range(0, 6));
  EXPECT_EQ(map->get_known_shares().size(), 6u);
  ASSERT_EQ(map->recoverable_versions().size(), 1u);
  EXPECT_EQ(map->best_recoverable_version()->seqnum, 4u);
  EXPECT_EQ(map->highest_seqnum(), 4u);
  EXPECT_EQ(map->get_reachable_servers().size(), 6u);
  EXPECT_EQ(map->get_last_update().first, std::string(MODE_READ));
  EXPECT_EQ(map->get_last_update().second, 1'700'000'000);
  EXPECT_EQ(map->proxy_count(), 6u);
  // The public key came from the first share and every other share was checked against it.
  EXPECT_EQ(node.pubkeys_populated, 1);
  const UpdateStatus& status = last->get_status();
  EXPECT_EQ(status.status, "Finished");
  EXPECT_FALSE(status.active);
  EXPECT_EQ(status.progress, 1.0);
  EXPECT_EQ(status.mode, MODE_READ);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(locals[static_cast<std::size_t>(i)]->readvs.at(0), (storage::ReadVector{{0, 4000}}));
}

TEST_F(ServermapTest, FirstQueriesPerMode) {
  struct Case {
    std::string_view mode;
    int servers;
    std::vector<int> expected;
    std::uint64_t read_size;
  };
  const Case cases[] = {
      {MODE_READ, 16, range(0, 6), 4000},       // 2k
      {MODE_WRITE, 16, range(0, 13), 4000},     // N + k
      {MODE_ANYTHING, 16, range(0, 6), 4000},   // 2k
      {MODE_CHECK, 16, range(0, 16), 1000},     // every server at once
      {MODE_REPAIR, 16, range(0, 16), 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode));
    locals.clear();
    servers.clear();
    source.servers.clear();
    map = std::make_shared<ServerMap>();
    node.privkey = TestKeys::get().pair.first;
    add_servers(c.servers);
    // Every server hangs: what was asked at first is all that is asked.
    auto gate = std::make_shared<runtime::Event>(io.get_executor());
    for (auto& l : locals) l->hang = gate;
    last = updater(c.mode);
    bool finished = false;
    asio::co_spawn(io, last->update(), [&](std::exception_ptr, std::shared_ptr<ServerMap>) { finished = true; });
    io.restart();
    io.poll();
    EXPECT_FALSE(finished);
    int asked_count = 0;
    for (int i = 0; i < c.servers; ++i) {
      const auto& l = *locals[static_cast<std::size_t>(i)];
      const bool was_asked = l.readv_calls == 1;
      asked_count += was_asked;
      if (was_asked) {
        EXPECT_EQ(l.readvs.at(0), (storage::ReadVector{{0, c.read_size}}));
      }
    }
    EXPECT_EQ(asked_count, static_cast<int>(c.expected.size()));
    for (int i : c.expected) EXPECT_EQ(locals[static_cast<std::size_t>(i)]->readv_calls, 1) << i;
    for (auto& l : locals) l->hang = nullptr;
    gate->notify_all();
    io.restart();
    while (!finished && io.run_one() > 0) {
    }
    EXPECT_TRUE(finished);
  }
}

TEST_F(ServermapTest, NewerUnrecoverableVersionKeepsAReadGoing) {
  add_servers(20);
  const VersionPieces five = mdmf(5, 1), six = mdmf(6, 2);
  for (int i = 0; i < 3; ++i) place(five, static_cast<std::uint32_t>(i), i);
  place(six, 0, 4);
  LogCapture log;
  update(MODE_READ);
  // Sequence number 6 never becomes recoverable: every server was asked.
  EXPECT_EQ(asked(), range(0, 20));
  EXPECT_TRUE(log.contains("evidence of higher seqnum: need more"));
  EXPECT_EQ(map->best_recoverable_version()->seqnum, 5u);
  EXPECT_EQ(map->unrecoverable_newer_versions().size(), 1u);
  EXPECT_EQ(map->unrecoverable_newer_versions().begin()->second, (std::pair<int, int>{1, 3}));
  EXPECT_EQ(map->highest_seqnum(), 6u);

  // Once 6 is recoverable (its other shares a little further on), the read stops there.
  map = std::make_shared<ServerMap>();
  place(six, 1, 7);
  place(six, 2, 8);
  update(MODE_READ);
  EXPECT_EQ(map->best_recoverable_version()->seqnum, 6u);
  EXPECT_LT(asked().size(), 20u);
  EXPECT_TRUE(map->unrecoverable_newer_versions().empty());
}

TEST_F(ServermapTest, WriteModeStopsAtTheBoundaryOfKEmptyServers) {
  add_servers(16);
  const VersionPieces v = mdmf(2);
  for (int i = 0; i < 3; ++i) place(v, static_cast<std::uint32_t>(i), i);
  node.privkey = TestKeys::get().pair.first;
  // Servers 6 and later never answer: the update must not wait for them.
  auto gate = std::make_shared<runtime::Event>(io.get_executor());
  for (std::size_t i = 6; i < 16; ++i) locals[i]->hang = gate;
  update(MODE_WRITE);
  EXPECT_EQ(map->get_known_shares().size(), 3u);
  EXPECT_EQ(map->recoverable_versions().size(), 1u);
  // Thirteen were asked at first; only the first six answered.
  int asked_count = 0;
  for (auto& l : locals) asked_count += l->readv_calls;
  EXPECT_EQ(asked_count, 13);
  EXPECT_EQ(map->get_reachable_servers().size(), 6u);
  gate->notify_all();
  io.restart();
  io.poll();
}

TEST_F(ServermapTest, WriteModeWithoutThePrivateKeyGoesOnUntilItHasIt) {
  add_servers(16);
  const VersionPieces v = mdmf(2);
  // The first three shares carry a private key that does not belong to the file.
  VersionPieces wrong_key = v;
  wrong_key.encprivkey = std::string(v.encprivkey.size(), 'x');
  for (int i = 0; i < 3; ++i) place(wrong_key, static_cast<std::uint32_t>(i), i);
  place(v, 3, 12);
  LogCapture log;
  update(MODE_WRITE);
  EXPECT_TRUE(log.contains("invalid privkey from [server-0] shnum 0"));
  ASSERT_TRUE(node.privkey.has_value());
  EXPECT_EQ(node.encprivkey, v.encprivkey);
  EXPECT_EQ(last->get_status().privkey_from, "server-12");
  // The recovered key is the file's own.
  EXPECT_EQ(crypto::rsa::der_string_from_signing_key(*node.privkey).view(), keys.privkey_der);
  EXPECT_EQ(map->get_known_shares().size(), 4u);
  EXPECT_TRUE(map->get_bad_shares().empty());
}

TEST_F(ServermapTest, AnythingModeStopsAtTheFirstRecoverableVersion) {
  add_servers(10);
  const VersionPieces v = mdmf(1);
  for (int i = 0; i < 10; ++i) place(v, static_cast<std::uint32_t>(i), i);
  update(MODE_ANYTHING);
  EXPECT_EQ(map->recoverable_versions().size(), 1u);
  EXPECT_LE(asked().size(), 6u);
}

TEST_F(ServermapTest, SharesThatFailTheirChecksAreSetAsideAndReported) {
  add_servers(8);
  const VersionPieces v = mdmf(3);
  for (int i = 3; i < 8; ++i) place(v, static_cast<std::uint32_t>(i), i);
  // Server 0 (asked first, while the node has no public key yet): a share whose key is not
  // the file's. Server 1: a version of its own whose signature does not verify (each
  // version's signature is checked once per update). Server 2: bytes that are no share.
  place(v, 0, 0);
  const VersionPieces forged = mdmf(9, 5);
  place(forged, 1, 1);
  place(v, 2, 2);
  const auto other_keys = crypto::rsa::create_signing_keypair();
  const std::string other_vk = crypto::rsa::der_string_from_verifying_key(other_keys.second);
  ASSERT_EQ(other_vk.size(), v.verification_key.size());
  const std::uint64_t vk_at = 123 + v.encprivkey.size() + 34 * 4 + v.signature.size();
  locals[0]->rewrite_answer = [&](storage::SlotReadResult& r) { r.at(0).at(0).replace(vk_at, other_vk.size(), other_vk); };
  locals[1]->rewrite_answer = [&](storage::SlotReadResult& r) { r.at(1).at(0)[vk_at - 1] ^= 1; };
  locals[2]->rewrite_answer = [&](storage::SlotReadResult& r) { r.at(2).at(0) = "garbage, not a share"; };
  LogCapture log;
  update(MODE_READ);
  const auto& bad = map->get_bad_shares();
  ASSERT_EQ(bad.size(), 3u);
  for (int i : {0, 1, 2}) {
    SCOPED_TRACE(i);
    const ShareKey key{"server-" + std::to_string(i), static_cast<std::uint32_t>(i)};
    ASSERT_TRUE(bad.count(key));
    ASSERT_EQ(locals[static_cast<std::size_t>(i)]->advisories.size(), 1u);
    const auto& advice = locals[static_cast<std::size_t>(i)]->advisories[0];
    EXPECT_EQ(advice.type, "mutable");
    EXPECT_EQ(advice.si, keys.storage_index);
    EXPECT_EQ(advice.shnum, static_cast<std::uint32_t>(i));
    EXPECT_FALSE(map->version_on_server(key.first, key.second).has_value());
  }
  EXPECT_NE(locals[0]->advisories[0].reason.find("pubkey doesn't match fingerprint"), std::string::npos);
  EXPECT_NE(locals[1]->advisories[0].reason.find("signature is invalid"), std::string::npos);
  // The checkstring kept for a bad share is the first 75 bytes read.
  EXPECT_EQ(bad.at({"server-0", 0}).checkstring, locals[0]->slot_bytes(keys.storage_index, 0).substr(0, 75));
  EXPECT_EQ(bad.at({"server-2", 2}).checkstring, "garbage, not a share");
  EXPECT_EQ(map->get_problems().size(), 3u);
  EXPECT_TRUE(log.contains("bad share: "));
  // The update went on and found the version on the others; the key came from a good share.
  EXPECT_EQ(map->recoverable_versions().size(), 1u);
  EXPECT_EQ(map->best_recoverable_version()->seqnum, 3u);
  ASSERT_TRUE(node.pubkey.has_value());
  EXPECT_EQ(crypto::rsa::der_string_from_verifying_key(*node.pubkey), keys.pubkey_der);
}

TEST_F(ServermapTest, ABadShareIsCheckedButNotAddedBack) {
  add_servers(6);
  const VersionPieces v = mdmf(3);
  for (int i = 0; i < 6; ++i) place(v, static_cast<std::uint32_t>(i), i);
  map->mark_bad_share(servers[0], 0, "recorded checkstring");
  LogCapture log;
  update(MODE_READ);
  EXPECT_TRUE(log.contains("but we've been told this is a bad share"));
  EXPECT_FALSE(map->version_on_server("server-0", 0).has_value());
  EXPECT_EQ(map->get_bad_shares().at({"server-0", 0}).checkstring, "recorded checkstring");
  EXPECT_EQ(map->get_known_shares().size(), 5u);
  // A write replacing it clears the mark.
  map->add_new_share(servers[0], 0, *map->best_recoverable_version(), 5);
  EXPECT_TRUE(map->get_bad_shares().empty());
}

TEST_F(ServermapTest, FailedAndSilentServersAreMarkedUnreachableAndTheUpdateGoesOn) {
  add_servers(9);
  const VersionPieces v = mdmf(1);
  for (int i = 0; i < 9; ++i) place(v, static_cast<std::uint32_t>(i), i);
  locals[0]->before_read = [] { throw remote::DeadReferenceError("connection lost"); };
  locals[1]->before_read = [] { throw remote::RemoteFailure("ferrowind.storage.BadRequestError", "no"); };
  auto gate = std::make_shared<runtime::Event>(io.get_executor());
  locals[2]->hang = gate;
  last = updater(MODE_READ);
  bool finished = false;
  asio::co_spawn(io, last->update(), [&](std::exception_ptr e, std::shared_ptr<ServerMap>) {
    EXPECT_FALSE(e);
    finished = true;
  });
  io.restart();
  io.poll();
  // Six answered or failed at once except the silent one; the two failures made room.
  EXPECT_FALSE(finished);
  clock.advance(QUERY_TIMEOUT);
  io.restart();
  while (!finished && io.run_one() > 0) {
  }
  ASSERT_TRUE(finished);
  EXPECT_EQ(map->get_unreachable_servers().size(), 3u);
  EXPECT_EQ(map->get_problems().size(), 3u);
  EXPECT_GE(map->get_known_shares().size(), 3u);
  EXPECT_EQ(map->recoverable_versions().size(), 1u);
  // The silent server answers at last: only counted.
  gate->notify_all();
  io.restart();
  io.poll();
  EXPECT_FALSE(map->version_on_server("server-2", 2).has_value());
}

// A hostile share whose key lies past the bytes read first makes its checks wait on its
// server; the update gives that server up and ends; the node goes; then the server answers.
// The share's checks must not touch the node (ASan would see it) nor the handed-over map.
TEST_F(ServermapTest, ChecksStillWaitingWhenTheUpdateEndsLeaveNodeAndMapAlone) {
  add_servers(7);
  // Shares longer than the 4000 bytes read first.
  const VersionPieces v = make_version(MDMF_VERSION, 1, 3, 10, 3000, 7000);
  for (int i = 0; i < 7; ++i) place(v, static_cast<std::uint32_t>(i), i);
  int calls = 0;
  locals[0]->rewrite_answer = [&](storage::SlotReadResult& r) {
    if (++calls > 1) return;
    std::string& share = r.at(0).at(0);
    // Move the verification key and everything after it 3000 bytes on.
    for (std::size_t at = 83; at < 123; at += 8) {
      std::uint64_t value = 0;
      for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(share[at + i]);
      share.replace(at, 8, be(value + 3000, 8));
    }
  };
  auto gate = std::make_shared<runtime::Event>(io.get_executor());
  locals[0]->hang = gate;
  locals[0]->hang_after_calls = 1;
  auto doomed = std::make_unique<TestNode>();
  last = ServermapUpdater::create(io.get_executor(), clock, *doomed, source, map, MODE_READ);
  bool finished = false;
  asio::co_spawn(io, last->update(), [&](std::exception_ptr e, std::shared_ptr<ServerMap>) {
    EXPECT_FALSE(e);
    finished = true;
  });
  io.restart();
  io.poll();
  EXPECT_FALSE(finished);
  EXPECT_EQ(locals[0]->readv_calls, 2);  // the key read waits
  clock.advance(QUERY_TIMEOUT);
  io.restart();
  while (!finished && io.run_one() > 0) {
  }
  ASSERT_TRUE(finished);
  const auto problems = map->get_problems().size();
  const auto known = map->get_known_shares().size();
  doomed.reset();
  gate->notify_all();
  io.restart();
  io.poll();
  EXPECT_EQ(map->get_problems().size(), problems);
  EXPECT_EQ(map->get_known_shares().size(), known);
  EXPECT_TRUE(map->get_bad_shares().empty());
}

TEST_F(ServermapTest, NoServersGivesAnEmptyMap) {
  update(MODE_READ);
  EXPECT_TRUE(map->get_known_shares().empty());
  EXPECT_EQ(map->highest_seqnum(), 0u);
  EXPECT_FALSE(map->best_recoverable_version().has_value());
  EXPECT_EQ(map->get_last_update().first, std::string(MODE_READ));
}

TEST_F(ServermapTest, LeasesAreAddedWhenAsked) {
  add_servers(6);
  const VersionPieces v = mdmf(1);
  for (int i = 0; i < 6; ++i) place(v, static_cast<std::uint32_t>(i), i);
  locals[5]->fail_lease = [] { throw remote::RemoteFailure("ferrowind.storage.Oops", "disk on fire"); };
  locals[4]->fail_lease = [] { throw remote::RemoteFailure("ferrowind.storage.LeaseIndexError", "none"); };
  LogCapture log;
  update(MODE_READ, true);
  for (auto& l : locals) EXPECT_EQ(l->lease_calls, 1);
  // The lease was added with the node's secrets for that server.
  EXPECT_EQ(locals[0]->server.get_slot_leases(keys.storage_index).size(), 2u);
  EXPECT_TRUE(log.contains("error in add_lease from [server-5]"));
  EXPECT_FALSE(log.contains("server-4]"));
  EXPECT_EQ(map->get_known_shares().size(), 6u);
}

TEST_F(ServermapTest, UpdateRangeFetchesWhatAnInPlaceUpdateNeeds) {
  add_servers(13);
  const VersionPieces v = mdmf(1);
  for (int i = 0; i < 10; ++i) place(v, static_cast<std::uint32_t>(i), i);
  node.privkey = TestKeys::get().pair.first;
  update(MODE_WRITE, false, ServermapUpdater::UpdateRange{0, 2});
  const Verinfo version = *map->best_recoverable_version();
  for (std::uint32_t shnum = 0; shnum < 10; ++shnum) {
    const auto data = map->get_update_data_for_share_and_verinfo(shnum, version);
    ASSERT_TRUE(data.has_value()) << shnum;
    EXPECT_EQ(data->block_hashes, v.block_trees[shnum]);
    EXPECT_EQ(data->first_block_and_salt, (std::pair{v.blocks[shnum][0].second, v.blocks[shnum][0].first}));
    EXPECT_EQ(data->last_block_and_salt, (std::pair{v.blocks[shnum][2].second, v.blocks[shnum][2].first}));
  }
  // A copy keeps the update data and leaves the readers behind.
  const ServerMap copy = map->copy();
  EXPECT_EQ(copy.get_update_data_for_share_and_verinfo(0, version), map->get_update_data_for_share_and_verinfo(0, version));
  EXPECT_EQ(copy.proxy_count(), 0u);
  EXPECT_EQ(copy.get_known_shares().size(), map->get_known_shares().size());
}

TEST_F(ServermapTest, ALaterUpdateAsksTheServersOfTheMapFirst) {
  add_servers(12);
  const VersionPieces v = mdmf(1);
  place(v, 0, 0);
  place(v, 1, 1);
  place(v, 2, 11);
  map->add_new_share(servers[11], 2, verinfo_of(11, 2), 1);
  update(MODE_READ);
  // Server 11 first (it is in the map), then the front of the list up to 2k.
  EXPECT_EQ(asked(), (std::vector<int>{0, 1, 2, 3, 4, 11}));
  EXPECT_EQ(map->get_known_shares().count({"server-11", 2}), 1u);
}

}  // namespace
}  // namespace mutable_test

// The grid across real processes: an introducer, storage servers announcing themselves and
// client brokers, each a varno_grid_node process talking TLS over 127.0.0.1. The test
// process plays the attacker where one is needed (forged publications, a hostile
// introducer).

#include "ferrowind/grid/grid_fixture.hpp"
#include "ferrowind/grid/introducer_schema.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "remote/failure.hpp"
#include "support/command_process.hpp"

#include <boost/algorithm/hex.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace grid = ferrowind::grid;
namespace util = ferrowind::util;
using grid_test::Announcement;
using grid_test::FakeIntroducer;
using grid_test::Loop;
using grid_test::SigningKey;
using grid_test::signed_storage;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Strips only trailing newlines and spaces, so a one-line file written by a node compares without
// its final newline; for example, "v0-abc\n" becomes "v0-abc".
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// One line of a client's "servers" answer.
struct ServerLine {
  std::string nickname;
  // The client's number for its server object; the tests compare it before and after an event to
  // tell whether the object was kept or replaced.
  int object = 0;
  // Read by operator>> without boolalpha, so the client must print 0 or 1 here.
  bool connected = false;
  // Read as one whitespace-free word and compared only as text.
  std::string last_connect;
};

class GridProcesses : public ::testing::Test {
 protected:
  struct Member {
    fs::path dir;
    std::string role;
    // Stays null for a client from add_client until start() launches it.
    std::unique_ptr<CommandProcess> process;
    std::string key;   // storage: "v0-..."
    std::string seed;  // storage: the raw permutation seed
  };

  // Members stop in reverse order of addition. The introducer and the root directory are fields
  // destroyed after this body, so they outlive every member's process.
  ~GridProcesses() override {
    // Clients first, so that no client sees its servers go away one by one.
    for (auto it = members.rbegin(); it != members.rend(); ++it) (*it)->process.reset();
  }

  // Creates missing parent directories first; an existing file is overwritten.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  static std::string listener_lines(std::uint16_t port) {
    const std::string p = std::to_string(port);
    return "tub.port = tcp:" + p + ":interface=127.0.0.1\ntub.location = tcp:127.0.0.1:" + p + "\n";
  }

  std::unique_ptr<CommandProcess> launch(const Member& member) {
    return std::make_unique<CommandProcess>(VARNO_GRID_NODE, std::vector<std::string>{member.role, member.dir},
                                            60s);
  }

  // The port and config are chosen only on the first call. A restart after kill() therefore
  // listens on the same address, which clients configured with the earlier furl still point at.
  // The furl is reread from the node's directory on every call.
  void start_introducer() {
    const fs::path dir = root.path() / "introducer";
    // A port of 0 means no introducer has been configured yet.
    if (!introducer_port) {
      introducer_port = grid_test::unused_port();
      write(dir / "varno.cfg", "[node]\nnickname = introducer\n" + listener_lines(introducer_port));
    }
    introducer = std::make_unique<CommandProcess>(VARNO_GRID_NODE, std::vector<std::string>{"introducer", dir},
                                                  60s);
    introducer_furl = trimmed(read_file(dir / "private" / "introducer.furl"));
  }

  void use_introducer(const fs::path& dir, const std::string& furl) {
    write(dir / "private" / "introducers.yaml", "introducers:\n  default:\n    furl: " + furl + "\n");
  }

  // Launches the server at once, then reads the public key and permutation seed the node left in
  // its directory. Call start_introducer first, since the config takes introducer_furl as it is
  // now.
  Member& add_storage(const std::string& nickname) {
    auto member = std::make_unique<Member>();
    member->role = "storage";
    member->dir = root.path() / ("storage-" + nickname);
    write(member->dir / "varno.cfg",
          "[node]\nnickname = " + nickname + "\n" + listener_lines(grid_test::unused_port()));
    use_introducer(member->dir, introducer_furl);
    member->process = launch(*member);
    member->key = trimmed(read_file(member->dir / "node.pubkey"));
    // Decoded from base32 text to raw bytes, because the ordering test hashes the raw seed.
    member->seed = util::a2b(trimmed(read_file(member->dir / "private" / "permutation-seed")));
    members.push_back(std::move(member));
    return *members.back();
  }

  // Writes the config but does not launch, so a test can place files such as an introducer cache
  // first. An empty preferred leaves peers.preferred blank. An empty furl uses the grid's own
  // introducer.
  Member& add_client(const std::string& name, const std::string& preferred = "",
                     const std::string& furl = "") {
    auto member = std::make_unique<Member>();
    member->role = "client";
    member->dir = root.path() / ("client-" + name);
    write(member->dir / "varno.cfg",
          "[node]\nnickname = " + name + "\ntub.port = disabled\ntub.location = disabled\n" +
              "[client]\npeers.preferred = " + preferred + "\n");
    use_introducer(member->dir, furl.empty() ? introducer_furl : furl);
    members.push_back(std::move(member));
    return *members.back();
  }

  // Returns the same member so it can be chained with add_client.
  Member& start(Member& member) {
    member.process = launch(member);
    return member;
  }

  // The node is told to wait up to 60 seconds, and ask() gets 90. Success means the answer starts
  // with "connected "; rfind at position 0 is a prefix test.
  static bool wait_connected(Member& client, std::size_t count) {
    return client.process->ask("wait " + std::to_string(count) + " 60", 90s).rfind("connected ", 0) == 0;
  }

  // Each line is "id nickname object connected last_connect", read until the "end" line; a
  // repeated id keeps its last line.
  static std::map<std::string, ServerLine> servers_of(Member& client) {
    std::map<std::string, ServerLine> servers;
    for (const std::string& text : client.process->ask_lines("servers", "end")) {
      std::istringstream line(text);
      std::string id;
      ServerLine server;
      line >> id >> server.nickname >> server.object >> server.connected >> server.last_connect;
      servers[id] = server;
    }
    return servers;
  }

  // Polls the client until `done` holds for its servers, for at most a minute.
  static bool until_servers(Member& client,
                            const std::function<bool(const std::map<std::string, ServerLine>&)>& done) {
    // Polls every 100 ms against a steady clock, so a wall-clock change cannot shorten or stretch
    // the minute.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(servers_of(client))) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Members come back in the order they were added, so index 3 is the fourth storage server.
  std::vector<Member*> storage_members() {
    std::vector<Member*> result;
    for (const auto& member : members) {
      if (member->role == "storage") result.push_back(member.get());
    }
    return result;
  }

  // Declared first, so the temporary directory is removed only after every process field is gone.
  ferrowind::testing::TempNodeDir root;
  std::uint16_t introducer_port = 0;
  std::unique_ptr<CommandProcess> introducer;
  std::string introducer_furl;
  // Members are held by unique_ptr, so references returned by add_storage and add_client stay
  // valid as the vector grows.
  std::vector<std::unique_ptr<Member>> members;
};

// Lowercase hex, two characters per byte; a 16-byte index becomes 32 characters.
std::string hex(const std::string& bytes) {
  std::string out;
  boost::algorithm::hex_lower(bytes, std::back_inserter(out));
  return out;
}

// Compares bytes as unsigned. Where char is signed, '\xff' would otherwise sort below '\0' and
// reverse the order of hashes with a high first byte.
bool unsigned_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

TEST_F(GridProcesses, ClientsOrderServersAlikeWithThePreferredPeerFirst) {
  start_introducer();
  for (int i = 0; i < 5; ++i) add_storage("s" + std::to_string(i));
  // The fourth server is made the preferred peer of both clients.
  const std::string preferred = storage_members()[3]->key;
  Member& first = start(add_client("first", preferred));
  Member& second = start(add_client("second", preferred));
  ASSERT_TRUE(wait_connected(first, 5));
  ASSERT_TRUE(wait_connected(second, 5));

  // Indexes at both ends of the byte range, a printable one and two random ones.
  const std::string indexes[] = {std::string(16, '\0'), std::string(16, '\xff'), "0123456789abcdef",
                                 util::random_bytes(16), util::random_bytes(16)};
  for (const std::string& index : indexes) {
    std::vector<Member*> rest;
    for (Member* member : storage_members()) {
      if (member->key != preferred) rest.push_back(member);
    }
    // The expected order for the other servers: ascending SHA-1 of the index followed by the
    // server's raw seed, compared as unsigned bytes.
    std::sort(rest.begin(), rest.end(), [&](const Member* a, const Member* b) {
      return unsigned_less(grid_test::sha1(index + a->seed), grid_test::sha1(index + b->seed));
    });
    // The preferred key always comes first, then the rest separated by single spaces, as the
    // node's "order" answer gives them.
    std::string expected = preferred;
    for (const Member* member : rest) expected += " " + member->key;
    EXPECT_EQ(first.process->ask("order " + hex(index)), expected) << hex(index);
    EXPECT_EQ(second.process->ask("order " + hex(index)), expected) << hex(index);
  }
}

TEST_F(GridProcesses, RestartedIntroducerGetsEveryAnnouncementBackAndRepeatsKeepConnections) {
  start_introducer();
  for (int i = 0; i < 5; ++i) add_storage("s" + std::to_string(i));
  Member& client = start(add_client("client"));
  ASSERT_TRUE(wait_connected(client, 5));
  // Object numbers and last-connect times to compare after the introducer restarts.
  const auto before = servers_of(client);

  // kill() stops the introducer at once; start_introducer then reuses its port and config.
  introducer->kill();
  start_introducer();
  // A client that never saw the old introducer learns every server from the new one.
  Member& late = start(add_client("late"));
  ASSERT_TRUE(wait_connected(late, 5));
  std::set<std::string> ids;
  for (const auto& [id, server] : servers_of(late)) ids.insert(id);
  std::set<std::string> expected;
  for (Member* member : storage_members()) expected.insert(member->key);
  EXPECT_EQ(ids, expected);

  // The first client subscribed again and got the same announcements: it kept every server
  // object and its connection.
  ASSERT_TRUE(until_servers(client, [&](const auto&) {
    return read_file(client.dir / "logs" / "node.log").find("reannouncement for [storage]") != std::string::npos;
  })) << read_file(client.dir / "logs" / "node.log");
  const auto after = servers_of(client);
  ASSERT_EQ(after.size(), 5u);
  for (const auto& [id, server] : after) {
    // An unchanged object number and last_connect show the server object was kept and not
    // reconnected.
    EXPECT_EQ(server.object, before.at(id).object) << id;
    EXPECT_EQ(server.last_connect, before.at(id).last_connect) << id;
    EXPECT_TRUE(server.connected) << id;
  }

  // A changed nickname is a changed announcement: that server object is replaced.
  Member& renamed = *storage_members()[2];
  // Only the nickname changes; key and furl stay the same.
  ASSERT_EQ(renamed.process->ask("nickname renamed"), "ok");
  ASSERT_TRUE(until_servers(client, [&](const auto& servers) {
    return servers.at(renamed.key).nickname == "renamed" && servers.at(renamed.key).connected;
  }));
  const auto renamed_view = servers_of(client);
  for (const auto& [id, server] : renamed_view) {
    if (id == renamed.key) {
      // Only the renamed server gets a new object; every other object number must match the first
      // snapshot.
      EXPECT_NE(server.object, before.at(id).object);
    } else {
      EXPECT_EQ(server.object, before.at(id).object) << id;
    }
  }
}

TEST_F(GridProcesses, ClientStartedWhileTheIntroducerIsDownUsesItsCache) {
  start_introducer();
  for (int i = 0; i < 3; ++i) add_storage("s" + std::to_string(i));
  Member& first = start(add_client("first"));
  ASSERT_TRUE(wait_connected(first, 3));
  // The first client is stopped before the introducer dies, then its cache file is copied to the
  // second client.
  ASSERT_TRUE(first.process->stop());
  introducer->kill();

  Member& second = add_client("second");
  // Done before start(second), which is why add_client does not launch.
  fs::copy_file(first.dir / "private" / "introducer_default_cache.yaml",
                second.dir / "private" / "introducer_default_cache.yaml");
  start(second);
  EXPECT_TRUE(wait_connected(second, 3));
  EXPECT_NE(read_file(second.dir / "logs" / "node.log").find("Using server data from cache"), std::string::npos);
}

TEST_F(GridProcesses, ForgedAndReplayedAnnouncementsAreRefusedByIntroducerAndClient) {
  grid::declare_introducer_failure_kinds();
  start_introducer();
  Member& storage = add_storage("real");
  Member& client = start(add_client("client"));
  ASSERT_TRUE(wait_connected(client, 1));

  // The test publishes under a key of its own, pointing at the real server.
  Loop loop;
  // A tub of the test's own loop, not of any node, publishing under a key no node holds.
  auto tub = loop.plain_tub();
  remote::RemoteReference introducer_ref = loop.run(tub->get_reference(introducer_furl));
  // Passed as the publish_v2 call's second argument.
  auto canary = std::make_shared<grid_test::Recorder>(grid::canary_schema());
  Announcement furl = Announcement::object();
  furl["anonymous-storage-FURL"] = trimmed(read_file(storage.dir / "private" / "storage.furl"));
  SigningKey key;
  // Runs each call to completion; a refusal by the introducer comes back as a thrown exception.
  auto publish = [&](const grid::SignedAnnouncement& signed_announcement) {
    loop.run(introducer_ref.call("publish_v2", {grid::signed_announcement_to_value(signed_announcement),
                                                remote::Value::local(canary)}));
  };
  auto nickname_seen = [&](const std::string& nickname) {
    return until_servers(client, [&](const auto& servers) {
      return servers.contains(key.key_text) && servers.at(key.key_text).nickname == nickname;
    });
  };

  publish(signed_storage(key, 5, "a", "five", "storage", furl));
  ASSERT_TRUE(nickname_seen("five"));
  grid::SignedAnnouncement changed = signed_storage(key, 7, "b", "seven", "storage", furl);
  // Changes one byte of the already signed message, turning "seven" into "Seven", so the signature
  // no longer matches.
  changed.message[changed.message.find("seven")] = 'S';
  EXPECT_THROW(publish(changed), remote::RemoteFailure);
  // A repeat of sequence 5 with other content is not expected to throw; it must simply not reach
  // the client.
  publish(signed_storage(key, 5, "c", "again", "storage", furl));
  publish(signed_storage(key, 6, "d", "six", "storage", furl));
  // Once "six" shows up, any earlier announcement the introducer passed on would have arrived too,
  // so the log checks below are meaningful.
  ASSERT_TRUE(nickname_seen("six"));
  // Neither the forged nor the replayed announcement reached the client.
  const std::string client_log = read_file(client.dir / "logs" / "node.log");
  EXPECT_EQ(client_log.find("announcement: [storage]:'again'"), std::string::npos);
  EXPECT_EQ(client_log.find("[storage]:'seven'"), std::string::npos);
  EXPECT_EQ(client_log.find("[storage]:'Seven'"), std::string::npos);

  // A hostile introducer sends the same to a client of its own: the client checks each.
  FakeIntroducer fake(loop);
  // This client knows only the fake introducer's furl.
  Member& victim = start(add_client("victim", "", fake.furl));
  // Announcing before the victim subscribes would reach no one.
  ASSERT_TRUE(loop.until([&] { return fake.subscriber().has_value(); }, 60));
  // The tampered announcement goes first, so a bad signature is logged before any valid
  // announcement for this key.
  fake.announce(loop, {changed});
  fake.announce(loop, {signed_storage(key, 5, "a", "five", "storage", furl)});
  ASSERT_TRUE(until_servers(victim, [&](const auto& servers) { return servers.contains(key.key_text); }));
  fake.announce(loop, {signed_storage(key, 5, "c", "again", "storage", furl)});
  fake.announce(loop, {signed_storage(key, 6, "d", "six", "storage", furl)});
  ASSERT_TRUE(until_servers(victim, [&](const auto& servers) {
    return servers.at(key.key_text).nickname == "six";
  }));
  const std::string victim_log = read_file(victim.dir / "logs" / "node.log");
  EXPECT_NE(victim_log.find("bad signature on inbound announcement"), std::string::npos);
  // The repeated sequence 5 is refused by the client's own check, not by any introducer.
  EXPECT_NE(victim_log.find("new seqnum is too old (5 <= 5)"), std::string::npos);
  EXPECT_EQ(victim_log.find("announcement: [storage]:'again'"), std::string::npos);
}

}  // namespace

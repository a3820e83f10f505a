// The storage broker and its server objects: describing servers from announcements,
// connecting to storage servers of this process over TLS, placement order, replacement of
// servers, static servers, version records, connection status texts and the pass-through
// storage interface.

#include "ferrowind/grid/announcement_cache.hpp"
#include "ferrowind/grid/introducer_client.hpp"
#include "ferrowind/grid/introducer_schema.hpp"
#include "ferrowind/grid/introducer_service.hpp"
#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/storage/storage_schema.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "grid_fixture.hpp"
#include "remote/failure.hpp"
#include "remote/furl.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace grid_test {
namespace {

using namespace ferrowind;
using namespace ferrowind::config;
using grid::NativeStorageServer;
using grid::StorageFarmBroker;
using remote::Value;
using ferrowind::testing::LogCapture;
using ferrowind::testing::TempNodeDir;


// Builds the smallest storage announcement that describe_server reads. The seed is base-32 encoded
// only when one is given, so passing nullopt leaves the key out and exercises the fallback seed
// rules.
Announcement announcement_for(const std::string& furl, const std::string& nickname,
                              std::optional<std::string> seed) {
  Announcement a = Announcement::object();
  a["service-name"] = "storage";
  a["nickname"] = nickname;
  a["anonymous-storage-FURL"] = furl;
  if (seed) a["permutation-seed-base32"] = util::b2a(*seed);
  return a;
}

// A client storage plugin whose storage client just wraps the current reference in the anonymous
// storage interface. Its only job is to make a plugin of the given name count as installed.
class TestPlugin final : public grid::ClientStoragePlugin {
 public:
  explicit TestPlugin(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  std::shared_ptr<grid::IStorageServer> get_storage_client(
      const grid::PluginOptions&, const Announcement&,
      std::function<remote::RemoteReference()> current) override {
    return std::make_shared<grid::AnonymousStorageServer>(std::move(current));
  }

 private:
  std::string name_;
};

// describe_server is run on a seeded announcement, an unseeded one with a key ID and with another
// kind of ID, a plugin-only one, and one with an enabled plugin. A table of malformed inputs
// follows, each of which must raise ServerDescriptionError.
TEST(ServerDescription, FromAnnouncements) {
  const std::string tubid_text(32, 'c');
  const std::string furl = "pb://" + tubid_text + "@tcp:127.0.0.1:9/swiss";
  SigningKey key;
  grid::StorageClientConfig config;
  grid::InstalledPlugins none;

  // Seed announced: its decoding; names from the ID.
  auto d = grid::describe_server(key.key_text, announcement_for(furl, "nick", std::string("seed")),
                                 config, none);
  EXPECT_EQ(d.system, grid::StorageSystem::Anonymous);
  EXPECT_EQ(d.furl, furl);
  EXPECT_EQ(d.permutation_seed, "seed");
  EXPECT_EQ(d.tubid, util::a2b(tubid_text));
  // The 32 base-32 characters of the tub ID in the FURL decode to 20 bytes (32 × 5 = 160 bits),
  // and the lease seed is that same tub ID.
  EXPECT_EQ(d.tubid.size(), 20u);
  EXPECT_EQ(d.lease_seed, d.tubid);
  // The short name is eight characters of the key text taken after its three-character prefix; the
  // long name is the whole key text.
  EXPECT_EQ(d.name, key.key_text.substr(3, 8));
  EXPECT_EQ(d.longname, key.key_text);
  EXPECT_EQ(d.nickname, "nick");

  // No seed: the public key of a v0- ID.
  d = grid::describe_server(key.key_text, announcement_for(furl, "", std::nullopt), config, none);
  // With a key-shaped ID and no seed, the seed is the base-32 decoding of the key text after its
  // three-character prefix, and the seed is not flagged as derived from the ID.
  EXPECT_EQ(d.permutation_seed, util::a2b(key.key_text.substr(3)));
  EXPECT_FALSE(d.seed_from_server_id);

  // No seed and another kind of ID: the SHA-256 of the ID, flagged.
  d = grid::describe_server("my-static-server", announcement_for(furl, "", std::nullopt), config, none);
  EXPECT_EQ(d.permutation_seed, grid::sha256("my-static-server"));
  EXPECT_TRUE(d.seed_from_server_id);
  // For an ID without the key prefix, the short name is simply its first eight characters.
  EXPECT_EQ(d.name, "my-stati");

  // Only a plugin this client has not enabled: the null storage.
  Announcement plugin_only = Announcement::object();
  plugin_only["service-name"] = "storage";
  plugin_only["nickname"] = "hidden";
  plugin_only["storage-options"] =
      Announcement::array({Announcement::object({{"name", "paid"}, {"storage-server-FURL", furl}})});
  // The announcement has no anonymous FURL and only a storage-options entry for "paid", which this
  // config does not enable. The result is the Null system, whose seeds and tub ID are all the
  // SHA-256 of the empty string.
  d = grid::describe_server(key.key_text, plugin_only, config, none);
  EXPECT_EQ(d.system, grid::StorageSystem::Null);
  EXPECT_EQ(d.nickname, "");
  EXPECT_EQ(d.name, "<unsupported>");
  EXPECT_EQ(d.longname, "<storage with unsupported protocol>");
  EXPECT_EQ(d.permutation_seed, grid::sha256(""));
  EXPECT_EQ(d.tubid, grid::sha256(""));
  EXPECT_EQ(d.lease_seed, grid::sha256(""));

  // Enabled and installed: the plugin's reference wins over the anonymous one.
  grid::StorageClientConfig with_plugin;
  // Enables "paid" with the option k=v and installs a plugin of the same name, so both conditions
  // for the Plugin system hold.
  with_plugin.storage_plugins.push_back({"paid", {{"k", "v"}}});
  grid::InstalledPlugins installed{std::make_shared<TestPlugin>("paid")};
  Announcement both = plugin_only;
  both["anonymous-storage-FURL"] = "pb://" + std::string(32, 'd') + "@tcp:127.0.0.1:9/x";
  // This announcement carries both an anonymous FURL with a 'd' tub ID and the plugin's FURL. The
  // expected FURL is the plugin's, and the options come from the config entry.
  d = grid::describe_server(key.key_text, both, with_plugin, installed);
  EXPECT_EQ(d.system, grid::StorageSystem::Plugin);
  EXPECT_EQ(d.furl, furl);
  EXPECT_EQ(d.plugin_options.at("k"), "v");
  // The plugin is enabled and installed, but this announcement has no storage-options, so
  // describe_server falls back to the anonymous FURL.
  d = grid::describe_server(key.key_text, announcement_for(furl, "", std::nullopt), with_plugin,
                            installed);
  EXPECT_EQ(d.system, grid::StorageSystem::Anonymous);

  // Failures.
  struct Bad {
    const char* what;
    Announcement announcement;
    grid::StorageClientConfig config;
    const char* text;
  };
  // Copies an unseeded, valid announcement and overwrites one key, so each bad case differs from
  // an accepted input by a single field.
  auto with = [&](const char* k, Announcement v) {
    Announcement a = announcement_for(furl, "", std::nullopt);
    a[k] = std::move(v);
    return a;
  };
  // Each case pairs its input with a fragment that the error text must contain. Only a substring
  // is checked, not the whole message.
  const Bad cases[] = {
      {"plugin not installed", announcement_for(furl, "", std::nullopt), with_plugin,
       "paid not installed"},
      {"not a furl", with("anonymous-storage-FURL", "http://x"), config, "malformed"},
      {"furl not text", with("anonymous-storage-FURL", 5), config, "is not text"},
      {"seed not text", with("permutation-seed-base32", Announcement::array()), config, "is not text"},
      {"seed not base-32", with("permutation-seed-base32", "!!"), config, "base-32"},
      {"plugin option without furl",
       with("storage-options", Announcement::array({Announcement::object({{"name", "paid"}})})),
       with_plugin, "storage-server-FURL"},
  };
  for (const Bad& bad : cases) {
    // Only the "plugin not installed" case runs with the empty plugin set. The rest run with
    // "paid" installed, so they fail because of their announcement and not because of a missing
    // plugin.
    const grid::InstalledPlugins& plugins =
        std::string(bad.what) == "plugin not installed" ? none : installed;
    try {
      grid::describe_server(key.key_text, bad.announcement, bad.config, plugins);
      // Reached only when describe_server returned normally for an input that should have been
      // rejected.
      ADD_FAILURE() << bad.what << " was accepted";
    } catch (const grid::ServerDescriptionError& e) {
      EXPECT_NE(std::string(e.what()).find(bad.text), std::string::npos) << bad.what << ": " << e.what();
    }
  }
}

// Fixture that owns one event loop, a temporary directory, and the storage nodes and brokers made
// on them. The optional clock lets a subclass drive time by hand.
class BrokerTest : public ::testing::Test {
 protected:
  // loop_storage is declared before loop, so it is built first and loop can bind to the object it
  // owns.
  explicit BrokerTest(runtime::Clock* clock = nullptr)
      : loop_storage(clock ? std::make_unique<Loop>(*clock) : std::make_unique<Loop>()),
        loop(*loop_storage) {}
  // Brokers are cleared before nodes. The remaining members are then destroyed in reverse
  // declaration order, so the directory outlives the nodes and the loop outlives everything that
  // runs on it.
  ~BrokerTest() override {
    brokers.clear();
    nodes.clear();
  }

  // Every call to make_tub yields a new tub on the fixture's executor and clock, with a fresh
  // ephemeral identity.
  grid::ListenerSettings listener() {
    grid::ListenerSettings settings;
    settings.make_tub = [this] {
      return std::make_unique<remote::Tub>(loop.io.get_executor(), loop.clock(),
                                           remote::Identity::ephemeral());
    };
    return settings;
  }

  // Brokers live on the heap inside the vector, so the reference returned stays valid when later
  // brokers are added. start() is run to completion before the reference is returned.
  StorageFarmBroker& add_broker(grid::StorageClientConfig config = {},
                                grid::InstalledPlugins plugins = {}) {
    brokers.push_back(std::make_unique<StorageFarmBroker>(loop.io.get_executor(), loop.clock(),
                                                          std::move(config), listener(),
                                                          std::move(plugins)));
    loop.run(brokers.back()->start());
    return *brokers.back();
  }

  struct Node {
    std::unique_ptr<StorageNode> storage;
    SigningKey key;
    std::string seed;
  };
  Node& add_node() {
    auto node = std::make_unique<Node>();
    // Storage directories are named s0, s1, … after the number of nodes added before this one, so
    // each node gets its own directory.
    node->storage = std::make_unique<StorageNode>(loop, dir.path() / ("s" + std::to_string(nodes.size())));
    // The seed is 32 random bytes; announcement() sends it in base-32.
    node->seed = util::random_bytes(32);
    nodes.push_back(std::move(node));
    return *nodes.back();
  }
  Announcement announcement(const Node& node, const std::string& nickname = "node") {
    return announcement_for(node.storage->furl, nickname, node.seed);
  }

  // Runs the broker's timed wait with a 15-second limit and returns whether n servers were
  // connected within it.
  bool wait_connected(StorageFarmBroker& broker, std::size_t n) {
    return loop.run(broker.when_connected_enough_within(n, 15));
  }

  std::unique_ptr<Loop> loop_storage;
  Loop& loop;
  TempNodeDir dir;
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::unique_ptr<StorageFarmBroker>> brokers;
};

// For each storage index, servers must be ordered by the SHA-1 of the index followed by each
// server's permutation seed, with preferred peers placed first. Two brokers given the same
// announcements must agree.
TEST_F(BrokerTest, TwoClientsOrderServersBySha1WithPreferredPeersFirst) {
  for (int i = 0; i < 5; ++i) add_node();
  // The second node announces no seed: it is ordered by its public key.
  std::string preferred = nodes[3]->key.key_text;
  grid::StorageClientConfig config;
  // "v0-not-a-server" names no known server, so a preferred peer that never announces must not
  // appear in the order.
  config.preferred_peers = {preferred, "v0-not-a-server"};
  StorageFarmBroker& first = add_broker(config);
  StorageFarmBroker& second = add_broker(config);
  for (const auto& node : nodes) {
    Announcement a = announcement(*node);
    // Node 1 is found by comparing unique_ptrs; removing its seed forces the fallback seed rule.
    if (node == nodes[1]) a.erase("permutation-seed-base32");
    first.got_announcement(node->key.key_text, a);
    second.got_announcement(node->key.key_text, a);
  }
  ASSERT_TRUE(wait_connected(first, 5));
  ASSERT_TRUE(wait_connected(second, 5));

  auto seed_of = [&](const Node& node) {
    // Node 1's expected seed is the base-32 decoding of its key text after the three-character
    // prefix, the same rule describe_server applies.
    return &node == nodes[1].get() ? util::a2b(node.key.key_text.substr(3)) : node.seed;
  };
  // The indexes are all zero bytes, all 0xff bytes, a fixed text and two random values, each 16
  // bytes long.
  const std::string indexes[] = {std::string(16, '\0'), std::string(16, '\xff'), "0123456789abcdef",
                                 util::random_bytes(16), util::random_bytes(16)};
  for (const std::string& index : indexes) {
    std::vector<const Node*> rest;
    for (const auto& node : nodes) {
      if (node->key.key_text != preferred) rest.push_back(node.get());
    }
    // Digests are compared byte by byte as unsigned. Plain char may be signed, which would sort
    // bytes of 0x80 and above before smaller ones.
    std::sort(rest.begin(), rest.end(), [&](const Node* a, const Node* b) {
      std::string ha = sha1(index + seed_of(*a)), hb = sha1(index + seed_of(*b));
      return std::lexicographical_compare(
          ha.begin(), ha.end(), hb.begin(), hb.end(),
          [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
    });
    // The preferred peer leads the expected order whatever its hash is.
    std::vector<std::string> expected{preferred};
    for (const Node* node : rest) expected.push_back(node->key.key_text);
    for (StorageFarmBroker* broker : {&first, &second}) {
      std::vector<std::string> got;
      for (const auto& server : broker->get_servers_for_psi(index)) got.push_back(server->get_serverid());
      EXPECT_EQ(got, expected);
    }
  }
}

// when_connected_enough waits until the number of connected servers has ever reached the requested
// count, and the mark it checks stays after servers disconnect.
TEST_F(BrokerTest, WhenConnectedEnoughWaitsForTheHighWaterMark) {
  StorageFarmBroker& broker = add_broker();
  EXPECT_TRUE(broker.get_servers_for_psi(std::string(16, 'a')).empty());
  bool done = false;
  // The completion handler sets done whether the coroutine ended normally or with an exception.
  asio::co_spawn(loop.io, broker.when_connected_enough(1), [&](std::exception_ptr) { done = true; });
  loop.spin(0.2);
  EXPECT_FALSE(done);
  // With no servers and a 0.1-second limit, the timed wait returns false rather than throwing.
  EXPECT_FALSE(loop.run(broker.when_connected_enough_within(1, 0.1)));

  Node& node = add_node();
  broker.got_announcement(node.key.key_text, announcement(node));
  ASSERT_TRUE(loop.until([&] { return done; }));
  EXPECT_EQ(broker.connected_high_water_mark(), 1u);
  EXPECT_EQ(broker.get_servers_for_psi(std::string(16, 'a')).size(), 1u);

  // The mark stays when the server goes away.
  node.storage->tub.reset();
  ASSERT_TRUE(loop.until([&] { return broker.get_connected_servers().empty(); }));
  EXPECT_TRUE(broker.get_servers_for_psi(std::string(16, 'a')).empty());
  // Still true even though no server is connected: the high-water mark of 1 is what is checked,
  // not the current count.
  EXPECT_TRUE(loop.run(broker.when_connected_enough_within(1, 0.1)));
  EXPECT_EQ(broker.get_known_servers().size(), 1u);
  auto server = broker.get_known_servers()[0];
  EXPECT_TRUE(server->last_loss_time().has_value());
  // The remote reference is kept after the loss; only last_loss_time marks the server as gone.
  EXPECT_TRUE(server->get_rref().valid());  // kept until the next connection

  // A waiter of a stopped broker fails instead of waiting for ever.
  bool failed = false;
  // failed records whether the waiter for two servers ended with an exception.
  asio::co_spawn(loop.io, broker.when_connected_enough(2), [&](std::exception_ptr e) { failed = e != nullptr; });
  loop.spin(0.05);
  // Stopping the broker must end the pending waiter with an error, which the loop below waits for.
  loop.run(broker.stop());
  ASSERT_TRUE(loop.until([&] { return failed; }));
}

TEST_F(BrokerTest, RepeatedAnnouncementKeepsTheServerAndAChangedOneReplacesIt) {
  LogCapture log;
  StorageFarmBroker& broker = add_broker();
  Node& node = add_node();
  broker.got_announcement(node.key.key_text, announcement(node, "first"));
  ASSERT_TRUE(wait_connected(broker, 1));
  auto original = broker.get_known_servers().at(0);
  // The log line names the server by its eight-character short name.
  EXPECT_TRUE(log.contains("got connection to " + node.key.key_text.substr(3, 8) + ", getting versions"));

  // An identical announcement keeps the same server object and leaves the node's tub with a single
  // connection.
  broker.got_announcement(node.key.key_text, announcement(node, "first"));
  loop.spin(0.1);
  ASSERT_EQ(broker.get_known_servers().size(), 1u);
  EXPECT_EQ(broker.get_known_servers()[0], original);
  EXPECT_TRUE(original->is_connected());
  EXPECT_EQ(node.storage->tub->connection_count(), 1u);

  // A changed nickname replaces the server at once. The old one is already disconnected and reset
  // to unstarted before the loop runs again, and the replacement connects afterwards.
  broker.got_announcement(node.key.key_text, announcement(node, "renamed"));
  ASSERT_EQ(broker.get_known_servers().size(), 1u);
  auto replacement = broker.get_known_servers()[0];
  EXPECT_NE(replacement, original);
  EXPECT_FALSE(original->is_connected());
  EXPECT_EQ(original->get_connection_status(), grid::ConnectionStatus::unstarted());
  ASSERT_TRUE(loop.until([&] { return replacement->is_connected(); }));
  EXPECT_EQ(broker.get_nickname_for_serverid(node.key.key_text), "renamed");
  // An ID the broker has never seen gives nullopt rather than a default nickname.
  EXPECT_EQ(broker.get_nickname_for_serverid("v0-unknown"), std::nullopt);
  EXPECT_EQ(broker.get_all_serverids(), std::set<std::string>{node.key.key_text});
}

// Static servers are parsed from servers.yaml text, are checked when given to the broker, and take
// precedence over introducer announcements for the same ID.
TEST_F(BrokerTest, StaticServersComeFromServersYamlAndWinOverAnnouncements) {
  LogCapture log;
  Node& node = add_node();
  Node& tor_only = add_node();
  std::string yaml =
      "storage:\n"
      "  \"static-one\":\n"
      "    ann:\n"
      "      nickname: \"static nickname\"\n"
      "      anonymous-storage-FURL: \"" + node.storage->furl + "\"\n"
      "  \"through-tor\":\n"
      "    ann:\n"
      "      anonymous-storage-FURL: \"" + tor_only.storage->furl + "\"\n"
      "    connections:\n"
      "      tcp: tor\n"
      "  \"no-ann\":\n"
      "    nickname: x\n"
      "  \"bad-furl\":\n"
      "    ann:\n"
      "      anonymous-storage-FURL: \"pb://nothing\"\n";
  // Of the four entries, no-ann is dropped while parsing because its ann is not a mapping.
  // bad-furl survives parsing and is rejected only when given to the broker.
  auto servers = grid::parse_static_servers(yaml);
  ASSERT_TRUE(servers.has_value());
  EXPECT_EQ(servers->size(), 3u);
  EXPECT_TRUE(log.contains("skipping static server no-ann: its 'ann' is not a mapping"));
  EXPECT_EQ(servers->at("through-tor").connections.at("tcp"), "tor");

  StorageFarmBroker& broker = add_broker();
  broker.set_static_servers(*servers);
  // bad-furl is rejected inside set_static_servers, so only static-one and through-tor remain
  // static servers.
  EXPECT_TRUE(log.contains("unable to use storage server bad-furl"));
  EXPECT_EQ(broker.static_server_ids(), (std::set<std::string>{"static-one", "through-tor"}));
  // Only static-one can connect; through-tor's hint needs a handler this broker does not have.
  ASSERT_TRUE(wait_connected(broker, 1));
  auto server = broker.get_connected_servers().at(0);
  EXPECT_EQ(server->get_serverid(), "static-one");
  EXPECT_EQ(server->get_nickname(), "static nickname");
  // The ID "static-one" lacks the key prefix, so its seed is the SHA-256 of the ID text.
  EXPECT_EQ(server->get_permutation_seed(), grid::sha256("static-one"));

  // An introducer announcement for a static ID is logged and dropped, and the nickname from
  // servers.yaml stays.
  broker.got_announcement("static-one", announcement(node, "from introducer"));
  EXPECT_TRUE(log.contains("ignoring announcement for static server 'static-one'"));
  EXPECT_EQ(broker.get_nickname_for_serverid("static-one"), "static nickname");

  // "tcp: tor" and a broker with direct TCP only: the server's tcp hints are never dialled.
  loop.spin(0.3);
  std::shared_ptr<NativeStorageServer> hidden;
  for (const auto& s : broker.get_known_servers()) {
    if (s->get_serverid() == "through-tor") hidden = s;
  }
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->is_connected());
  // The status for the node's first location hint records the missing handler, and the node's tub
  // never receives a connection.
  std::string hint = tor_only.storage->tub->location_hints().at(0);
  EXPECT_EQ(hidden->get_connection_status().non_connected_statuses.at(hint),
            "handler 'tor' is not available here");
  EXPECT_EQ(tor_only.storage->tub->connection_count(), 0u);

  // Text that is not a mapping gives nullopt. An empty mapping, or a storage key with no value,
  // gives an empty set of servers.
  EXPECT_EQ(grid::parse_static_servers("just text\n"), std::nullopt);
  EXPECT_EQ(grid::parse_static_servers("{}\n")->size(), 0u);
  EXPECT_EQ(grid::parse_static_servers("storage:\n")->size(), 0u);
}

// Each server's answer to get_version decides whether it is used. No answer falls back to the
// defaults; a malformed record keeps the server out.
TEST_F(BrokerTest, VersionRecordsDecideWhetherAServerIsUsed) {
  LogCapture log;
  StorageFarmBroker& broker = add_broker();
  auto tub = loop.listening_tub();
  // Implements the interface but not get_version: the defaults stand in.
  auto silent = std::make_shared<remote::Referenceable>(storage::storage_server_schema());
  // Answers a record whose sizes are not numbers.
  auto liar = std::make_shared<Recorder>(storage::storage_server_schema());
  // The record maps the storage protocol ID to a dict whose available-space is text rather than a
  // number.
  Value::Entries protocol;
  protocol.emplace_back(Value::bytes("available-space"), Value::text("lots"));
  Value::Entries record;
  record.emplace_back(Value::bytes(storage::STORAGE_PROTOCOL_ID), Value::dict(std::move(protocol)));
  liar->answers["get_version"] = Value::dict(std::move(record));
  SigningKey silent_key, liar_key;
  broker.got_announcement(silent_key.key_text,
                          announcement_for(tub->register_reference(silent), "silent", "a"));
  broker.got_announcement(liar_key.key_text,
                          announcement_for(tub->register_reference(liar), "liar", "b"));
  Node& node = add_node();
  broker.got_announcement(node.key.key_text, announcement(node));
  // Only two of the three servers are expected to connect: silent and the real node. liar's
  // malformed record keeps it out.
  ASSERT_TRUE(wait_connected(broker, 2));
  // liar is rejected only after its record arrives, so the test waits for the log line instead of
  // a connection count.
  ASSERT_TRUE(loop.until([&] { return log.contains("is malformed: not using the server"); }));

  std::map<std::string, std::shared_ptr<NativeStorageServer>> by_nickname;
  for (const auto& s : broker.get_known_servers()) by_nickname[s->get_nickname()] = s;
  auto defaults = by_nickname.at("silent");
  EXPECT_TRUE(defaults->is_connected());
  ASSERT_NE(defaults->get_version(), nullptr);
  EXPECT_EQ(*defaults->get_version(), grid::VERSION_DEFAULTS);
  EXPECT_EQ(defaults->get_available_space(), 4294967295u);
  EXPECT_FALSE(by_nickname.at("liar")->is_connected());
  EXPECT_EQ(by_nickname.at("liar")->get_version(), nullptr);
  // A rejected server keeps no version record and reports no available space.
  EXPECT_EQ(by_nickname.at("liar")->get_available_space(), std::nullopt);

  auto real = by_nickname.at("node");
  ASSERT_NE(real->get_version(), nullptr);
  // The real node's available space is read from the available-space entry inside the storage
  // protocol section of its record.
  const Value* section = grid::dict_entry(*real->get_version(), storage::STORAGE_PROTOCOL_ID);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(real->get_available_space(),
            grid::dict_entry(*section, "available-space")->as_uint64());
}

// The storage interface of a connected server forwards immutable, mutable, lease, corruption and
// version calls to the node. It fails like a lost connection once the server stops connecting.
TEST_F(BrokerTest, PassThroughCallsWhatTheServerAccepts) {
  LogCapture log;
  StorageFarmBroker& broker = add_broker();
  Node& node = add_node();
  // A server made directly, outside the broker, and never started has no storage interface and an
  // unstarted status. Its IDs are already derived from the announcement.
  auto server = NativeStorageServer::create(node.key.key_text, announcement(node), {}, {}, {},
                                            listener(), loop.io.get_executor(), loop.clock());
  EXPECT_EQ(server->get_storage_server(), nullptr);
  EXPECT_EQ(server->get_connection_status(), grid::ConnectionStatus::unstarted());
  // The secrets of a server derive from its 20-byte node id.
  EXPECT_EQ(server->get_tubid(), node.storage->tub->identity().node_id());
  EXPECT_EQ(server->get_lease_seed(), node.storage->server->nodeid());
  EXPECT_EQ(server->get_write_enabler_seed(), server->get_lease_seed());
  broker.got_announcement(node.key.key_text, announcement(node));
  ASSERT_TRUE(wait_connected(broker, 1));
  // Uses the broker's own connected server, which is a different object from the standalone server
  // above.
  std::shared_ptr<grid::IStorageServer> storage = broker.get_connected_servers()[0]->get_storage_server();
  ASSERT_NE(storage, nullptr);

  const std::string si(16, 's');
  auto canary = std::make_shared<Recorder>(grid::canary_schema());
  // Allocates shares 0 and 1 of 10 bytes each with renew and cancel secrets, passing a recording
  // canary object.
  grid::AllocatedBuckets buckets = loop.run(storage->allocate_buckets(
      si, std::string(32, 'r'), std::string(32, 'c'), {0, 1}, 10, canary));
  ASSERT_EQ(buckets.writers.size(), 2u);
  // Only share 0 is written and closed, so get_buckets reports exactly one bucket.
  loop.run(buckets.writers.at(0).call("write", {Value::unsigned_integer(0), Value::bytes("0123456789")}));
  loop.run(buckets.writers.at(0).call("close"));
  EXPECT_EQ(loop.run(storage->get_buckets(si)).size(), 1u);
  loop.run(storage->add_lease(si, std::string(32, 'R'), std::string(32, 'C')));

  const std::string slot(16, 'm');
  storage::SlotSecrets secrets{std::string(32, 'w'), std::string(32, 'r'), std::string(32, 'c')};
  // One test-and-write on share 0: it applies the test vectors, writes data at offset 0 with no
  // new length, reads bytes 0–5, and returns only the success flag.
  auto write = [&](std::vector<grid::ClientTestVector> test, const std::string& data) {
    std::map<std::uint32_t, grid::ClientTestAndWriteVectors> tw;
    tw[0] = grid::ClientTestAndWriteVectors{std::move(test), {{0, data}}, std::nullopt};
    return loop.run(storage->slot_testv_and_readv_and_writev(slot, secrets, tw, {{0, 5}})).first;
  };
  // Writing with no test vectors succeeds.
  EXPECT_TRUE(write({}, "hello"));
  // The test vectors compare for equality on the server.
  EXPECT_FALSE(write({{0, 5, "world"}}, "xxxxx"));
  // "hello" matches the stored bytes, so this write goes through.
  EXPECT_TRUE(write({{0, 5, "hello"}}, "HELLO"));
  storage::SlotReadResult read = loop.run(storage->slot_readv(slot, {0}, {{0, 5}}));
  EXPECT_EQ(read.at(0).at(0), "HELLO");

  // A refused corruption report is only logged.
  EXPECT_NO_THROW(loop.run(storage->advise_corrupt_share("bogus-kind", si, 0, "reason")));
  EXPECT_TRUE(log.contains("Error from remote call to advise_corrupt_share"));
  Value version = loop.run(storage->get_version());
  EXPECT_NE(grid::dict_entry(version, storage::STORAGE_PROTOCOL_ID), nullptr);

  // Once the server stops connecting, calls fail as on a lost connection.
  broker.get_connected_servers()[0]->stop_connecting();
  EXPECT_THROW(loop.run(storage->get_version()), remote::DeadReferenceError);
}

// get_stub_server returns the known server when given either its key text or its tub node ID, and
// builds a placeholder for any other ID.
TEST_F(BrokerTest, StubServersForIdsTheBrokerDoesNotKnow) {
  StorageFarmBroker& broker = add_broker();
  Node& node = add_node();
  broker.got_announcement(node.key.key_text, announcement(node, "known"));
  auto by_id = broker.get_stub_server(node.key.key_text);
  EXPECT_EQ(by_id->get_nickname(), "known");
  // A lookup by the 20-byte tub node ID finds the same object as a lookup by key text.
  auto by_tubid = broker.get_stub_server(node.storage->tub->identity().node_id());
  EXPECT_EQ(by_tubid, by_id);
  std::string unknown(20, '\x07');
  // For an unknown 20-byte ID, the stub's nickname is "?" and its names come from the base-32 form
  // of the ID.
  auto stub = broker.get_stub_server(unknown);
  EXPECT_EQ(stub->get_nickname(), "?");
  EXPECT_EQ(stub->get_longname(), util::b2a(unknown));
  EXPECT_EQ(stub->get_name(), util::b2a(unknown).substr(0, 8));
}

// Fixture that drives the loop with a manual clock. The clock is static, so it outlives every
// fixture that borrows it and its time carries over between tests of this class.
class ManualClockBrokerTest : public BrokerTest {
 protected:
  ManualClockBrokerTest() : BrokerTest(&manual) {}
  static runtime::ManualClock manual;
};
runtime::ManualClock ManualClockBrokerTest::manual{100000};

TEST_F(ManualClockBrokerTest, StatusTextsAndOneConnectionEndsEveryBackOff) {
  StorageFarmBroker& broker = add_broker();
  // A free port makes the TCP hint fail to connect. The FURL also carries a tor hint, for which
  // the broker has no handler.
  std::uint16_t port = unused_port();
  std::string dead_hint = "tcp:127.0.0.1:" + std::to_string(port);
  std::string dead_furl = "pb://" + std::string(32, 'a') + "@" + dead_hint + ",tor:x.onion:1/swiss";
  SigningKey dead_key;
  broker.got_announcement(dead_key.key_text, announcement_for(dead_furl, "dead", "seed"));
  // dead is the only server the broker knows at this point.
  auto dead = broker.get_known_servers().at(0);
  double t0 = manual.now();
  ASSERT_TRUE(loop.until([&] {
    auto s = dead->get_connection_status().summary;
    return s && s->starts_with("Reconnecting");
  }));
  grid::ConnectionStatus status = dead->get_connection_status();
  // The first wait is 1 s less up to a quarter of jitter.
  EXPECT_EQ(status.summary, "Reconnecting in 0 seconds (last attempt 0s ago)");
  EXPECT_FALSE(status.connected);
  // The TCP hint's status is keyed with a " via tcp" suffix; the tor hint is keyed by its bare
  // text.
  EXPECT_EQ(status.non_connected_statuses.count(dead_hint + " via tcp"), 1u);
  EXPECT_EQ(status.non_connected_statuses.at("tor:x.onion:1"), "no handler for hint type 'tor'");

  // Half a second later, the summary still shows a wait of 0 seconds.
  manual.advance(0.5);
  EXPECT_EQ(dead->get_connection_status().summary, "Reconnecting in 0 seconds (last attempt 0s ago)");
  // Two more failures: the wait grows to 4 s less jitter, so a retry at once can only be the
  // trigger's doing.
  manual.advance(0.5);
  ASSERT_TRUE(loop.until([&] {
    return dead->get_connection_status().summary == "Reconnecting in 1 seconds (last attempt 0s ago)";
  }));
  // Two more seconds on, the next wait shows 3 seconds.
  manual.advance(2);
  ASSERT_TRUE(loop.until([&] {
    return dead->get_connection_status().summary == "Reconnecting in 3 seconds (last attempt 0s ago)";
  }));

  // Another server connects: the dead one retries at once instead of waiting its turn.
  Node& node = add_node();
  broker.got_announcement(node.key.key_text, announcement(node, "live"));
  ASSERT_TRUE(loop.run(broker.when_connected_enough_within(1, 15)));
  std::shared_ptr<NativeStorageServer> live;
  for (const auto& s : broker.get_known_servers()) {
    if (s->get_nickname() == "live") live = s;
  }
  status = live->get_connection_status();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.summary, "Connected to " + node.storage->tub->location_hints().at(0) + " via tcp");
  // The manual clock moves only through advance, so the connection time is exactly the current
  // manual time.
  EXPECT_EQ(status.last_connection_time, manual.now());
  EXPECT_TRUE(status.non_connected_statuses.empty());
  EXPECT_EQ(live->last_connect_time(), manual.now());
  // The new connection makes dead retry at once, and its summary returns to a wait of 0 seconds.
  ASSERT_TRUE(loop.until([&] {
    auto s = dead->get_connection_status().summary;
    return s == "Reconnecting in 0 seconds (last attempt 0s ago)";
  }));
  // The clock has moved 0.5 + 0.5 + 2 = 3 seconds in all. The retry happened without the clock
  // reaching the 3-second wait, so no timer can have caused it.
  EXPECT_EQ(t0 + 3, manual.now());
}

TEST_F(BrokerTest, ServersLearnedThroughTheIntroducerAndFromItsCache) {
  // An introducer, three storage nodes publishing through introducer clients, and a client
  // whose broker subscribes.
  auto introducer_tub = loop.listening_tub();
  auto service = std::make_shared<grid::IntroducerService>(loop.clock(), "test");
  std::string furl = introducer_tub->register_reference(service);
  std::vector<std::unique_ptr<grid::IntroducerClient>> publishers;
  for (int i = 0; i < 3; ++i) {
    Node& node = add_node();
    // Each publisher runs on its own node's tub and has its own cache file.
    publishers.push_back(std::make_unique<grid::IntroducerClient>(
        *node.storage->tub, furl, "node" + std::to_string(i), "test", "1.0.0",
        counting_sequencer(), dir.path() / ("publisher" + std::to_string(i) + ".yaml")));
    // Publishes the node's FURL and base-32 seed under the storage service, signed with the node's
    // private key.
    publishers.back()->publish(
        "storage", storage_keys(node.storage->furl, util::b2a(node.seed)), node.key.private_key);
    loop.run(publishers.back()->start());
  }
  auto client_tub = loop.plain_tub();
  std::filesystem::path cache = dir.path() / "client-cache.yaml";
  // The client stores the announcements it receives in this cache file, which the second half of
  // the test reuses.
  grid::IntroducerClient client(*client_tub, furl, "client", "test", "1.0.0", counting_sequencer(),
                                cache);
  StorageFarmBroker& broker = add_broker();
  broker.use_introducer(client);
  loop.run(client.start());
  ASSERT_TRUE(wait_connected(broker, 3));
  for (const auto& node : nodes) {
    EXPECT_EQ(broker.get_nickname_for_serverid(node->key.key_text).has_value(), true);
  }
  // Stopping the client ends its subscription; the cache file stays on disk.
  loop.run(client.stop());

  // A later client while the introducer is down: its cache leads it to the same servers.
  introducer_tub.reset();
  // The later client starts from a copy of the first client's cache.
  std::filesystem::copy_file(cache, dir.path() / "late-cache.yaml");
  auto late_tub = loop.plain_tub();
  grid::IntroducerClient late(*late_tub, furl, "late", "test", "1.0.0", counting_sequencer(),
                              dir.path() / "late-cache.yaml");
  StorageFarmBroker& late_broker = add_broker();
  late_broker.use_introducer(late);
  loop.run(late.start());
  ASSERT_TRUE(wait_connected(late_broker, 3));
  // The servers learned from the cache are the same set the first broker learned through the
  // introducer.
  EXPECT_EQ(late_broker.get_all_serverids(), broker.get_all_serverids());
  loop.run(late.stop());
  for (auto& publisher : publishers) loop.run(publisher->stop());
}

}  // namespace
}  // namespace grid_test

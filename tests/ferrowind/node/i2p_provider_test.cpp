// The I2P provider against a stand-in SAM bridge that routes streams between the sessions
// made on it: a node listening on "listen:i2p" is called by another node over "i2p:" hints,
// TLS running on the streams the bridge carries.

#include "fake_sam_bridge.hpp"
#include "ferrowind/config/config.hpp"
#include "ferrowind/config/local_network.hpp"
#include "ferrowind/config/privacy_support.hpp"
#include "ferrowind/node/i2p_provider.hpp"
#include "ferrowind/node/node.hpp"
#include "i2p/sam.hpp"
#include "remote/failure.hpp"
#include "remote/identity.hpp"
#include "remote/interface.hpp"
#include "remote/referenceable.hpp"
#include "runtime/log.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_peer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace ferrowind::config;
using namespace ferrowind::node;
using remote::Value;

// Built once and shared by the server's registration and the caller's get_reference, so both sides
// check calls against one schema. add takes two integers, a and b, and returns an integer.
const remote::InterfaceSchema& adder_schema() {
  static const remote::InterfaceSchema schema(
      "test.Adder", {remote::MethodSchema{"add",
                                          {{"a", remote::Constraint::integer()},
                                           {"b", remote::Constraint::integer()}},
                                          remote::Constraint::integer()}});
  return schema;
}

// The object the server registers. add(40, 2) sums args[0] and args[1] as int64 and returns 42.
class Adder final : public remote::Referenceable {
 public:
  Adder() : Referenceable(adder_schema()) {
    define("add", [](std::vector<Value> args) -> asio::awaitable<Value> {
      co_return Value::integer(args[0].as_int64() + args[1].as_int64());
    });
  }
};

// A destination as a router makes one (384 bytes of keys and a key certificate), and its
// private key (the destination, then the private keys).
std::string fake_private_key(char fill) {
  // fill gives each node a distinct destination. The tests use 's' for the server, 't' for
  // transient sessions and 'n' for a destination no session owns.
  std::string destination(384, fill);
  destination += std::string("\x05\x00\x04\x00\x07\x00\x00", 7);
  return i2p::i2p_base64_encode(destination + std::string(256 + 32, 'k'));
}

class I2pProviderTest : public ::testing::Test {
 protected:
  // The pid and the test name make the directory unique per run and per test. It is removed first
  // in case an earlier run left it behind.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("varno-i2p-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    // Set before any node starts, because the bridge hands this key to every TRANSIENT session.
    bridge.transient_key = fake_private_key('t');
    // Registered before any node exists, so messages logged during construction are also checked
    // for key leaks.
    runtime::add_log_sink(log);
  }
  void TearDown() override {
    runtime::remove_log_sink(log);
    fs::remove_all(dir);
  }

  // Each named node gets its own subdirectory, which keeps the server's and the caller's configs
  // and key files apart.
  Config config(const std::string& name, const std::string& text) {
    create_node_dir(dir / name);
    std::ofstream(dir / name / "varno.cfg") << text;
    return read_config(dir / name, "client.port");
  }

  // Runs a coroutine to completion on io and returns its value. Whatever it threw is rethrown, so
  // EXPECT_THROW sees the original exception type. The result is held in an optional because T
  // need not be default-constructible.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    auto failure = test_support::run_task(io, [&]() -> asio::awaitable<void> {
      result.emplace(co_await std::move(task));
    }());
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
  // Same as above for coroutines without a result.
  void run(asio::awaitable<void> task) {
    auto failure = test_support::run_task(io, std::move(task));
    if (failure) std::rethrow_exception(failure);
  }

  // A node listening only on its I2P destination, whose key create-node stored.
  std::unique_ptr<Node> listening_node(const std::string& key) {
    // The key file must exist before config() and Node construction. Node reads it from the path
    // that dest.private_key_file names.
    create_node_dir(dir / "server");
    i2p::write_private_key(dir / "server" / "private" / "i2p_dest.privkey", key);
    // The advertised hint uses the b32 address of the key's public destination. This is the value
    // the bridge's NAMING LOOKUP compares against.
    std::string address = i2p::b32_address(i2p::public_destination(key));
    return std::make_unique<Node>(
        config("server", "[node]\ntub.port = listen:i2p\ntub.location = i2p:" + address +
                             ":3457\nreveal-IP-address = false\n[connections]\ntcp = disabled\n"
                             "[i2p]\nsam.port = " + bridge.endpoint() +
                             "\ndest = true\ndest.port = 3457\n"
                             "dest.private_key_file = private/i2p_dest.privkey\n"),
        "client", io.get_executor(), clock);
  }

  // The caller has no listener and TCP is disabled, so its only route out is the i2p handler.
  std::unique_ptr<Node> calling_node() {
    return std::make_unique<Node>(
        config("caller", "[node]\ntub.port = disabled\ntub.location = disabled\n"
                         "reveal-IP-address = false\n[connections]\ntcp = disabled\n"
                         "[i2p]\nsam.port = " + bridge.endpoint() + "\n"),
        "client", io.get_executor(), clock);
  }

  // io is declared before clock and bridge, which are built on it, so it is destroyed after them.
  fs::path dir;
  asio::io_context io;
  runtime::RealClock clock{io.get_executor()};
  node_test::FakeSamBridge bridge{io};
  std::shared_ptr<varno_test::LogCapture> log = std::make_shared<varno_test::LogCapture>();
};

// Both nodes share one io and one bridge. The server parks a STREAM ACCEPT under its destination,
// the caller looks up the b32 name and connects, and the bridge joins the two sockets.
TEST_F(I2pProviderTest, NodesCallEachOtherOverI2pStreams) {
  const std::string key = fake_private_key('s');
  auto server = listening_node(key);
  auto caller = calling_node();
  run(server->start());
  run(caller->start());
  // The furl carries the server's tub.location, the i2p:<b32>:3457 hint.
  std::string furl = server->tub()->register_reference(std::make_shared<Adder>());
  EXPECT_EQ(caller->connection_handlers().at("i2p").name, "i2p");
  EXPECT_FALSE(caller->connection_handlers().contains("tcp"));

  remote::ConnectionAttempt attempt;
  // attempt records which handler took each hint. With tcp disabled, only i2p can appear.
  auto reference = run(caller->tub()->get_reference(furl, &adder_schema(), &attempt));
  Value sum = run(reference.call("add", {Value::integer(40), Value::integer(2)}));
  EXPECT_EQ(sum.as_int64(), 42);
  EXPECT_EQ(attempt.hint_handlers.begin()->second, "i2p");

  // The listener's session uses the node's own key; the caller's a transient one.
  bool keyed_session = false;
  for (const std::string& command : bridge.commands) {
    // Logged commands keep 40 characters of a long word, so a 28-character key prefix is the part
    // that can be matched.
    if (command.rfind("SESSION CREATE", 0) == 0 &&
        command.find("DESTINATION=" + key.substr(0, 28)) != std::string::npos) {
      keyed_session = true;
    }
  }
  EXPECT_TRUE(keyed_session);
  // Two sessions are expected: the server's keyed one and the caller's transient one, both open
  // while the nodes run.
  EXPECT_EQ(bridge.sessions().size(), 2u);
  // The key file is private, and the key is not logged.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "server" / "private" / "i2p_dest.privkey").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // A 60-character slice from the middle of the encoded key must not appear anywhere in the
  // captured log.
  EXPECT_EQ(log->text().find(key.substr(400, 60)), std::string::npos);

  // Stopping ends the sessions: the bridge sees their control connections close.
  run(caller->stop());
  run(server->stop());
  // Gives the bridge's serve coroutines time to see the control connections close and erase their
  // sessions. The returned failure is not checked.
  test_support::run_task(io, [&]() -> asio::awaitable<void> { co_await clock.sleep(0.2); }());
  EXPECT_TRUE(bridge.sessions().empty());
}

TEST_F(I2pProviderTest, UnreachableDestinationsAndBridgesFailTheDialClearly) {
  auto caller = calling_node();
  run(caller->start());
  // No session on the bridge registered this destination, so the bridge answers NAMING LOOKUP with
  // KEY_NOT_FOUND.
  std::string nobody = i2p::b32_address(i2p::public_destination(fake_private_key('n')));
  // Another tub's furl (a furl naming the caller itself is refused before any dial).
  std::string furl = "pb://" + remote::Identity::ephemeral().tub_id() + "@i2p:" + nobody + ":3457/abc";
  remote::ConnectionAttempt attempt;
  EXPECT_THROW(run(caller->tub()->get_reference(furl, nullptr, &attempt)), remote::ConnectionFailure);
  // The furl has one hint, so there is one status. Its text must carry the bridge's result code.
  ASSERT_EQ(attempt.hint_statuses.size(), 1u);
  std::string status = attempt.hint_statuses.begin()->second;
  EXPECT_NE(status.find("KEY_NOT_FOUND"), std::string::npos) << status;
  run(caller->stop());

  // No bridge at the configured port.
  auto stranded = std::make_unique<Node>(
      config("stranded", "[node]\ntub.port = disabled\ntub.location = disabled\n[i2p]\nsam.port = tcp:127.0.0.1:" +
                             std::to_string(allocate_tcp_port()) + "\n"),
      "client", io.get_executor(), clock);
  // allocate_tcp_port gives a port with nothing listening, so the dial fails at the bridge
  // connection, before any SAM command is sent.
  remote::ConnectionAttempt lost;
  EXPECT_THROW(run(stranded->tub()->get_reference(furl, nullptr, &lost)), remote::ConnectionFailure);
  ASSERT_EQ(lost.hint_statuses.size(), 1u);
  EXPECT_NE(lost.hint_statuses.begin()->second.find("cannot reach the I2P SAM bridge"), std::string::npos)
      << lost.hint_statuses.begin()->second;
}

// Each case is written to its own directory and must make Node's constructor throw an exception
// containing the failure text.
TEST_F(I2pProviderTest, SettingsThatCannotWorkAreRefused) {
  const std::string no_listener = "[node]\ntub.port = disabled\ntub.location = disabled\n";
  struct Case {
    std::string text;
    std::string failure;
  };
  const Case cases[] = {
      {"[i2p]\nsam.port = tcp:127.0.0.1:7656\nlaunch = true\n",
       "varno.cfg [i2p] must not set both sam.port and launch"},
      {"[i2p]\ndest = true\n", "[i2p] dest = true, but we have neither sam.port= nor launch=true nor configdir="},
      {"[i2p]\ndest = true\nlaunch = true\n", "[i2p] launch is under development."},
      {"[i2p]\ndest = true\nsam.port = tcp:127.0.0.1:7656\ndest.port = 3457\n",
       "[i2p] dest = true, but dest.private_key_file= is missing"},
      {"[node]\ntub.port = listen:i2p\ntub.location = i2p:x.b32.i2p\n",
       "tub.port uses 'listen:i2p', but [i2p]dest is not true"},
      {"[i2p]\nenabled = false\n[connections]\ntcp = i2p\n",
       "'varno.cfg [connections] tcp=' uses unavailable/disabled handler type 'i2p'"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Cases that bring their own [node] section use it as given. The others get no_listener
    // prepended, so the listener settings are not what fails.
    std::string text = (c.text.rfind("[node]", 0) == 0 ? "" : no_listener) + c.text;
    std::string failure;
    try {
      Node node(config("case" + std::to_string(n++), text), "client", io.get_executor(), clock);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_NE(failure.find(c.failure), std::string::npos) << c.text << " gave: " << failure;
  }
  // Claims a build without I2P support. The override is reset before the assertion runs.
  set_privacy_support_for_testing({.tor = true, .i2p = false});
  std::string failure;
  try {
    Node node(config("unsupported", no_listener + "[i2p]\ndest = true\nsam.port = tcp:127.0.0.1:7656\n"),
              "client", io.get_executor(), clock);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  set_privacy_support_for_testing({});
  EXPECT_NE(failure.find("[i2p] dest = true, but this build has no I2P support"), std::string::npos) << failure;
}

// Takes the host from i2p: hints, with an optional numeric port, and from tcp: hints whose host
// ends in .i2p. An empty host, a non-numeric port or another scheme gives nullopt.
TEST(I2pDestination, HintsNameTheDestination) {
  EXPECT_EQ(i2p_destination("i2p:abc.b32.i2p"), "abc.b32.i2p");
  EXPECT_EQ(i2p_destination("i2p:abc.b32.i2p:3457"), "abc.b32.i2p");
  EXPECT_EQ(i2p_destination("tcp:example.i2p:80"), "example.i2p");
  EXPECT_EQ(i2p_destination("i2p:"), std::nullopt);
  EXPECT_EQ(i2p_destination("i2p:abc.b32.i2p:port"), std::nullopt);
  EXPECT_EQ(i2p_destination("tor:abc.onion:80"), std::nullopt);
}

}  // namespace

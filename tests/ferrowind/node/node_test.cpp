/*
 * Tests a Node built on a fresh node directory per test. They cover its identity kept on disk
 * across restarts, the listener and location rules checked at construction, and the log port whose
 * furl is written to private/logport.furl. Each test writes varno.cfg, reads it back into a Config
 * and builds a Node on the fixture's io_context, driving coroutines with
 * runtime::run_until_complete or a polling loop. Two recording remote objects stand on the far
 * side of the log port: an observer that keeps message texts and a gatherer that keeps the node
 * ids and log-port references it is given.
 */
#include "ferrowind/config/config.hpp"
#include "ferrowind/config/config_errors.hpp"
#include "ferrowind/config/local_network.hpp"
#include "ferrowind/node/node.hpp"
#include "remote/failure.hpp"
#include "remote/log_port.hpp"
#include "remote/value.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace ferrowind::config;
using namespace ferrowind::node;

// SetUp runs create_node_dir, so every test starts with the directory layout Node expects,
// including private/.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("varno-node-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    create_node_dir(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Overwrites varno.cfg on each call, so a test can build several nodes from different texts in
  // one directory.
  Config config(const std::string& text) {
    std::ofstream(dir / "varno.cfg") << text;
    return read_config(dir, "client.port");
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string loopback_config() {
    std::string port = std::to_string(allocate_tcp_port());
    return "[node]\ntub.port = tcp:" + port + ":interface=127.0.0.1\ntub.location = tcp:127.0.0.1:" +
           port + "\n";
  }

  fs::path dir;
  asio::io_context io;
  runtime::RealClock clock{io.get_executor()};
};

// The first node is destroyed in its own scope before the second reads the same directory, so the
// second can only get first_id from files left on disk.
TEST_F(NodeTest, NodeIdComesFromTheCertificateFileAndSurvivesARestart) {
  std::string text = loopback_config();
  std::string first_id;
  {
    Node node(config(text), "client", io.get_executor(), clock);
    ASSERT_NE(node.tub(), nullptr);
    ASSERT_TRUE(node.nodeid().has_value());
    // nodeid is 20 bytes and short_nodeid is the first 8 characters of the tub id. my_nodeid holds
    // the tub id followed by a newline.
    EXPECT_EQ(node.nodeid()->size(), 20u);
    EXPECT_EQ(*node.short_nodeid(), node.tub()->tub_id().substr(0, 8));
    EXPECT_EQ(read(dir / "my_nodeid"), node.tub()->tub_id() + "\n");
    struct stat st {};
    ASSERT_EQ(stat((dir / "private" / "node.pem").c_str(), &st), 0);
    // The certificate file must be readable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    runtime::run_until_complete(io, node.start());
    EXPECT_TRUE(node.tub()->running());
    runtime::run_until_complete(io, node.shutdown());
    EXPECT_FALSE(node.tub()->running());
    first_id = node.tub()->tub_id();
  }
  Node again(config(text), "client", io.get_executor(), clock);
  EXPECT_EQ(again.tub()->tub_id(), first_id);
}

// The identity is created even without a listener, but no location hints are advertised.
TEST_F(NodeTest, DisabledListenerKeepsItsIdentityButAdvertisesNothing) {
  Node node(config("[node]\ntub.port = disabled\ntub.location = disabled\n"), "introducer",
            io.get_executor(), clock);
  ASSERT_NE(node.tub(), nullptr);
  EXPECT_TRUE(node.tub()->location_hints().empty());
  EXPECT_TRUE(node.nodeid().has_value());
}

// Each rule throws from the constructor. tcp:0 needs an explicit port, a TCP listener with
// reveal-IP-address = false is a privacy error, and listen:tor without [tor]onion is a config
// error.
TEST_F(NodeTest, ListenerRulesAreEnforcedBeforeAnythingListens) {
  EXPECT_THROW(Node(config("[node]\ntub.port = tcp:0\n"), "client", io.get_executor(), clock),
               PortAssignmentRequired);
  EXPECT_THROW(Node(config("[node]\nreveal-IP-address = false\ntub.port = tcp:4567\n"), "client",
                    io.get_executor(), clock),
               PrivacyError);
  EXPECT_THROW(Node(config("[node]\ntub.port = listen:tor\ntub.location = tor:x.onion:1\n"),
                    "client", io.get_executor(), clock),
               ConfigValueError);
}

TEST_F(NodeTest, TheListenerAdvertisesTheHintsTheChecksSaw) {
  EXPECT_THROW(Node(config("[node]\nreveal-IP-address = false\ntub.port = tcp:4567\n"
                           "tub.location = tor:abc.onion:3457, tcp:198.51.100.7:3457\n"),
                    "client", io.get_executor(), clock),
               PrivacyError);
  EXPECT_THROW(Node(config("[node]\ntub.port = tcp:1, listen:tor\ntub.location = tor:x.onion:1\n"),
                    "client", io.get_executor(), clock),
               ConfigValueError);
  std::string port = std::to_string(allocate_tcp_port());
  Node node(config("[node]\ntub.port = tcp:" + port + ":interface=127.0.0.1 \n"
                   "tub.location = tor:abc.onion:3457, tcp:127.0.0.1:" + port + " ,\n"),
            "client", io.get_executor(), clock);
  EXPECT_EQ(node.tub()->location_hints(),
            (std::vector<std::string>{"tor:abc.onion:3457", "tcp:127.0.0.1:" + port}));
}

}  // namespace

namespace {

// Receives msg calls from a log port. For each event it keeps only the text of the "message"
// entry.
class LogObserver final : public remote::Referenceable {
 public:
  LogObserver() : Referenceable(remote::log_observer_schema()) {
    define("msg", [this](std::vector<remote::Value> args) -> asio::awaitable<remote::Value> {
      for (const auto& [key, value] : args[0].entries()) {
        if (key.as_text() == "message") messages.push_back(value.as_text());
      }
      co_return remote::Value();
    });
  }
  std::vector<std::string> messages;
};

// Records each logport call in order: the node id bytes and the remote reference to that node's
// log port.
class LogGatherer final : public remote::Referenceable {
 public:
  LogGatherer() : Referenceable(remote::log_gatherer_schema()) {
    define("logport", [this](std::vector<remote::Value> args) -> asio::awaitable<remote::Value> {
      nodeids.push_back(std::string(args[0].as_bytes().view()));
      ports.push_back(args[1].as_remote());
      co_return remote::Value();
    });
  }
  std::vector<std::string> nodeids;
  std::vector<remote::RemoteReference> ports;
};

// Runs io in 10 ms slices until done() holds or 10 seconds pass. restart() is needed because
// run_for leaves the context stopped once it runs out of work. Returns the final done(), so
// callers can assert that it did not time out.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(NodeTest, LogPortServesIncidentsAndFollowsTheLog) {
  Node node(config(loopback_config()), "client", io.get_executor(), clock);
  fs::path furl_file = dir / "private" / "logport.furl";
  struct stat st {};
  ASSERT_EQ(stat(furl_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log port's furl is a secret";
  std::string furl = read(furl_file);
  ASSERT_FALSE(furl.empty());
  // Drops the trailing newline the furl file ends with.
  furl.pop_back();
  EXPECT_NE(furl.find("@localhost:"), std::string::npos) << furl;
  runtime::run_until_complete(io, node.start());

  remote::Tub viewer(io.get_executor(), clock, remote::Identity::ephemeral());
  runtime::run_until_complete(io, viewer.start());
  auto port = runtime::run_until_complete(
      io, viewer.get_reference(furl, &remote::log_port_schema()));
  auto pid = runtime::run_until_complete(io, port.call("get_pid"));
  EXPECT_EQ(pid.as_int64(), getpid());

  auto observer = std::make_shared<LogObserver>();
  runtime::run_until_complete(
      io, port.call("subscribe_to_all", {remote::Value::local(observer)}));
  // A WEIRD-level message both reaches subscribed observers and is filed as an incident, which
  // list_incidents then returns.
  runtime::log_msg("something weird", runtime::Level::WEIRD, "varno.test");
  EXPECT_TRUE(run_until(io, [&] {
    return std::find(observer->messages.begin(), observer->messages.end(), "something weird") !=
           observer->messages.end();
  }));

  auto names = runtime::run_until_complete(io, port.call("list_incidents"));
  ASSERT_GE(names.items().size(), 1u);
  auto report = runtime::run_until_complete(
      io, port.call("get_incident", {names.items().back()}));
  EXPECT_NE(report.as_text().find("something weird"), std::string::npos);
  // A name containing "../" that points at the node's certificate file is refused, and the caller
  // sees a RemoteFailure.
  EXPECT_THROW(runtime::run_until_complete(
                   io, port.call("get_incident", {remote::Value::text("../../private/node.pem")})),
               remote::RemoteFailure);

  runtime::run_until_complete(io, viewer.stop());
  runtime::run_until_complete(io, node.shutdown());
}

TEST_F(NodeTest, LogGathererLearnsTheLogPortAndTheStaleFurlIsReplaced) {
  std::ofstream(dir / "private" / "logport.furl") << "pb://stale@localhost:1/x\n";
  remote::Tub gatherer_tub(io.get_executor(), clock, remote::Identity::ephemeral());
  std::uint16_t gport = gatherer_tub.listen_on("tcp:0:interface=127.0.0.1");
  gatherer_tub.set_location("tcp:127.0.0.1:" + std::to_string(gport));
  auto gatherer = std::make_shared<LogGatherer>();
  std::string gfurl = gatherer_tub.register_reference(gatherer);
  runtime::run_until_complete(io, gatherer_tub.start());
  Node node(config(loopback_config() + "log_gatherer.furl = " + gfurl + "\n"), "client",
            io.get_executor(), clock);
  EXPECT_EQ(read(dir / "private" / "logport.furl").find("stale"), std::string::npos);
  runtime::run_until_complete(io, node.start());
  EXPECT_EQ(node.log_gatherer_count(), 1u);
  // The gatherer's logport call arrives some time after start, so io is pumped until it lands.
  ASSERT_TRUE(run_until(io, [&] { return !gatherer->ports.empty(); }));
  EXPECT_EQ(gatherer->nodeids[0], *node.nodeid());
  auto pid = runtime::run_until_complete(io, gatherer->ports[0].call("get_pid"));
  EXPECT_EQ(pid.as_int64(), getpid());
  gatherer->ports.clear();
  runtime::run_until_complete(io, node.shutdown());
  runtime::run_until_complete(io, gatherer_tub.stop());
}

}  // namespace

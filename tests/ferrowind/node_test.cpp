/*
 * Checks that a Node built from a config file in a fresh per-test directory takes its identity
 * from a certificate file, keeps that identity across a restart, and rejects bad listener settings
 * in its constructor. The fixture writes varno.cfg into a temporary directory, reads it back with
 * read_config, and passes the resulting Config to the Node constructor together with an io_context
 * executor and a real clock. The node's asynchronous start and shutdown are driven to completion
 * on that same io_context with run_until_complete.
 */
#include "ferrowind/config.hpp"
#include "ferrowind/config_errors.hpp"
#include "ferrowind/local_network.hpp"
#include "ferrowind/node.hpp"
#include "runtime/event_loop.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace ferrowind;

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name both go into the path, so concurrent test processes and
    // separate tests in one process each get their own directory.
    dir = fs::temp_directory_path() /
          ("varno-node-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything a crashed earlier run with the same pid and test name left behind, before
    // create_node_dir lays out the directory afresh.
    fs::remove_all(dir);
    create_node_dir(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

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
  // Declared after io, so it is constructed after the io_context whose executor it takes.
  runtime::RealClock clock{io.get_executor()};
};

TEST_F(NodeTest, NodeIdComesFromTheCertificateFileAndSurvivesARestart) {
  std::string text = loopback_config();
  std::string first_id;
  {
    Node node(config(text), "client", io.get_executor(), clock);
    ASSERT_NE(node.tub(), nullptr);
    ASSERT_TRUE(node.nodeid().has_value());
    EXPECT_EQ(node.nodeid()->size(), 20u);
    EXPECT_EQ(*node.short_nodeid(), node.tub()->tub_id().substr(0, 8));
    EXPECT_EQ(read(dir / "my_nodeid"), node.tub()->tub_id() + "\n");
    struct stat st {};
    ASSERT_EQ(stat((dir / "private" / "node.pem").c_str(), &st), 0);
    // Only the permission bits are compared; the private key file must be readable and writable by
    // its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    runtime::run_until_complete(io, node.start());
    EXPECT_TRUE(node.tub()->running());
    runtime::run_until_complete(io, node.shutdown());
    EXPECT_FALSE(node.tub()->running());
    first_id = node.tub()->tub_id();
  }
  // This constructor finds the existing certificate in dir, so it must yield the same tub id
  // rather than a new one.
  Node again(config(text), "client", io.get_executor(), clock);
  EXPECT_EQ(again.tub()->tub_id(), first_id);
}

TEST_F(NodeTest, DisabledListenerKeepsItsIdentityButAdvertisesNothing) {
  Node node(config("[node]\ntub.port = disabled\ntub.location = disabled\n"), "introducer",
            io.get_executor(), clock);
  ASSERT_NE(node.tub(), nullptr);
  EXPECT_TRUE(node.tub()->location_hints().empty());
  EXPECT_TRUE(node.nodeid().has_value());
}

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
  // The stray blanks around both values and the trailing comma check that hints are trimmed and
  // that the empty entry is dropped.
  Node node(config("[node]\ntub.port = tcp:" + port + ":interface=127.0.0.1 \n"
                   "tub.location = tor:abc.onion:3457, tcp:127.0.0.1:" + port + " ,\n"),
            "client", io.get_executor(), clock);
  EXPECT_EQ(node.tub()->location_hints(),
            (std::vector<std::string>{"tor:abc.onion:3457", "tcp:127.0.0.1:" + port}));
}

}  // namespace

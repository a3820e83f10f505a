// The introducer node: its directory, its stable reference in private/introducer.furl, the
// move of an old public reference file, and the start-up failures.

#include "ferrowind/util/version.hpp"
#include "ferrowind/config/config.hpp"
#include "ferrowind/grid/introducer_node.hpp"
#include "ferrowind/grid/introducer_schema.hpp"
#include "ferrowind/config/local_network.hpp"
#include "grid_fixture.hpp"
#include "remote/furl.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace grid_test {
namespace {

using namespace ferrowind;
using namespace ferrowind::config;
using ferrowind::testing::LogCapture;
using ferrowind::testing::TempNodeDir;
namespace fs = std::filesystem;

// Each test gets its own loop, temporary directory and loopback configuration. basedir() is the
// "introducer" subdirectory of that directory, so every create() in one test reuses the same node
// directory.
class IntroducerNodeTest : public ::testing::Test {
 protected:
  IntroducerNodeTest() {
    // One allocated port serves both tub.port and tub.location, so the listener and the hint
    // written into the reference agree, as the prefix check in the first test expects.
    std::string port = std::to_string(config::allocate_tcp_port());
    loopback = "[node]\ntub.port = tcp:" + port + ":interface=127.0.0.1\ntub.location = tcp:127.0.0.1:" +
               port + "\n";
  }
  fs::path basedir() const { return dir.path() / "introducer"; }
  void configure(const std::string& text) {
    config::create_node_dir(basedir());
    // create_node_dir runs first so the config file lands in an existing directory. In
    // StartUpFailures, each case overwrites the previous case's varno.cfg here.
    std::ofstream(basedir() / "varno.cfg") << text;
  }
  std::unique_ptr<grid::IntroducerNode> create() {
    return grid::create_introducer(basedir(), loop.io.get_executor(), loop.clock());
  }
  // Only the first line is returned, so a trailing newline in the file never enters a comparison.
  std::string furl_in(const fs::path& path) const {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
  }

  Loop loop;
  TempNodeDir dir;
  std::string loopback;
};

TEST_F(IntroducerNodeTest, ReferenceIsStableAcrossRestartsAndNeverLogged) {
  configure(loopback);
  std::string furl;
  LogCapture log;
  {
    auto node = create();
    EXPECT_EQ(node->nodetype(), "introducer");
    EXPECT_EQ(node->furl_file(), basedir() / "private" / "introducer.furl");
    furl = furl_in(node->furl_file());
    ASSERT_TRUE(furl.starts_with("pb://" + node->tub()->tub_id() + "@tcp:127.0.0.1:")) << furl;
    struct stat st {};
    ASSERT_EQ(stat(node->furl_file().c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits. The file must be owner read/write only,
    // and the private directory (next check) owner-only at 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((basedir() / "private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    loop.run(node->start());
    auto client = loop.plain_tub();
    remote::RemoteReference introducer =
        loop.run(client->get_reference(furl, &grid::introducer_service_schema()));
    remote::Value version = loop.run(introducer.call("get_version"));
    EXPECT_TRUE(grid::speaks_introducer_protocol(version));
    EXPECT_EQ(grid::dict_entry(version, "application-version")->as_bytes().str(),
              util::version_string());
    // The node is shut down and destroyed inside the block, so the second create() below starts
    // from the files alone.
    loop.run(node->shutdown());
  }
  auto again = create();
  EXPECT_EQ(furl_in(again->furl_file()), furl);

  std::string swissnum = remote::parse_furl(furl).swissnum;
  bool path_logged = false;
  for (const std::string& message : log.messages()) {
    EXPECT_EQ(message.find(swissnum), std::string::npos) << message;
    EXPECT_EQ(message.find("pb://"), std::string::npos) << message;
    if (message.find((basedir() / "private" / "introducer.furl").string()) != std::string::npos) {
      path_logged = true;
    }
  }
  EXPECT_TRUE(path_logged);
}

TEST_F(IntroducerNodeTest, OldPublicReferenceFileIsMovedAndKept) {
  configure(loopback);
  std::string furl;
  {
    auto node = create();
    furl = furl_in(node->furl_file());
  }
  // This moves the file back to the old public place; the next create() is expected to move it
  // into private/ and keep the same reference.
  fs::rename(basedir() / "private" / "introducer.furl", basedir() / "introducer.furl");
  auto node = create();
  EXPECT_FALSE(fs::exists(basedir() / "introducer.furl"));
  EXPECT_EQ(furl_in(node->furl_file()), furl);
}

TEST_F(IntroducerNodeTest, BothReferenceFilesIsAConflict) {
  configure(loopback);
  { create(); }
  // The create() above wrote private/introducer.furl; this copy makes both files exist with the
  // same content.
  fs::copy_file(basedir() / "private" / "introducer.furl", basedir() / "introducer.furl");
  std::string text = ferrowind::testing::failure_text<grid::FurlFileConflictError>([&] { create(); });
  EXPECT_NE(text.find("'introducer.furl'"), std::string::npos) << text;
  EXPECT_NE(text.find("'private/introducer.furl'"), std::string::npos) << text;
  EXPECT_NE(text.find("inform all grid members"), std::string::npos) << text;
  // The conflict leaves the old public file in place.
  EXPECT_TRUE(fs::exists(basedir() / "introducer.furl"));
}

TEST_F(IntroducerNodeTest, StartUpFailures) {
  struct Case {
    std::string config;
    std::string text;
  };
  const Case cases[] = {
      {"[node]\ntub.port = disabled\ntub.location = disabled\n",
       "config error: we are Introducer, but tub is not listening ('tub.port=' is empty)"},
      {loopback + "[client]\nshares.needed = 3\n", "contains unknown section [client]"},
      {loopback + "[connections]\ntcp = tor\n[tor]\nenabled = false\n",
       "uses unavailable/disabled handler type 'tor'"},
      {"[node]\ntub.port = listen:tor\ntub.location = tor:x.onion:1\n", "listen:tor"},
  };
  // The same basedir is reused, so each case is tried over a directory already made by the one
  // before.
  for (const Case& c : cases) {
    configure(c.config);
    std::string text = ferrowind::testing::failure_text<config::ConfigError>([&] { create(); });
    EXPECT_NE(text.find(c.text), std::string::npos) << c.config << " gave: " << text;
  }
}

TEST_F(IntroducerNodeTest, FreshDirectoryIsCreatedWithItsPrivateDirectoryAndPort) {
  // No directory at all: it is made with its private directory, a port is chosen and kept.
  auto node = create();
  // No configure() call ran, so there is no config file; create() still makes private/README and
  // client.port and starts listening.
  EXPECT_TRUE(fs::exists(basedir() / "private" / "README"));
  EXPECT_TRUE(fs::exists(basedir() / "client.port"));
  EXPECT_TRUE(node->listening());
}

}  // namespace
}  // namespace grid_test

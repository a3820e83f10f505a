// create-node with listeners on privacy networks: an onion service made through Debian's
// tor with its network switched off, an I2P destination made through a scripted SAM
// bridge, and the node then run from the directory keeping its onion address.

#include "ferrowind/config/config.hpp"
#include "ferrowind/config/local_network.hpp"
#include "ferrowind/config/valid_configuration.hpp"
#include "ferrowind/node/node.hpp"
#include "ferrowind/scripts/options.hpp"
#include "ferrowind/scripts/runner.hpp"
#include "i2p/sam.hpp"
#include "runtime/event_loop.hpp"
#include "scripts_test_support.hpp"
#include "support/scripted_peer.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ferrowind::scripts {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::invoke;
using testing::ProcessResult;
using testing::ScratchDir;
using testing::slurp;

// The value of `key` in section `section` of a configuration text ("" when absent).
std::string value_of(const std::string& text, const std::string& section, const std::string& key) {
  // Scans line by line, remembering the last header line. Only the first matching key is returned.
  std::istringstream in(text);
  std::string current;
  for (std::string line; std::getline(in, line);) {
    // A header line replaces the current section, so keys above the first header never match.
    if (line.starts_with("[")) current = line;
    // The key must be followed by exactly " = ". The value begins key.size() + 3 characters in:
    // for "onion.local_port = 4000" that is 16 + 3 = 19, giving "4000".
    if (current == "[" + section + "]" && line.starts_with(key + " = ")) return line.substr(key.size() + 3);
  }
  // An absent key yields "", which makes the callers' comparisons fail visibly.
  return "";
}

// The lines of section `section`, in order.
std::vector<std::string> section_lines(const std::string& text, const std::string& section) {
  // Collects the non-blank lines under every header equal to "[section]", in file order, without
  // the headers themselves.
  std::istringstream in(text);
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // Each header switches collection on or off, so a repeated section contributes all of its
    // runs.
    if (line.starts_with("[")) inside = line == "[" + section + "]";
    else if (inside && !line.empty()) lines.push_back(line);
  }
  return lines;
}

// Keeps only the permission bits. A file that cannot be stat'ed yields 0, so a missing key file
// fails a check against 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(PrivacyCreate, OnionServiceComesFirstAndTheNodeKeepsItsAddress) {
  // Short: the launched Tor's control socket lives under the node directory.
  fs::path dir = fs::temp_directory_path() / ("vcr-" + std::to_string(::getpid()));
  // Clears whatever an earlier process with the same pid left behind.
  fs::remove_all(dir);
  auto result = invoke({"create-node", "--listen=tcp,tor", "--hostname=example.net", "--tor-launch",
                        std::string("--tor-executable=") + TOR_OFFLINE, dir.string()});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  // Each progress line must appear as a whole line; the order is not checked.
  for (const char* line : {"launching Tor (to allocate .onion address)..", "Tor launched",
                           "allocating .onion address (takes ~40s)..", ".onion address allocated"}) {
    EXPECT_NE(result.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << result.out;
  }
  std::string text = slurp(dir / "varno.cfg");
  std::string local_port = value_of(text, "tor", "onion.local_port");
  std::string ports = value_of(text, "node", "tub.port");
  std::string locations = value_of(text, "node", "tub.location");
  // Tor entries before TCP ones in both lists, whatever the order within --listen.
  ASSERT_TRUE(ports.starts_with("tcp:" + local_port + ":interface=127.0.0.1,tcp:")) << ports;
  std::string tcp_port = ports.substr(ports.rfind(":") + 1);
  ASSERT_TRUE(locations.starts_with("tor:")) << locations;
  // The onion host lies between the 4-character "tor:" prefix and the next colon:
  // "tor:abc.onion:3457,..." gives "abc.onion".
  std::string onion = locations.substr(4, locations.find(':', 4) - 4);
  EXPECT_TRUE(onion.ends_with(".onion")) << locations;
  // The Tor hint uses external port 3457; the TCP hint uses the given hostname with the TCP
  // listening port.
  EXPECT_EQ(locations, "tor:" + onion + ":3457,tcp:example.net:" + tcp_port);
  // The whole [tor] section must match exactly, in this order.
  EXPECT_EQ(section_lines(text, "tor"),
            (std::vector<std::string>{"launch = true", std::string("tor.executable = ") + TOR_OFFLINE,
                                      "onion = true", "onion.local_port = " + local_port,
                                      "onion.external_port = 3457",
                                      "onion.private_key_file = private/tor_onion.privkey"}));
  // The private key file must be readable and writable by its owner only.
  EXPECT_EQ(mode_of(dir / "private" / "tor_onion.privkey"), 0600);
  // The key reaches neither the output nor the configuration.
  std::string key = slurp(dir / "private" / "tor_onion.privkey");
  ASSERT_GT(key.size(), 40u);
  EXPECT_EQ(result.out.find(key.substr(12, 30)), std::string::npos);
  EXPECT_EQ(text.find(key.substr(12, 30)), std::string::npos);

  // Run the new node: it launches its own Tor and publishes the address it was made with.
  asio::io_context io;
  // The node runs in this process on its own io_context, from the directory just created.
  runtime::RealClock clock(io.get_executor());
  {
    // The scope ends the node before the directory is removed.
    node::Node node(config::read_config(dir, "client.port", {}, config::client_valid_config()), "client",
                    io.get_executor(), clock);
    // The node launches its own Tor on start; the onion address it reports must be the one
    // recorded at creation.
    runtime::run_until_complete(io, node.start());
    EXPECT_EQ(node.tor_provider().onion_address(), onion);
    EXPECT_EQ(node.tub()->location_hints().front(), "tor:" + onion + ":3457");
    // The node is stopped before it goes out of scope.
    runtime::run_until_complete(io, node.stop());
  }
  // The directory is not a ScratchDir, so it is removed by hand.
  fs::remove_all(dir);
}

TEST(PrivacyCreate, UnreachableTorControlPortFailsWithItsReason) {
  ScratchDir scratch;
  // A freshly allocated port is expected to have nothing listening on it, so connecting to it
  // fails.
  const std::string port = "tcp:127.0.0.1:" + std::to_string(config::allocate_tcp_port());
  auto result = invoke({"create-node", "--listen=tor", "--tor-control-port=" + port,
                        (scratch.path() / "n").string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("connecting to Tor (to allocate .onion address)..\n"), std::string::npos);
  // Standard output names the port spec, followed by the connection error after ": ".
  EXPECT_NE(result.out.find("Unable to reach Tor at '" + port + "': "), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("unable to reach any default Tor control port"), std::string::npos) << result.err;
  // A failed allocation leaves no configuration file behind.
  EXPECT_FALSE(fs::exists(scratch.path() / "n" / "varno.cfg"));
}

TEST(PrivacyCreate, I2pDestinationIsMadeThroughTheSamBridge) {
  // A destination as a router makes one, and its private key.
  std::string destination(384, 'd');
  destination += std::string("\x05\x00\x04\x00\x07\x00\x00", 7);
  const std::string pub = i2p::i2p_base64_encode(destination);
  const std::string priv = i2p::i2p_base64_encode(destination + std::string(288, 'k'));
  asio::io_context io;
  auto record = std::make_shared<test_support::PeerRecord>();
  // The scripted peer answers the first two lines it receives with these replies in order, records
  // what it receives, and returns the port it listens on.
  std::uint16_t sam_port = test_support::serve_tcp_once(
      io, {{"HELLO REPLY RESULT=OK VERSION=3.1\n"}, {"DEST REPLY PUB=" + pub + " PRIV=" + priv + "\n"}},
      record);
  // The work guard keeps io.run from returning before the command connects.
  asio::executor_work_guard<asio::io_context::executor_type> work(io.get_executor());
  // The bridge runs on its own thread because invoke blocks this one until the command ends.
  std::thread bridge([&] { io.run(); });

  ScratchDir scratch;
  const fs::path dir = scratch.path() / "n";
  const std::string sam = "tcp:127.0.0.1:" + std::to_string(sam_port);
  auto result = invoke({"create-node", "--listen=i2p", "--i2p-sam-port=" + sam, dir.string()});
  // The thread is stopped and joined before any ASSERT can return early, since destroying a
  // joinable std::thread terminates the program.
  work.reset();
  io.stop();
  bridge.join();
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  for (const char* line : {"connecting to I2P (to allocate .i2p address)..", "I2P connection established",
                           "allocating .i2p address...", ".i2p address allocated"}) {
    EXPECT_NE(result.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << result.out;
  }
  std::string text = slurp(dir / "varno.cfg");
  // An I2P-only node listens through "listen:i2p" instead of a TCP port.
  EXPECT_EQ(value_of(text, "node", "tub.port"), "listen:i2p");
  // The location hint is the base32 address derived from the public destination, at port 3457.
  EXPECT_EQ(value_of(text, "node", "tub.location"), "i2p:" + i2p::b32_address(pub) + ":3457");
  EXPECT_EQ(section_lines(text, "i2p"),
            (std::vector<std::string>{"sam.port = " + sam, "dest = true", "dest.port = 3457",
                                      "dest.private_key_file = private/i2p_dest.privkey"}));
  EXPECT_EQ(mode_of(dir / "private" / "i2p_dest.privkey"), 0600);
  // The key file holds exactly the private form the bridge returned.
  EXPECT_EQ(i2p::read_private_key(dir / "private" / "i2p_dest.privkey"), priv);
  // The second line the bridge received, after the HELLO, must be this generate request.
  EXPECT_EQ(record->lines.at(1), "DEST GENERATE SIGNATURE_TYPE=7");
  // The configuration the command wrote is one the node accepts.
  EXPECT_NO_THROW(config::read_config(dir, "client.port", {}, config::client_valid_config()));
}

TEST(PrivacyCreate, UnreachableSamBridgeFailsWithItsReason) {
  ScratchDir scratch;
  // The same free, unused port trick as for Tor makes the SAM bridge unreachable.
  const std::string sam = "tcp:127.0.0.1:" + std::to_string(config::allocate_tcp_port());
  auto result = invoke({"create-node", "--listen=i2p", "--i2p-sam-port=" + sam, (scratch.path() / "n").string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("Unable to reach I2P SAM API at '" + sam + "': "), std::string::npos) << result.out;
  // On failure, standard error names the default SAM ports as well.
  EXPECT_NE(result.err.find("unable to reach any default I2P SAM port"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace ferrowind::scripts

// The Tor provider against Debian's tor with its network switched off (launching it, its
// cookie authentication, onion services), and against scripted control ports for the
// failures a real Tor seldom shows.

#include "ferrowind/config/config.hpp"
#include "ferrowind/config/config_errors.hpp"
#include "ferrowind/config/local_network.hpp"
#include "ferrowind/config/privacy_support.hpp"
#include "ferrowind/node/node.hpp"
#include "ferrowind/node/tor_provider.hpp"
#include "netio/stream.hpp"
#include "runtime/log.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_peer.hpp"
#include "tor/control_client.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

// Passed to posix_spawn so the tor process inherits the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace ferrowind::config;
using namespace ferrowind::node;
using test_support::failure_text;
using test_support::PeerRecord;
using test_support::PeerStep;

// A Tor process of the test's own (not the node's), offline, with a control socket and
// cookie authentication: a system Tor as an operator would point the node at.
class OfflineTor {
 public:
  // Spawns TOR_OFFLINE with its own data directory, a Unix control socket in dir, cookie
  // authentication and SocksPort 0. It then polls up to 300 times at 50 ms, about 15 seconds, for
  // the socket to appear. A failure is recorded as a test expectation rather than thrown.
  explicit OfflineTor(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "data");
    // Tor makes its control socket only in a directory that no one else may list.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(dir_ / "data", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> args = {TOR_OFFLINE, "--hush", "--DataDirectory", (dir_ / "data").string(),
                                     "--ControlPort", "unix:" + socket().string(),
                                     "--CookieAuthentication", "1", "--SocksPort", "0",
                                     "--Log", "err stderr"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, TOR_OFFLINE, nullptr, nullptr, argv.data(), environ), 0);
    for (int i = 0; i < 300 && !fs::exists(socket()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(fs::exists(socket())) << "tor did not start: is it installed (scripts/install-deps)?";
  }
  // SIGTERM followed by waitpid, so the process is reaped before the fixture removes its
  // directory.
  ~OfflineTor() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  fs::path socket() const { return dir_ / "control"; }
  std::string endpoint() const { return "unix:" + socket().string(); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// Every test gets a node directory at dir/node. A test that needs a system Tor places it at
// dir/tor.
class TorProviderTest : public ::testing::Test {
 protected:
  // The per-process counter, not the test name, makes each directory unique. The directory is
  // wiped and the node layout created before logging is captured.
  void SetUp() override {
    // Short: unix socket paths are limited to about 100 bytes.
    dir = fs::temp_directory_path() / ("vtor-" + std::to_string(getpid()) + "-" +
                                       std::to_string(counter++));
    fs::remove_all(dir);
    create_node_dir(dir / "node");
    runtime::add_log_sink(log);
  }
  // Privacy support is reset here as well as in the tests, so an override cannot outlive a test
  // that failed partway.
  void TearDown() override {
    runtime::remove_log_sink(log);
    set_privacy_support_for_testing({});
    fs::remove_all(dir);
  }

  Config config(const std::string& text) {
    std::ofstream(dir / "node" / "varno.cfg") << text;
    return read_config(dir / "node", "client.port");
  }

  // Runs a coroutine to completion on io and returns its value, rethrowing what it threw so
  // EXPECT_THROW and EXPECT_ANY_THROW see it.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    auto failure = test_support::run_task(io, [&]() -> asio::awaitable<void> {
      result.emplace(co_await std::move(task));
    }());
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
  void run(asio::awaitable<void> task) {
    auto failure = test_support::run_task(io, std::move(task));
    if (failure) std::rethrow_exception(failure);
  }

  // A connection to a Tor control port, authenticated.
  std::unique_ptr<tor::ControlClient> control(const std::string& endpoint) {
    // Connects and authenticates inside one coroutine. An unreachable endpoint throws out of run,
    // which the launched-Tor test relies on after stop.
    return run([&]() -> asio::awaitable<std::unique_ptr<tor::ControlClient>> {
      auto client = co_await tor::ControlClient::connect(io.get_executor(), clock, endpoint);
      co_await client->authenticate();
      co_return client;
    }());
  }

  // What create-node does: a fresh onion key from Tor, stored in the node's private
  // directory. Returns the service id.
  std::string make_onion_key(tor::ControlClient& tor) {
    // std::nullopt asks Tor to generate a key. The service is deleted at once, so only the stored
    // key remains and the node must publish it again itself.
    auto service = run(tor.add_onion(std::nullopt, 3457, 1));
    run(tor.del_onion(service.service_id));
    tor::write_onion_key(dir / "node" / "private" / "tor_onion.privkey", *service.key);
    // Kept with its type prefix. The log check cuts the prefix off at ':'.
    onion_key = service.key->value;
    return service.service_id;
  }

  // The tests read this to see whether the node's service is published at a given moment.
  std::string detached_onions(tor::ControlClient& tor) { return run(tor.get_info("onions/detached")); }

  // tor_lines chooses how the node reaches Tor, through control.port or launch. The rest listens
  // through listen:tor, advertises the service id on port 3457 and sends outgoing tcp through the
  // tor handler.
  std::string onion_node_config(const std::string& tor_lines, const std::string& service_id,
                                std::uint16_t local_port) {
    return "[node]\ntub.port = listen:tor\ntub.location = tor:" + service_id +
           ".onion:3457\nreveal-IP-address = false\n[connections]\ntcp = tor\n[tor]\n" +
           tor_lines + "onion = true\nonion.local_port = " + std::to_string(local_port) +
           "\nonion.external_port = 3457\nonion.private_key_file = private/tor_onion.privkey\n";
  }

  static inline int counter = 0;
  fs::path dir;
  asio::io_context io;
  runtime::RealClock clock{io.get_executor()};
  // Every log message, to show that no secret reaches the log.
  std::shared_ptr<varno_test::LogCapture> log = std::make_shared<varno_test::LogCapture>();
  std::string onion_key;
};

// Rounds 0 and 1 use the same directory and key. In each round the service must be absent before
// start, present with the same address after start, and gone after stop.
TEST_F(TorProviderTest, OnionServiceIsPublishedAtStartWithdrawnAtStopAndKeepsItsAddress) {
  OfflineTor system_tor(dir / "tor");
  auto observer = control(system_tor.endpoint());
  std::string service_id = make_onion_key(*observer);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "node" / "private" / "tor_onion.privkey").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  std::uint16_t local_port = allocate_tcp_port();
  std::string text = onion_node_config("control.port = " + system_tor.endpoint() + "\n", service_id,
                                       local_port);
  for (int round = 0; round < 2; ++round) {
    // The second round is a restart of the same node directory: same key, same address.
    auto node = std::make_unique<Node>(config(text), "client", io.get_executor(), clock);
    EXPECT_EQ(detached_onions(*observer).find(service_id), std::string::npos);
    run(node->start());
    EXPECT_EQ(node->tor_provider().onion_address(), service_id + ".onion");
    EXPECT_NE(detached_onions(*observer).find(service_id), std::string::npos) << "round " << round;
    EXPECT_EQ(node->tub()->location_hints(),
              std::vector<std::string>{"tor:" + service_id + ".onion:3457"});
    // The onion service forwards to the listener on 127.0.0.1.
    run([&]() -> asio::awaitable<void> {
      auto stream = co_await netio::Stream::connect(io.get_executor(), clock,
                                                    netio::parse_client_endpoint(
                                                        "tcp:127.0.0.1:" + std::to_string(local_port)),
                                                    5);
    }());
    // Outgoing connections take Tor's SOCKS port (this offline Tor has none to offer).
    EXPECT_EQ(node->connection_handlers().at("tcp").name, "tor");
    EXPECT_EQ(node->connection_handlers().at("tor").name, "tor");
    run(node->stop());
    EXPECT_EQ(detached_onions(*observer).find(service_id), std::string::npos) << "round " << round;
  }
  // Neither the key nor the cookie reaches the log.
  std::string logged = log->text();
  EXPECT_NE(logged.find("onion service published: " + service_id), std::string::npos);
  // The first 40 characters of the key after its type prefix.
  EXPECT_EQ(logged.find(onion_key.substr(onion_key.find(':') + 1, 40)), std::string::npos);
  std::ifstream cookie_file(dir / "tor" / "data" / "control_auth_cookie", std::ios::binary);
  std::string cookie((std::istreambuf_iterator<char>(cookie_file)), {});
  // The cookie file is read raw and checked in both upper- and lower-case hex, since either
  // spelling could appear in a log line.
  ASSERT_EQ(cookie.size(), 32u);
  static const char* digits = "0123456789ABCDEF";
  std::string cookie_hex;
  for (unsigned char c : cookie) cookie_hex += std::string{digits[c >> 4], digits[c & 15]};
  EXPECT_EQ(logged.find(cookie_hex), std::string::npos);
  std::string lower_hex = cookie_hex;
  for (char& c : lower_hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(logged.find(lower_hex), std::string::npos);
}

// The key comes from a separate Tor that shuts down at the end of this scope, so only the Tor the
// node launches can carry the service.
TEST_F(TorProviderTest, LaunchedTorCarriesTheOnionServiceAndEndsWithTheNode) {
  std::string service_id;
  {
    OfflineTor key_maker(dir / "tor");
    auto tor = control(key_maker.endpoint());
    service_id = make_onion_key(*tor);
  }
  std::uint16_t local_port = allocate_tcp_port();
  std::string text = onion_node_config(std::string("launch = true\ntor.executable = ") + TOR_OFFLINE + "\n",
                                       service_id, local_port);
  auto node = std::make_unique<Node>(config(text), "client", io.get_executor(), clock);
  run(node->start());
  EXPECT_EQ(node->tor_provider().onion_address(), service_id + ".onion");
  // The launched Tor's state directory is created under private/ with mode 0700.
  fs::path state = dir / "node" / "private" / "tor-statedir";
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  fs::path socket = dir / "node" / "private" / "tor.control";
  ASSERT_TRUE(fs::exists(socket));
  // Another controller sees the service on the launched Tor.
  {
    // A second controller on the launched Tor's socket shows the service is published there and
    // not only inside the node.
    auto observer = control("unix:" + socket.string());
    EXPECT_NE(detached_onions(*observer).find(service_id), std::string::npos);
  }
  run(node->stop());
  // Tor is gone with the node: its control socket no longer answers.
  EXPECT_ANY_THROW(control("unix:" + socket.string()));
}

// A scripted control-port conversation. Each step is a reply the peer sends in turn, and failure
// is text the start failure must contain.
struct ControlCase {
  std::string name;
  std::vector<PeerStep> script;
  std::string failure;  // part of the start failure
};

// Each case serves one scripted conversation on a fresh port and starts a TorProvider against it
// with 1-second timeouts, so the silent case fails quickly. The key file's content must appear
// neither in any failure text nor in the log.
TEST_F(TorProviderTest, ControlPortFaultsFailTheStartClearly) {
  const std::string protocolinfo =
      "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n250-VERSION Tor=\"0.4.9\"\r\n250 OK\r\n";
  PeerStep frozen;
  frozen.freeze = true;
  // A single 20000-byte line, long enough to exceed the client's reply line limit.
  PeerStep overlong(std::string(20000, 'x') + "\r\n");
  std::vector<ControlCase> cases = {
      {"refused onion", {{protocolinfo}, {"250 OK\r\n"}, {"552 Onion address collision\r\n"}},
       "Tor refused the onion service: status 552"},
      {"refused authentication", {{protocolinfo}, {"515 Authentication failed\r\n"}},
       "Tor refused authentication"},
      {"garbage", {{"hello there\r\n"}}, "malformed control reply line"},
      {"overlong line", {overlong}, "longer than"},
      {"silence", {frozen}, "in time"},
      {"closed", {PeerStep{"250-PROTOCOLINFO 1\r\n"}}, "closed"},
  };
  // The last case's only step sends a continuation line and then closes, so the reply ends
  // mid-message.
  cases.back().script.back().close = true;
  for (auto& c : cases) {
    auto record = std::make_shared<PeerRecord>();
    std::uint16_t port = test_support::serve_tcp_once(io, c.script, record);
    // Written before each start, since start reads the key file.
    std::ofstream(dir / "node" / "private" / "tor_onion.privkey") << "ED25519-V3:c2VjcmV0a2V5";
    std::string text = "[tor]\ncontrol.port = tcp:127.0.0.1:" + std::to_string(port) +
                       "\nonion = true\nonion.local_port = 4000\nonion.external_port = 3457\n"
                       "onion.private_key_file = private/tor_onion.privkey\n";
    TorProviderOptions options;
    options.control.reply_timeout = 1;
    options.control.add_onion_timeout = 1;
    options.control.connect_timeout = 1;
    TorProvider provider(config(text), io.get_executor(), clock, true, options);
    std::string failure = failure_text(test_support::run_task(io, provider.start()));
    EXPECT_NE(failure.find(c.failure), std::string::npos) << c.name << ": " << failure;
    EXPECT_EQ(failure.find("c2VjcmV0a2V5"), std::string::npos) << c.name;
    // A failed start must leave the provider not running.
    EXPECT_FALSE(provider.running());
  }
  EXPECT_EQ(log->text().find("c2VjcmV0a2V5"), std::string::npos);

  // Nothing listens there at all.
  std::string text = "[tor]\ncontrol.port = tcp:127.0.0.1:" + std::to_string(allocate_tcp_port()) +
                     "\nonion = true\nonion.local_port = 4000\nonion.external_port = 3457\n"
                     "onion.private_key_file = private/tor_onion.privkey\n";
  // Without options, the default timeouts apply. The failure text must name the unreachable
  // control port.
  TorProvider provider(config(text), io.get_executor(), clock, true);
  EXPECT_NE(failure_text(test_support::run_task(io, provider.start())).find("cannot reach Tor's control port"),
            std::string::npos);
}

// Failures are split by when they appear. Contradictory settings throw from Node's constructor,
// while an unreadable key file surfaces only when start reads it.
TEST_F(TorProviderTest, SettingsThatCannotWorkAreRefused) {
  const std::string onion = "onion = true\nonion.local_port = 4000\nonion.external_port = 3457\n"
                            "onion.private_key_file = private/missing.privkey\n";
  struct Case {
    std::string text;
    std::string failure;
  };
  const Case at_construction[] = {
      {"[tor]\nonion = true\n", "[tor] onion = true, but we have neither launch=true nor control.port="},
      {"[tor]\nlaunch = true\nonion = true\nonion.local_port = 1\nonion.external_port = 2\n",
       "[tor] onion = true, but onion.private_key_file= is missing"},
      {"[tor]\nlaunch = true\nonion = true\nonion.local_port = x\nonion.external_port = 3457\n"
       "onion.private_key_file = k\n",
       "onion.local_port"},
      {"[tor]\nlaunch = true\nonion = true\nonion.local_port = 4000\nonion.external_port = 70000\n"
       "onion.private_key_file = k\n",
       "[tor] onion.external_port= must be a port number"},
      {"[node]\ntub.port = listen:tor\ntub.location = tor:x.onion:1\n",
       "tub.port uses 'listen:tor', but [tor]onion is not true"},
      {"[tor]\nenabled = false\n[connections]\ntcp = tor\n",
       "'varno.cfg [connections] tcp=' uses unavailable/disabled handler type 'tor'"},
  };
  for (const Case& c : at_construction) {
    std::string failure;
    try {
      Node node(config(c.text), "client", io.get_executor(), clock);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_NE(failure.find(c.failure), std::string::npos) << c.text << " gave: " << failure;
  }

  // The key file is read at start.
  const std::string no_listener = "[node]\ntub.port = disabled\ntub.location = disabled\n";
  // start must fail on the missing key file rather than on the unreachable control port.
  Node node(config(no_listener + "[tor]\ncontrol.port = tcp:127.0.0.1:1\n" + onion), "client",
            io.get_executor(), clock);
  EXPECT_NE(failure_text(test_support::run_task(io, node.start()))
                .find("[tor] onion.private_key_file cannot be used"),
            std::string::npos);

  // A build without Tor support refuses what needs it.
  set_privacy_support_for_testing({.tor = false, .i2p = true});
  const Case unsupported[] = {
      {"[tor]\nlaunch = true\n" + onion, "[tor] onion = true, but this build has no Tor support"},
      {"[connections]\ntcp = tor\n", "uses unavailable/disabled handler type 'tor'"},
  };
  for (const Case& c : unsupported) {
    std::string failure;
    try {
      Node unsupported_node(config(no_listener + c.text), "client", io.get_executor(), clock);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_NE(failure.find(c.failure), std::string::npos) << c.text << " gave: " << failure;
  }
  // A plain config in the same build gets no tor handler at all.
  Node plain(config(no_listener), "client", io.get_executor(), clock);
  EXPECT_FALSE(plain.connection_handlers().contains("tor"));
}

// Takes the host and port from tor:, tcp: or bare host:port hints and strips IPv6 brackets. A hint
// with no port, or a port above 65535, gives nullopt.
TEST(ProxiedDestination, HintsNameTheHostForTheProxy) {
  using Dest = std::optional<std::pair<std::string, std::uint16_t>>;
  EXPECT_EQ(proxied_destination("tor:abc.onion:3457"), (Dest{{"abc.onion", 3457}}));
  EXPECT_EQ(proxied_destination("tcp:example.org:80"), (Dest{{"example.org", 80}}));
  EXPECT_EQ(proxied_destination("example.org:80"), (Dest{{"example.org", 80}}));
  EXPECT_EQ(proxied_destination("tcp:[::1]:80"), (Dest{{"::1", 80}}));
  EXPECT_EQ(proxied_destination("tor:abc.onion"), std::nullopt);
  EXPECT_EQ(proxied_destination("tor:abc.onion:99999"), std::nullopt);
}

}  // namespace

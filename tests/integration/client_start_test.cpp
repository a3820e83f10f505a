// Client node start-up, each start in a process of its own (varno_client_node): the secrets
// and keys kept across starts, the permutation seed, the storage server's announcement
// through a real introducer (varno_grid_node), start-up failures with their texts, static
// servers, and the exit trigger.

#include "ferrowind/caps/uri.hpp"
#include "ferrowind/config/temp_node_dir.hpp"
#include "ferrowind/crypto/ed25519.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/web/http_test_client.hpp"
#include "support/command_process.hpp"
#include "support/free_port.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace util = ferrowind::util;
using namespace std::chrono_literals;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string rather than
// an exception, so a missing file shows up as a failed comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Strips only trailing newlines and spaces, so "abc \n" becomes "abc" while leading whitespace
// stays. Key, furl and token files end in a newline that has to go before comparing or decoding
// them.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Creates the parent directories first, so "private/..." files can be written into a node
// directory that does not have them yet. Any earlier content is replaced.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Keeps only the permission bits. A path that cannot be stat'ed gives 0, so a missing file fails a
// 0600 check instead of passing it.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::uint16_t unused_port() { return varno_test::free_loopback_port(); }

std::string listener_lines() {
  const std::string p = std::to_string(unused_port());
  return "tub.port = tcp:" + p + ":interface=127.0.0.1\ntub.location = tcp:127.0.0.1:" + p + "\n";
}

// Every node directory lives under `root`, a fresh temporary directory per test. The introducer
// process, if started, is owned here and lives as long as the fixture.
class ClientStart : public ::testing::Test {
 protected:
  // A node directory with `config` as its varno.cfg.
  fs::path node(const std::string& name, const std::string& config) {
    // Node names must differ within a test, because each one becomes a directory under the same
    // root.
    const fs::path dir = root.path() / name;
    write(dir / "varno.cfg", config);
    return dir;
  }
  // No [storage] section is written, and the first failure case expects the text "storage is
  // enabled" for such a config, so these nodes run storage servers. `more` is appended after the
  // listener lines and can add further sections.
  fs::path storage_node(const std::string& name, const std::string& more = "") {
    return node(name, "[node]\nnickname = " + name + "\n" + listener_lines() + more);
  }

  // Runs varno_client_node on the directory with a 120-second limit.
  static std::unique_ptr<CommandProcess> start(const fs::path& dir) {
    return std::make_unique<CommandProcess>(VARNO_CLIENT_NODE, std::vector<std::string>{dir.string()}, 120s);
  }
  // The "failed ..." line of a start-up that must fail.
  static std::string start_failure(const fs::path& dir) {
    // Returns "started" when the process came up (and is stopped again), otherwise the text of the
    // runtime_error that was thrown. The failure test expects that text to carry the node's
    // "failed ..." line.
    try {
      CommandProcess process(VARNO_CLIENT_NODE, {dir.string()}, 120s);
      process.stop();
      return "started";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
  static std::string log_of(const fs::path& dir) { return read_file(dir / "logs" / "node.log"); }

  // The furl file is read right after the process is constructed, so it is expected to exist by
  // then.
  void start_introducer() {
    const fs::path dir = root.path() / "introducer";
    write(dir / "varno.cfg", "[node]\nnickname = introducer\n" + listener_lines());
    introducer = std::make_unique<CommandProcess>(VARNO_GRID_NODE, std::vector<std::string>{"introducer", dir}, 120s);
    introducer_furl = trimmed(read_file(dir / "private" / "introducer.furl"));
  }
  // Gives the node exactly one introducer, named "main", pointing at the furl read by
  // start_introducer. Calling it before start_introducer writes an empty furl.
  void use_introducer(const fs::path& dir) const {
    write(dir / "private" / "introducers.yaml", "introducers:\n  main:\n    furl: " + introducer_furl + "\n");
  }
  // Polls up to 300 times, 20 ms apart (about 6 seconds), for an introducer connection, then asks
  // anyway. Without a connection the node answers with its own announcement or "none", and parsing
  // "none" as JSON throws.
  static nlohmann::json announcement_of(CommandProcess& process) {
    for (int tries = 0; tries < 300; ++tries) {
      if (process.ask("introducer") == "connected") break;
      ::usleep(20000);
    }
    return nlohmann::json::parse(process.ask("announcement"));
  }

  ferrowind::testing::TempNodeDir root;
  std::unique_ptr<CommandProcess> introducer;
  // Stays empty until start_introducer runs.
  std::string introducer_furl;
};

// Each start runs in its own process, and the node is stopped before the files are read.
TEST_F(ClientStart, SecretsAndKeysStayWhileTheTokenIsNewAtEveryStart) {
  const fs::path dir = storage_node("alpha");
  // The files compared across the two starts. The API token is checked separately because it must
  // differ.
  const std::vector<std::string> kept = {"private/secret", "private/convergence", "private/node.privkey",
                                         "private/storage.furl", "node.pubkey", "my_nodeid"};
  std::map<std::string, std::string> first;
  std::string first_token;
  {
    auto process = start(dir);
    ASSERT_TRUE(process->stop());
    for (const std::string& name : kept) first[name] = read_file(dir / name);
    first_token = read_file(dir / "private" / "api_auth_token");
  }
  for (const char* name : {"private/secret", "private/convergence"}) {
    SCOPED_TRACE(name);
    const std::string text = first[name];
    // The convergence secret and the node secret are stored as base-32 text that must decode to
    // exactly 32 bytes, followed by a newline.
    ASSERT_EQ(text.back(), '\n');
    EXPECT_TRUE(util::try_a2b_of_size(trimmed(text), 32));
  }
  const std::string private_key = trimmed(first["private/node.privkey"]);
  // `rfind(prefix, 0) == 0` is a starts-with test.
  EXPECT_EQ(private_key.rfind("priv-v0-", 0), 0u);
  EXPECT_EQ(first["node.pubkey"],
            ferrowind::crypto::ed25519::keypair_strings_from_private(private_key).public_key + "\n");
  // 32 bytes in URL-safe base-64 with padding, and a newline.
  ASSERT_EQ(first_token.size(), 45u);
  // 32 bytes in base-64 take 44 characters, the last being one '=' of padding. With the newline
  // that makes 45, so index 43 holds '=' and index 44 holds '\n'.
  EXPECT_EQ(first_token.substr(43), "=\n");
  // The first character outside the URL-safe alphabet must be at index 43, the '=', so all 43
  // characters before it are from that alphabet.
  EXPECT_EQ(first_token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            43u);
  for (const char* name : {"secret", "convergence", "node.privkey", "api_auth_token", "storage.furl"}) {
    EXPECT_EQ(mode_of(dir / "private" / name), 0600u) << name;
  }

  // A second start on the same directory must reuse everything in `kept` unchanged.
  auto again = start(dir);
  ASSERT_TRUE(again->stop());
  for (const std::string& name : kept) EXPECT_EQ(read_file(dir / name), first[name]) << name;
  const std::string second_token = read_file(dir / "private" / "api_auth_token");
  EXPECT_NE(second_token, first_token);

  // No secret reaches the log.
  const std::string log = log_of(dir);
  EXPECT_NE(log.find("Node constructed"), std::string::npos);
  const std::string furl = trimmed(first["private/storage.furl"]);
  for (const std::string& secret : {trimmed(first["private/secret"]), trimmed(first["private/convergence"]),
                                    private_key, trimmed(first_token), trimmed(second_token),
                                    furl.substr(furl.rfind('/') + 1)}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

// Covers both ways the seed is chosen: from the public key when the server starts with no shares,
// and from the node id when shares are already there.
TEST_F(ClientStart, ThePermutationSeedIsChosenOnceByWhetherSharesExist) {
  const fs::path fresh = storage_node("fresh");
  start(fresh)->stop();
  const std::string seed = read_file(fresh / "permutation-seed");
  const std::string pubkey = trimmed(read_file(fresh / "node.pubkey"));
  // 85 is 84 base-32 characters plus a newline. That length comes from re-encoding the
  // 52-character key text after "pub-v0-" (52 × 8 = 416 bits, which needs 84 five-bit characters).
  ASSERT_EQ(seed.size(), 85u);
  EXPECT_EQ(seed, util::b2a(pubkey.substr(std::string("pub-v0-").size())) + "\n");
  // Shares appear later: the seed stays.
  fs::create_directories(fresh / "storage" / "shares" / "ab");
  start(fresh)->stop();
  EXPECT_EQ(read_file(fresh / "permutation-seed"), seed);

  // A server that already holds shares at its first start uses its node id.
  const fs::path holder = storage_node("holder");
  // A share file is present before this node's first start, which switches the seed to the node-id
  // form.
  fs::create_directories(holder / "storage" / "shares" / "aa" / "aaaaaaaaaaaaaaaaaaaaaaaaaa");
  write(holder / "storage" / "shares" / "aa" / "aaaaaaaaaaaaaaaaaaaaaaaaaa" / "0", "share");
  start(holder)->stop();
  const std::string nodeid_seed = read_file(holder / "permutation-seed");
  // 33 bytes is the node id's text plus a newline, byte for byte the content of my_nodeid.
  EXPECT_EQ(nodeid_seed.size(), 33u);
  EXPECT_EQ(nodeid_seed, read_file(holder / "my_nodeid"));
}

// `what` labels the trace, `config` becomes varno.cfg, and `text` must appear somewhere in the
// failure line.
struct FailureCase {
  std::string what;
  std::string config;
  std::string text;
};

TEST_F(ClientStart, StartUpFailsWithTheTextOfWhatIsWrong) {
  const std::string listener = "[node]\n" + listener_lines();
  // "a,,b" has an empty entry, and the expected text lists only 'a' and 'b'.
  const std::vector<FailureCase> cases = {
      {"storage without a listener", "[node]\ntub.port = disabled\ntub.location = disabled\n",
       "config error: storage is enabled, but tub is not listening ('tub.port=' is empty)"},
      {"storage plugins not installed", listener + "[storage]\nplugins = a,,b\n",
       "Storage plugins {'a', 'b'} are enabled but not known on this system."},
      {"upload helper", listener + "[helper]\nenabled = true\n", "[helper]enabled = true"},
      {"SFTP server", listener + "[sftpd]\nenabled = true\n", "[sftpd]enabled = true"},
      {"onion service without a way to Tor", listener + "[tor]\nonion = true\n",
       "[tor] onion = true, but we have neither launch=true nor control.port="},
      {"I2P destination without a router", listener + "[i2p]\ndest = true\n",
       "[i2p] dest = true, but we have neither sam.port= nor launch=true nor configdir="},
      {"unknown connection handler", listener + "[connections]\ntcp = pigeon\n", "uses unknown handler type 'pigeon'"},
      {"connections through a disabled Tor", listener + "[connections]\ntcp = tor\n[tor]\nenabled = false\n",
       "uses unavailable/disabled handler type 'tor'"},
      {"unparseable reserved space", listener + "[storage]\nreserved_space = 1 G\n", "unparseable value 1 G"},
      {"unparseable shares.needed", listener + "[client]\nshares.needed = three\n",
       "[client]shares.needed: invalid integer value 'three'"},
      {"unparseable shares.happy", listener + "[client]\nshares.happy = 7x\n",
       "[client]shares.happy: invalid integer value '7x'"},
      {"expiry without a mode", listener + "[storage]\nexpire.enabled = true\n", "[storage]expire.mode"},
  };
  // Directory names are failing-0, failing-1, ... in the order of `cases`. The reserved-space
  // lookup below relies on this to find its log.
  int n = 0;
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = node("failing-" + std::to_string(n++), c.config);
    const std::string failure = start_failure(dir);
    EXPECT_NE(failure.find("did not start: failed "), std::string::npos) << failure;
    EXPECT_NE(failure.find(c.text), std::string::npos) << failure;
  }
  const auto reserved = std::find_if(cases.begin(), cases.end(),
                                     [](const FailureCase& c) { return c.what == "unparseable reserved space"; });
  // The log carries a fuller message than the "failed" line. For example, if the reserved-space
  // case is at index 8, its log is read from failing-8.
  EXPECT_NE(log_of(root.path() / ("failing-" + std::to_string(reserved - cases.begin())))
                .find("[storage]reserved_space= contains unparseable value 1 G"),
            std::string::npos);

  // Without storage, a node needs no listener.
  const fs::path plain = node("plain", "[node]\ntub.port = disabled\ntub.location = disabled\n[storage]\nenabled = false\n");
  // No storage and disabled tub: the node starts and reports port 0.
  auto process = start(plain);
  EXPECT_EQ(process->port(), 0);
  // No introducer is configured and no storage is announced, so the answer is "none".
  EXPECT_EQ(process->ask("announcement"), "none");
  EXPECT_TRUE(process->stop());
}

TEST_F(ClientStart, TheAnnouncementCarriesTheFurlOnlyForAnonymousStorage) {
  start_introducer();
  const fs::path open = storage_node("open");
  // anonymous = false must drop the furl from the announcement and skip writing storage.furl.
  const fs::path closed = storage_node("closed", "[storage]\nanonymous = false\n");
  use_introducer(open);
  use_introducer(closed);
  {
    auto process = start(open);
    const nlohmann::json ann = announcement_of(*process);
    EXPECT_EQ(ann.value("service-name", ""), "storage");
    EXPECT_EQ(ann.value("anonymous-storage-FURL", ""), trimmed(read_file(open / "private" / "storage.furl")));
    EXPECT_EQ(ann.value("permutation-seed-base32", ""), trimmed(read_file(open / "permutation-seed")));
    EXPECT_FALSE(ann.contains("storage-options"));
    EXPECT_TRUE(process->stop());
  }
  // The sequence number is read from its file after the first node has stopped, for comparison
  // with the restart below.
  const std::int64_t seqnum = std::stoll(read_file(open / "announcement-seqnum"));
  EXPECT_GE(seqnum, 1);
  {
    auto process = start(closed);
    const nlohmann::json ann = announcement_of(*process);
    EXPECT_FALSE(ann.contains("anonymous-storage-FURL")) << ann.dump();
    EXPECT_EQ(ann.value("permutation-seed-base32", ""), trimmed(read_file(closed / "permutation-seed")));
    EXPECT_FALSE(fs::exists(closed / "private" / "storage.furl"));
    EXPECT_TRUE(process->stop());
  }
  // A restart announces with a larger sequence number, kept across the restart.
  auto process = start(open);
  // The sequence number announced after the restart equals the one stored in the file. The default
  // of 0 makes a missing field fail both checks.
  EXPECT_EQ(announcement_of(*process).value("seqnum", std::int64_t{0}), std::stoll(read_file(open / "announcement-seqnum")));
  EXPECT_GT(std::stoll(read_file(open / "announcement-seqnum")), seqnum);
  EXPECT_TRUE(process->stop());
}

TEST_F(ClientStart, FiveStorageNodesAreAnnouncedAndSeenConnectedByAClient) {
  start_introducer();
  // An observer with no storage and no listener. It needs 5 happy servers, so uploads only succeed
  // once all five storage nodes are connected.
  const fs::path observer = node("observer", "[node]\ntub.port = disabled\ntub.location = disabled\n"
                                             "[storage]\nenabled = false\n"
                                             "[client]\nshares.needed = 2\nshares.happy = 5\nshares.total = 6\n");
  use_introducer(observer);
  auto client = start(observer);
  std::vector<std::unique_ptr<CommandProcess>> servers;
  std::vector<double> seen_after;
  for (int j = 0; j < 5; ++j) {
    const fs::path dir = storage_node("storage-" + std::to_string(j));
    use_introducer(dir);
    const auto launched = std::chrono::steady_clock::now();
    servers.push_back(start(dir));
    // After server j is launched, the client must see j + 1 servers. The node's own deadline (60
    // s) is shorter than the ask timeout (90 s), so "timeout" comes back as an answer rather than
    // the ask timing out.
    const std::string answer = client->ask("wait " + std::to_string(j + 1) + " 60", 90s);
    ASSERT_EQ(answer.rfind("connected ", 0), 0u) << answer;
    // Time from launching server j until the client saw it, as measured by this test process.
    seen_after.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count());
  }
  EXPECT_EQ(client->ask("introducer"), "connected");

  // The client's uploader and node maker work over the five: a file goes up and comes back,
  // and the client's blacklist, edited while it runs, refuses it and then allows it again.
  const std::string cap = client->ask("upload 200000 7", 120s);
  ASSERT_EQ(cap.rfind("URI:CHK:", 0), 0u) << cap;
  EXPECT_EQ(client->ask("download " + cap + " 200000 7", 120s), "ok");
  // The blacklist is keyed by the base-32 storage index taken from the cap. The text after it
  // ("taken down") comes back inside the refusal message.
  const std::string si = util::si_b2a(*ferrowind::caps::from_string(cap)->get_storage_index());
  write(observer / "access.blacklist", si + " taken down\n");
  EXPECT_EQ(client->ask("download " + cap + " 200000 7", 120s), "error Access Prohibited: taken down");
  // Removing the file while the node runs must lift the refusal, so the next download succeeds.
  fs::remove(observer / "access.blacklist");
  EXPECT_EQ(client->ask("download " + cap + " 200000 7", 120s), "ok");

  std::string shown;
  for (std::size_t j = 0; j < servers.size(); ++j) {
    // substr(8) drops "startup " and leaves "SECONDS ANNOUNCED". Spaces become slashes and the
    // seen time is appended, e.g. " 0.84/1.02/1.37" per server.
    std::string startup = servers[j]->ask("startup").substr(8);
    std::replace(startup.begin(), startup.end(), ' ', '/');
    shown += " " + startup + "/" + std::to_string(seen_after[j]);
  }
  std::cout << "seconds from program start to node started / to announcement sent, and from launch until a "
               "client saw the server connected:"
            << shown << std::endl;
  // Also stores the timings in the test report as a property.
  RecordProperty("startup_and_seen_seconds", shown);
  EXPECT_TRUE(client->stop());
  for (auto& server : servers) EXPECT_TRUE(server->stop());
}

TEST_F(ClientStart, TheWebApiOfAClientNodeRoundTripsAFileOverItsStorageNodes) {
  start_introducer();
  // web.port with port 0 lets the node pick a free port, which is then learned from node.url.
  const fs::path dir = node("webclient", "[node]\nnickname = webclient\ntub.port = disabled\ntub.location = disabled\n"
                                         "web.port = tcp:0:interface=127.0.0.1\n[storage]\nenabled = false\n"
                                         "[client]\nshares.needed = 2\nshares.happy = 3\nshares.total = 4\n");
  use_introducer(dir);
  auto client = start(dir);
  std::vector<std::unique_ptr<CommandProcess>> servers;
  for (int j = 0; j < 4; ++j) {
    const fs::path server = storage_node("web-storage-" + std::to_string(j));
    use_introducer(server);
    servers.push_back(start(server));
  }
  ASSERT_EQ(client->ask("wait 4 60", 90s).rfind("connected ", 0), 0u);
  const std::string url = read_file(dir / "node.url");
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  ASSERT_EQ(url.back(), '\n');
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(17, url.find('/', 17) - 17)));
  std::string data(200000, '\0');
  // A deterministic, non-uniform byte pattern, so a shifted or truncated download would not match.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  // A PUT to /uri answers with the new file's cap, which the GET then uses.
  const auto put = webtest::request(port, "PUT", "/uri", data);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body.rfind("URI:CHK:", 0), 0u);
  EXPECT_EQ(webtest::request(port, "GET", "/uri/" + put.body).body, data);
  const auto summary = nlohmann::json::parse(webtest::request(port, "GET", "/?t=json").body);
  EXPECT_EQ(summary["servers"].size(), 4u);
  EXPECT_EQ(summary["introducers"]["statuses"].size(), 1u);
  const std::string token = trimmed(read_file(dir / "private" / "api_auth_token"));
  // Without a token the private path is refused with 401. With the token in the authorization
  // header, the request gets past the check and fails only with 404 on the unknown path.
  EXPECT_EQ(webtest::request(port, "GET", "/private/x").status, 401);
  EXPECT_EQ(webtest::request(port, "GET", "/private/x", "", {{"authorization", "varno-pelm " + token}}).status, 404);
  EXPECT_TRUE(client->stop());
  for (auto& server : servers) EXPECT_TRUE(server->stop());
}

// Runs twice: once removing the trigger file, once back-dating it by 200 seconds. The node must
// exit with status 0 and log the matching reason both times.
TEST_F(ClientStart, ANodeStopsCleanlyWhenItsExitTriggerGoesOrGrowsOld) {
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "removed" : "too old");
    const fs::path dir = storage_node(remove ? "removed" : "old");
    write(dir / "exit_trigger", "");
    auto process = start(dir);
    EXPECT_EQ(process->wait_exit(2s), -1);  // alive while the file is fresh
    if (remove) {
      fs::remove(dir / "exit_trigger");
    } else {
      // Access and modification times are both set 200 seconds in the past.
      const auto old = std::chrono::system_clock::now() - std::chrono::seconds(200);
      const timespec times[2] = {{std::chrono::system_clock::to_time_t(old), 0},
                                 {std::chrono::system_clock::to_time_t(old), 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "exit_trigger").c_str(), times, 0), 0);
    }
    // Up to 20 seconds for the node to notice the change and exit with status 0.
    EXPECT_EQ(process->wait_exit(20s), 0);
    const std::string log = log_of(dir);
    EXPECT_NE(log.find(remove ? "exit_trigger file missing, shutting down" : "exit_trigger file too old, shutting down"),
              std::string::npos);
    // "stopped" is logged by the node program only after the client's stop has finished.
    EXPECT_NE(log.find("stopped"), std::string::npos);
  }
}

TEST_F(ClientStart, TheNodeCommandStopsCleanlyWhenTheExitTriggerGoes) {
  const fs::path dir = storage_node("run");
  write(dir / "varno-client.tac", "");
  write(dir / "exit_trigger", "");
  const std::string output = (root.path() / "run.out").string();
  // The real node command runs in a forked child, so its exit status and pid-file cleanup can be
  // checked.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Both the child's stdout and stderr go to run.out, which is printed on failure. Exit code 127
    // marks an exec that did not happen.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(VARNO_BINARY, VARNO_BINARY, "run", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Running once the log says so.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The child is known to be running only once its log says "node started". Polling stops after 60
  // seconds.
  while (log_of(dir).find("node started") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ::usleep(20000);
  }
  EXPECT_NE(log_of(dir).find("node started"), std::string::npos) << read_file(output);
  fs::remove(dir / "exit_trigger");
  int status = -1;
  // Waits up to 2000 × 10 ms = 20 seconds for the child. If it has not exited, the next line kills
  // and reaps it so no process outlives the test.
  for (int tries = 0; tries < 2000 && ::waitpid(pid, &status, WNOHANG) != pid; ++tries) ::usleep(10000);
  if (!WIFEXITED(status)) ::kill(pid, SIGKILL), ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(output);
  EXPECT_NE(log_of(dir).find("exit_trigger file missing, shutting down"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "running.process"));  // the pid file is removed
}

TEST_F(ClientStart, StaticServersAreReadAndABadFileIsIgnoredWithAReason) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> prepare;
    std::string logged;
  };
  // One static storage server in servers.yaml, given with a nickname and an anonymous storage
  // furl.
  const std::string server =
      "storage:\n  v0-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:\n"
      "    ann:\n      nickname: static\n      anonymous-storage-FURL: pb://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@tcp:127.0.0.1:1/swiss\n";
  const std::vector<Case> cases = {
      {"one server", [&](const fs::path& d) { write(d / "private" / "servers.yaml", server); },
       "found 1 static servers in private/servers.yaml"},
      {"a directory", [](const fs::path& d) { fs::create_directories(d / "private" / "servers.yaml"); },
       "private/servers.yaml cannot be read, ignored"},
      {"not YAML", [](const fs::path& d) { write(d / "private" / "servers.yaml", "storage: [1, 2\n"); },
       "private/servers.yaml does not parse, ignored"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Storage is disabled, but the listener lines from storage_node are still written.
    const fs::path dir = storage_node("static-" + std::to_string(n++), "[storage]\nenabled = false\n");
    c.prepare(dir);
    auto process = start(dir);
    EXPECT_TRUE(process->stop());
    // The node must start and stop normally in each case. The reason it gives for the file must
    // appear in its log.
    EXPECT_NE(log_of(dir).find(c.logged), std::string::npos) << log_of(dir);
  }
}

}  // namespace

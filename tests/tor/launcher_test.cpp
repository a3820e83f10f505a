/*
 * Runs tor::LaunchedTor against the fake tor program built as FAKE_TOR and checks from outside
 * what the launcher did: the arguments the fake recorded, the permissions of the state directory,
 * and that the child is gone after stop. Each test gets a fresh directory. The fake learns where
 * to record its arguments, and how to misbehave, from environment variables set before launch,
 * which the spawned child inherits. Failure cases check only that the failure text contains an
 * expected phrase.
 */
#include "tor/launcher.hpp"

#include "runtime/clock.hpp"
#include "support/scripted_peer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>

namespace {

namespace asio = boost::asio;
using test_support::failure_text;

struct LaunchFixture : ::testing::Test {
  // The directory is named per process and per test, so parallel test binaries and separate tests
  // never share sockets or recorded arguments.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("tor_launch_" + std::to_string(::getpid()) + "_" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "private");
    ::setenv("FAKE_TOR_ARGS", (dir / "args").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("FAKE_TOR_MODE");
    std::filesystem::remove_all(dir);
  }
  tor::LaunchOptions options() {
    tor::LaunchOptions o;
    o.executable = FAKE_TOR;
    o.state_dir = dir / "private" / "tor-statedir";
    o.control_socket = dir / "private" / "tor.control";
    o.start_timeout = 20;
    return o;
  }
  std::vector<std::string> recorded_args() {
    std::ifstream in(dir / "args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(LaunchFixture, StartsTorPrivatelyAndStopsIt) {
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  std::string socks;
  std::string reported;
  pid_t pid = -1;
  auto task = [&]() -> asio::awaitable<void> {
    auto tor = co_await tor::LaunchedTor::launch(io.get_executor(), clock, options());
    socks = tor->socks_endpoint();
    reported = co_await tor->control().socks_endpoint();
    pid = tor->pid();
    co_await tor->stop();
  };
  ASSERT_EQ(failure_text(test_support::run_task(io, task())), "");
  EXPECT_EQ(socks, reported);  // the SOCKS port we chose is the one Tor listens on
  auto args = recorded_args();
  // Returns the argument after the first occurrence of flag, or "<missing>" when the flag is
  // absent or is the last argument, so a missing flag fails the comparison instead of reading past
  // the end.
  auto value_of = [&](const std::string& flag) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag) return args[i + 1];
    }
    return std::string("<missing>");
  };
  EXPECT_EQ(value_of("--DataDirectory"), (dir / "private" / "tor-statedir").string());
  EXPECT_EQ(value_of("--ControlPort"), "unix:" + (dir / "private" / "tor.control").string());
  // The launcher's endpoint is the --SocksPort argument with a tcp: prefix.
  EXPECT_EQ("tcp:" + value_of("--SocksPort"), socks);
  EXPECT_EQ(value_of("--__OwningControllerProcess"), std::to_string(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "private" / "tor-statedir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  // Reaped: the process is gone.
  EXPECT_NE(pid, -1);
  // Signal 0 only checks existence, and an unreaped zombie would still answer it, so -1 here means
  // stop() both ended and reaped the child.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(LaunchFixture, FailuresToStartAreReported) {
  struct Case {
    const char* name;
    const char* mode;
    std::string executable;
    double timeout;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"missing program", "", (dir / "no-such-tor").string(), 20, "cannot start"},
      {"exits at once", "exit", FAKE_TOR, 20, "exited before its control port came up"},
      {"never opens its control port", "mute", FAKE_TOR, 0.5, "did not open its control port in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("FAKE_TOR_MODE", c.mode, 1);
    asio::io_context io;
    runtime::RealClock clock(io.get_executor());
    auto o = options();
    o.executable = c.executable;
    o.start_timeout = c.timeout;
    auto task = [&]() -> asio::awaitable<void> {
      co_await tor::LaunchedTor::launch(io.get_executor(), clock, o);
    };
    std::string failure = failure_text(test_support::run_task(io, task()));
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
  }
}

}  // namespace

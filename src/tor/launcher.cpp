/*
 * Starts a tor child process with a private data directory, a Unix control socket and a loopback
 * SOCKS port picked just before the start. launch() polls until the socket appears and accepts a
 * connection, then authenticates and sends TAKEOWNERSHIP, so that Tor exits when this control
 * connection closes. The returned LaunchedTor owns both the control client and the child's pid.
 * stop() closes the control connection and sends SIGTERM, and falls back to SIGKILL once
 * stop_timeout has passed. The destructor calls kill_now(), and pid_ set to -1 marks a child that
 * is already reaped.
 */
#include "tor/launcher.hpp"

#include "netio/stream.hpp"
#include "runtime/clock.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// Passed to posix_spawn so that the child inherits this process's environment.
extern char** environ;

namespace tor {

namespace asio = boost::asio;

namespace {

// Seconds between checks, both while Tor starts and while it stops.
constexpr double poll_interval = 0.1;

// True when the child has exited (and is reaped).
bool reaped(pid_t pid) {
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs. ECHILD counts as gone, since the pid can
  // no longer be waited for.
  pid_t result = ::waitpid(pid, &status, WNOHANG);
  return result == pid || (result < 0 && errno == ECHILD);
}

}  // namespace

std::uint16_t allocate_local_port() {
  asio::io_context io;
  // Port 0 lets the system pick a free loopback port. The acceptor closes on return, so Tor can
  // bind the port afterwards.
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

LaunchedTor::~LaunchedTor() { kill_now(); }

void LaunchedTor::kill_now() {
  if (pid_ <= 0) return;
  if (!reaped(pid_)) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

asio::awaitable<void> LaunchedTor::stop() {
  // After TAKEOWNERSHIP, closing the control connection is itself a signal for Tor to exit.
  if (control_) control_->close();
  if (pid_ <= 0) co_return;
  ::kill(pid_, SIGTERM);
  const double deadline = clock_->monotonic() + stop_timeout_;
  while (!reaped(pid_)) {
    if (clock_->monotonic() >= deadline) {
      // Past the deadline the child is killed and reaped at once.
      kill_now();
      co_return;
    }
    co_await clock_->sleep(poll_interval);
  }
  pid_ = -1;
}

asio::awaitable<std::unique_ptr<LaunchedTor>> LaunchedTor::launch(asio::any_io_executor executor,
                                                                  runtime::Clock& clock,
                                                                  LaunchOptions options) {
  std::filesystem::create_directories(options.state_dir);
  // The mode is replaced with owner-only access, whatever mode the directory had before.
  std::filesystem::permissions(options.state_dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  // A stale socket is removed so that the exists() check below sees only the new Tor's socket.
  std::filesystem::remove(options.control_socket);
  std::uint16_t socks_port = allocate_local_port();
  std::unique_ptr<LaunchedTor> tor(new LaunchedTor());
  tor->clock_ = &clock;
  tor->stop_timeout_ = options.stop_timeout;
  tor->control_endpoint_ = "unix:" + options.control_socket.string();
  tor->socks_endpoint_ = "tcp:127.0.0.1:" + std::to_string(socks_port);

  std::vector<std::string> args = {
      options.executable,
      "--DataDirectory", options.state_dir.string(),
      "--ControlPort", tor->control_endpoint_,
      "--SocksPort", "127.0.0.1:" + std::to_string(socks_port),
      "--CookieAuthentication", "1",
      "--__OwningControllerProcess", std::to_string(::getpid()),
      "--Log", "notice stdout",
  };
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin and stdout go to /dev/null; stderr is inherited.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp searches PATH for a bare name; a name containing '/' is taken as a path.
  int rc = options.executable.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, options.executable.c_str(), &actions, nullptr, argv.data(), environ)
               : ::posix_spawn(&pid, options.executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns the error number itself instead of setting errno.
    throw std::runtime_error("cannot start " + options.executable + ": " + std::strerror(rc));
  }
  // pid_ is set before the wait, so if anything after this throws, the destructor still kills and
  // reaps Tor.
  tor->pid_ = pid;

  const double deadline = clock.monotonic() + options.start_timeout;
  std::string last_failure = "no control socket yet";
  for (;;) {
    // An exited child ends the wait at once instead of running out the whole start_timeout.
    if (reaped(pid)) {
      tor->pid_ = -1;
      throw std::runtime_error(options.executable + " exited before its control port came up");
    }
    if (clock.monotonic() >= deadline) {
      throw std::runtime_error(options.executable + " did not open its control port in time (" +
                               last_failure + ")");
    }
    if (std::filesystem::exists(options.control_socket)) {
      try {
        tor->control_ = co_await ControlClient::connect(executor, clock, tor->control_endpoint_,
                                                        options.control);
        break;
      } catch (const std::exception& e) {
        // Connection failures are retried until the deadline; the last one goes into the timeout
        // message.
        last_failure = e.what();
      }
    }
    co_await clock.sleep(poll_interval);
  }
  co_await tor->control_->authenticate();
  // From here on Tor exits when this control connection closes.
  auto reply = co_await tor->control_->command("TAKEOWNERSHIP", options.control.reply_timeout);
  if (!reply.ok()) throw ControlError("Tor refused TAKEOWNERSHIP: " + reply.summary());
  co_return tor;
}

}  // namespace tor

#pragma once
// A private Tor process owned by the node: started on first need, with its state in a
// directory of the node, its control port on a unix socket there, and a SOCKS port on a
// freshly allocated 127.0.0.1 port. The launcher takes ownership over the control
// connection, so Tor exits when the node does, even after a crash; stop() ends it at once.

#include "tor/control_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tor {

struct LaunchOptions {
  std::string executable = "tor";              // looked up in PATH when it has no '/'
  std::filesystem::path state_dir;             // created with mode 0700
  std::filesystem::path control_socket;        // the unix socket Tor makes
  double start_timeout = 120;                  // until the control port answers
  double stop_timeout = 10;                    // after SIGTERM, before SIGKILL
  ControlOptions control;
};

class LaunchedTor {
 public:
  ~LaunchedTor();  // stops Tor (without waiting on the loop)
  LaunchedTor(const LaunchedTor&) = delete;
  LaunchedTor& operator=(const LaunchedTor&) = delete;

  const std::string& control_endpoint() const { return control_endpoint_; }
  const std::string& socks_endpoint() const { return socks_endpoint_; }
  ControlClient& control() { return *control_; }
  pid_t pid() const { return pid_; }

  // Ends the process: SIGTERM, then SIGKILL after stop_timeout; reaps it.
  boost::asio::awaitable<void> stop();

  // Starts Tor and returns once its control port has authenticated us. Throws
  // std::runtime_error naming the executable when it cannot start, exits early, or its
  // control port does not come up within start_timeout.
  static boost::asio::awaitable<std::unique_ptr<LaunchedTor>> launch(
      boost::asio::any_io_executor executor, runtime::Clock& clock, LaunchOptions options);

 private:
  LaunchedTor() = default;
  void kill_now();

  runtime::Clock* clock_ = nullptr;
  pid_t pid_ = -1;
  double stop_timeout_ = 10;
  std::string control_endpoint_;
  std::string socks_endpoint_;
  std::unique_ptr<ControlClient> control_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t allocate_local_port();

}  // namespace tor

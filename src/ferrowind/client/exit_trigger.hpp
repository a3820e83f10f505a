#pragma once
// The exit trigger: a node started with a file `exit_trigger` in its directory lives only
// while something keeps touching that file. Every EXIT_TRIGGER_CHECK_INTERVAL seconds the
// file is looked at; once it is gone, or its modification time is more than
// EXIT_TRIGGER_MAX_AGE seconds in the past, the node logs why and `shut_down` is called
// (the client's default asks the process to stop as SIGTERM does).

#include "runtime/clock.hpp"
#include "runtime/service.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace ferrowind::client {

inline constexpr double EXIT_TRIGGER_CHECK_INTERVAL = 1.0;
inline constexpr double EXIT_TRIGGER_MAX_AGE = 120.0;

class ExitTrigger final : public runtime::Service {
 public:
  // Logs the file's age now.
  ExitTrigger(std::filesystem::path file, runtime::Clock& clock, std::function<void()> shut_down);
  ~ExitTrigger() override;

  // One look at the file; answers whether the node was told to shut down.
  bool check();

 protected:
  boost::asio::awaitable<void> on_start() override;
  boost::asio::awaitable<void> on_stop() override;

 private:
  // Seconds since the file's last modification; none when it is gone.
  std::optional<double> age() const;
  void schedule();

  std::filesystem::path file_;
  runtime::Clock& clock_;
  std::function<void()> shut_down_;
  std::unique_ptr<runtime::DelayedCall> next_;
  bool fired_ = false;
};

}  // namespace ferrowind::client

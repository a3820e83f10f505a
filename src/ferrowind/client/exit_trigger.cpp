/*
 * Polls the age of the trigger file against the clock. Construction logs the age once if the file
 * exists. on_start arms a delayed check that re-arms itself after each passing check. A failed
 * check logs the reason, drops the pending call and runs shut_down once. on_stop drops any pending
 * call.
 */
#include "ferrowind/client/exit_trigger.hpp"

#include "runtime/log.hpp"

#include <sys/stat.h>

#include <cstdio>

namespace ferrowind::client {

namespace asio = boost::asio;

namespace {
void log(const std::string& message) { runtime::log_msg(message, runtime::Level::OPERATIONAL, "varno.node"); }
}  // namespace

ExitTrigger::ExitTrigger(std::filesystem::path file, runtime::Clock& clock, std::function<void()> shut_down)
    : Service("exit_trigger"), file_(std::move(file)), clock_(clock), shut_down_(std::move(shut_down)) {
  if (const std::optional<double> seconds = age()) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", *seconds);
    log(std::string("exit_trigger file found, ") + text + " seconds old: the node runs while it is touched");
  }
}

ExitTrigger::~ExitTrigger() = default;

std::optional<double> ExitTrigger::age() const {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return std::nullopt;
  // Modification time as fractional seconds. For example, a touch at 1000.25 with the clock at
  // 1003.0 gives an age of 2.75.
  const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  return clock_.now() - mtime;
}

bool ExitTrigger::check() {
  // Once fired, later calls return at once, so shut_down_ runs at most once.
  if (fired_) return true;
  const std::optional<double> seconds = age();
  // An age of exactly 120 s still passes. A missing file (no age) falls through to shutting down.
  if (seconds && *seconds <= EXIT_TRIGGER_MAX_AGE) return false;
  log(seconds ? "exit_trigger file too old, shutting down" : "exit_trigger file missing, shutting down");
  fired_ = true;
  next_.reset();
  if (shut_down_) shut_down_();
  return true;
}

void ExitTrigger::schedule() {
  next_ = clock_.call_later(EXIT_TRIGGER_CHECK_INTERVAL, [this] {
    // The next check is armed only after this one passes, so at most one delayed call is pending.
    if (!check()) schedule();
  });
}

asio::awaitable<void> ExitTrigger::on_start() {
  schedule();
  co_return;
}

asio::awaitable<void> ExitTrigger::on_stop() {
  next_.reset();
  co_return;
}

}  // namespace ferrowind::client

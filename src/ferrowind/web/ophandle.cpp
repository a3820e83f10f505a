/*
 * Keeps named handles to long-running operations so a client can poll, cancel or release them
 * later. add_monitor stores each operation's monitor and renderer in handles_ under the request's
 * ophandle. render answers a poll by looking the name up, possibly rearming or dropping the entry,
 * then handing the monitor to the renderer. Expiry goes through set_timer, which arms a clock
 * callback that calls release. Every callback captures a weak pointer to alive_, which the
 * destructor clears, so a callback that fires after the table is gone does nothing.
 */
#include "ferrowind/web/ophandle.hpp"

#include "ferrowind/web/common.hpp"
#include "ferrowind/web/failures.hpp"

#include <algorithm>
#include <cmath>

namespace ferrowind::web {
namespace {

// Accepts only a string that strtod consumes entirely and that is finite and not negative: "3600"
// gives 3600, while "", "10s", "inf" and "-1" throw WebError.
double parse_retain_for(const std::string& value) {
  char* end = nullptr;
  const double seconds = std::strtod(value.c_str(), &end);
  if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(seconds) || seconds < 0) {
    throw WebError("invalid retain-for= argument: " + quote_value(value));
  }
  return seconds;
}

}  // namespace

OphandleTable::OphandleTable(runtime::Clock& clock)
    : runtime::Service("operations"), clock_(clock), alive_(std::make_shared<bool>(true)) {}

// Clearing the shared flag turns any clock or finish callback still pending into a no-op.
OphandleTable::~OphandleTable() { *alive_ = false; }

void OphandleTable::add_monitor(const Request& req, std::shared_ptr<IOperationMonitor> monitor,
                                std::shared_ptr<IOperationRenderer> renderer) {
  const auto handle = get_arg(req, "ophandle");
  if (!handle || handle->empty()) {
    throw NeedOperationHandleError("to use this operation, you must provide an ophandle= argument");
  }
  // A name already in the table is refused rather than replacing the live entry.
  if (handles_.count(*handle)) throw WebError("ophandle " + html_escape(quote_value(*handle)) + " is in use");
  Entry entry;
  entry.monitor = monitor;
  entry.renderer = std::move(renderer);
  entry.added = clock_.now();
  handles_.emplace(*handle, std::move(entry));
  // The entry must already be stored here, because set_timer looks it up and silently returns when
  // it is missing.
  if (const auto retain = get_arg(req, "retain-for")) set_timer(*handle, parse_retain_for(*retain));
  std::weak_ptr<bool> alive = alive_;
  const std::string name = *handle;
  // Registered last: when_finished may run the callback at once for a finished operation, and
  // finished then needs the entry in the table and sees any retain-for timer already set.
  monitor->when_finished([this, alive, name] {
    if (auto a = alive.lock(); a && *a) finished(name);
  });
}

std::string OphandleTable::redirect_to(const Request& req) const {
  std::string url = get_root(req);
  // An empty root gives "operations/<handle>"; a root "/a" gives "/a/operations/<handle>".
  url += url.empty() ? "operations/" : "/operations/";
  url += percent_encode(get_arg(req, "ophandle").value_or(""));
  if (const auto output = get_arg(req, "output")) url += "?output=" + percent_encode(*output);
  return url;
}

void OphandleTable::set_timer(const std::string& handle, double lifetime) {
  auto found = handles_.find(handle);
  if (found == handles_.end()) return;
  std::weak_ptr<bool> alive = alive_;
  found->second.timer = clock_.call_later(lifetime, [this, alive, handle] {
    if (auto a = alive.lock(); a && *a) release(handle);
  });
}

void OphandleTable::finished(const std::string& handle) {
  auto found = handles_.find(handle);
  // A timer set by retain-for, or by an earlier call, is left alone.
  if (found == handles_.end() || found->second.timer) return;
  // Keeps the handle at least as long as the operation ran: added at 0 and finished after 432000
  // s, the lifetime is 432000 s, above the minimum.
  set_timer(handle, std::max(UNCOLLECTED_HANDLE_LIFETIME, clock_.now() - found->second.added));
}

void OphandleTable::release(const std::string& handle) { handles_.erase(handle); }

boost::asio::awaitable<Response> OphandleTable::render(Request& req, std::span<const std::string> rest) {
  const std::string handle = rest.empty() ? "" : rest.front();
  auto found = handles_.find(handle);
  if (found == handles_.end()) {
    throw WebError("unknown/expired handle " + html_escape(quote_value(handle)), 404);
  }
  // The entry may go while the renderer runs; keep what it needs.
  auto monitor = found->second.monitor;
  auto renderer = found->second.renderer;
  // Cancelling drops the handle at once, whatever retain-for says.
  if (req.method == "POST" && get_t(req) == "cancel") {
    monitor->cancel();
    release(handle);
    co_return text_plain("operation cancelled\n");
  }
  const auto retain = get_arg(req, "retain-for");
  // retain-for rearms the timer even while the operation is still running.
  if (retain) set_timer(handle, parse_retain_for(*retain));
  if (monitor->is_finished()) {
    if (get_boolean_arg(req, "release-after-complete", false)) {
      release(handle);
    } else if (!retain) {
      set_timer(handle, COLLECTED_HANDLE_LIFETIME);
    }
    // A failed operation is answered by rethrowing its failure into the caller's error handling
    // instead of rendering.
    if (const auto failure = monitor->failure()) std::rethrow_exception(failure);
  }
  co_return co_await renderer->render(req, *monitor);
}

boost::asio::awaitable<void> OphandleTable::on_stop() {
  // Only the timers are dropped; the entries stay in the table.
  for (auto& [name, entry] : handles_) entry.timer.reset();
  co_return;
}

}  // namespace ferrowind::web

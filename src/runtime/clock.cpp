/*
 * Provides a wall-clock and a manual clock behind one `DelayedCall` handle, plus a coroutine
 * `sleep` built on `call_later`. `RealCall` keeps its timer and callback in shared `State`, so the
 * timer's handler can outlive the handle; an `active` flag lets the callback run at most once and
 * never after `cancel`. `ManualClock` keeps pending calls in a map ordered by due time and then
 * scheduling sequence, and runs them from `set`. Each `Call` points at its clock and the map
 * points back at the `Call`; the clock clears that back-pointer before running a call and on its
 * own destruction, so a handle never touches a clock that is gone.
 */
#include "runtime/clock.hpp"

#include "ferrowind/util/assert.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace runtime {

namespace asio = boost::asio;

asio::awaitable<void> Clock::sleep(double delay) {
  auto executor = co_await asio::this_coro::executor;
  // The timer expires at `time_point::max()`, so it only completes when cancelled: by the
  // callback, or by cancellation of this coroutine.
  asio::steady_timer signal(executor, asio::steady_timer::time_point::max());
  bool fired = false;
  // The lambda captures locals by reference. `call` is destroyed when `sleep` returns, which
  // cancels a call that has not fired, so the lambda never runs after these locals are gone.
  auto call = call_later(delay, [&] {
    fired = true;
    signal.cancel();
  });
  // Loops because the wait may end without `fired` being set. Only the callback or a cancellation
  // of this coroutine ends the sleep.
  while (!fired) {
    boost::system::error_code ignored;
    co_await signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // A cancellation of this coroutine (not of the signal) ends the wait early.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
  }
}

namespace {

class RealCall final : public DelayedCall {
 public:
  RealCall(asio::any_io_executor executor, double delay, std::function<void()> fn)
      : state_(std::make_shared<State>(executor, std::move(fn))) {
    // Negative delays clamp to zero, and fractional seconds become nanoseconds: 1.5 becomes
    // 1,500,000,000 ns.
    auto duration = std::chrono::duration<double>(std::max(delay, 0.0));
    state_->timer.expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(duration));
    // The handler holds its own `shared_ptr` to `State`, so the timer and flag stay alive even
    // after `RealCall` is destroyed. `cancel` clears `active`, so a handler that still runs
    // returns early.
    state_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || !state->active) return;
      state->active = false;
      // `active` is cleared and `fn` is moved out before the call, so `active()` reads false
      // inside `fn` and `State` no longer holds it.
      auto fn = std::move(state->fn);
      fn();
    });
  }
  ~RealCall() override { cancel(); }
  void cancel() override {
    if (!state_->active) return;
    state_->active = false;
    state_->fn = nullptr;
    state_->timer.cancel();
  }
  bool active() const override { return state_->active; }

 private:
  struct State {
    State(asio::any_io_executor executor, std::function<void()> f)
        : timer(executor), fn(std::move(f)) {}
    asio::steady_timer timer;
    std::function<void()> fn;
    bool active = true;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

RealClock::RealClock(asio::any_io_executor executor) : executor_(std::move(executor)) {}

double RealClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double RealClock::monotonic() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::unique_ptr<DelayedCall> RealClock::call_later(double delay, std::function<void()> fn) {
  return std::make_unique<RealCall>(executor_, delay, std::move(fn));
}

class ManualClock::Call final : public DelayedCall {
 public:
  Call(ManualClock* clock, Key key) : clock_(clock), key_(key) {}
  ~Call() override { cancel(); }
  void cancel() override {
    if (clock_ == nullptr) return;
    clock_->calls_.erase(key_);
    clock_ = nullptr;
  }
  bool active() const override { return clock_ != nullptr; }

 private:
  friend class ManualClock;
  ManualClock* clock_;
  Key key_;
};

ManualClock::~ManualClock() {
  // Detaches every outstanding handle, so its later `cancel` or destruction does not erase from
  // this clock's destroyed map.
  for (auto& [key, entry] : calls_) entry.first->clock_ = nullptr;
}

std::unique_ptr<DelayedCall> ManualClock::call_later(double delay, std::function<void()> fn) {
  // The sequence number breaks ties. Two calls made at time 0 with delay 1 get keys (1.0, 0) and
  // (1.0, 1) and run in that order.
  Key key{now_ + std::max(delay, 0.0), sequence_++};
  auto call = std::make_unique<Call>(this, key);
  calls_.emplace(key, std::make_pair(call.get(), std::move(fn)));
  return call;
}

void ManualClock::advance(double seconds) {
  FERROWIND_ASSERT(seconds >= 0);
  set(now_ + seconds);
}

void ManualClock::set(double target) {
  FERROWIND_ASSERT(target >= now_);
  // Calls scheduled while running callbacks are honoured if they fall due before `target`.
  while (!calls_.empty() && calls_.begin()->first.first <= target) {
    // The node is removed before its callback runs. The call's own handle then sees a null clock
    // and does nothing on `cancel`, and callbacks can schedule or cancel other calls without
    // disturbing this loop.
    auto node = calls_.extract(calls_.begin());
    // During each callback, `now()` reads that call's due time rather than `target`.
    now_ = std::max(now_, node.key().first);
    node.mapped().first->clock_ = nullptr;
    node.mapped().second();
  }
  now_ = target;
}

}  // namespace runtime

#pragma once
// The injectable clock. Everything that depends on time (leases, crawlers, time-outs,
// retries) takes a Clock&, so that tests advance a ManualClock instead of sleeping.
//
// Times are seconds since the Unix epoch as double, the unit that lease records, crawler
// state and status pages use.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace runtime {

// A pending call made by Clock::call_later. Destroying the handle cancels the call.
class DelayedCall {
 public:
  virtual ~DelayedCall() = default;
  virtual void cancel() = 0;
  virtual bool active() const = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Current time in seconds since the epoch.
  virtual double now() const = 0;

  // Seconds on a clock that never jumps (its origin is arbitrary): what time-outs and
  // intervals are measured with, so that a change of the wall clock neither fires nor
  // postpones them. Clocks that only move forward may keep the default, now().
  virtual double monotonic() const { return now(); }

  // Runs `fn` on the event loop once `delay` seconds have passed (a negative delay counts as
  // zero). The call is cancelled when the handle is cancelled or destroyed.
  virtual std::unique_ptr<DelayedCall> call_later(double delay, std::function<void()> fn) = 0;

  // Completes after `delay` seconds. Must be awaited on the executor `executor`; the clock's
  // callback wakes the coroutine through a timer on that executor. Cancelling the awaiting
  // coroutine (or destroying it) cancels the pending call.
  boost::asio::awaitable<void> sleep(double delay);
};

// Wall-clock time, with timers on the given executor.
class RealClock final : public Clock {
 public:
  explicit RealClock(boost::asio::any_io_executor executor);
  double now() const override;
  double monotonic() const override;
  std::unique_ptr<DelayedCall> call_later(double delay, std::function<void()> fn) override;

 private:
  boost::asio::any_io_executor executor_;
};

// Time that moves only when a test says so. advance() runs every call that falls due,
// in order of due time (ties in order of scheduling), synchronously inside advance().
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 0.0) : now_(start) {}
  ~ManualClock() override;

  double now() const override { return now_; }
  std::unique_ptr<DelayedCall> call_later(double delay, std::function<void()> fn) override;

  void advance(double seconds);
  // Sets the time; must not move backwards.
  void set(double seconds);
  // Number of calls still waiting.
  std::size_t pending() const { return calls_.size(); }

 private:
  class Call;
  friend class Call;
  using Key = std::pair<double, unsigned long long>;
  double now_;
  unsigned long long sequence_ = 0;
  std::map<Key, std::pair<Call*, std::function<void()>>> calls_;
};

}  // namespace runtime

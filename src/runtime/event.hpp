#pragma once
// A wake-up signal for coroutines waiting on one event loop.
//
// Any number of coroutines may wait on one Event at once; `notify_all` wakes every coroutine
// waiting at that moment. An Event carries no state of its own: a waiter re-checks the
// condition it cares about after waking (see `wait_until`). A waiting coroutine holds no
// ready handler, so the loop is idle while callers wait.
//
// Each waiter has its own timer, so waiters never cancel one another (the fault of using one
// shared timer as a condition variable: every new waiter's `expires_at` cancelled the others,
// which re-armed and cancelled back, spinning the loop).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>

namespace runtime {

class Event {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Event(boost::asio::any_io_executor executor);
  ~Event();  // wakes every waiter, as notify_all does
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Suspends until the next notify_all (or until the Event is destroyed).
  boost::asio::awaitable<void> wait();

  // As wait, but gives up at `deadline`: true when woken, false when the deadline passed.
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline);

  // Waits until `ready()` holds, re-checking after every wake-up. `ready` is called on the
  // loop only, first before any wait.
  template <class Ready>
  boost::asio::awaitable<void> wait_for_condition(Ready ready) {
    while (!ready()) co_await wait();
  }

  void notify_all();

  std::size_t waiters() const;

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor, Clock::time_point deadline)
        : timer(executor, deadline) {}
    boost::asio::steady_timer timer;
    bool notified = false;
  };
  struct State {
    boost::asio::any_io_executor executor;
    std::list<std::shared_ptr<Waiter>> waiters;
  };
  static boost::asio::awaitable<bool> wait_on(std::shared_ptr<State> state,
                                              Clock::time_point deadline);

  std::shared_ptr<State> state_;
};

}  // namespace runtime

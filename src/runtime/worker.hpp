#pragma once
// Blocking work off the event loop.
//
// run_on_worker runs a blocking function on a separate thread while the event loop keeps
// running, and resumes the awaiting coroutine on its own executor with the result (or the
// failure). The function must not touch event-loop objects: it sees only what it captured.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace runtime {

// A small pool of threads for blocking or CPU-heavy work; the loop posts work to it and
// awaits the result. Work given to it takes owned inputs and returns owned outputs.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads = 1) : pool_(threads) {}
  ~WorkerPool() { pool_.join(); }

  // Not a coroutine itself: GCC 12 releases owned captures of a lambda made inside a
  // coroutine from the coroutine's parameters twice, so `fn` goes straight into `call`.
  template <class F, class R = std::invoke_result_t<F>>
  boost::asio::awaitable<R> run(F fn) {
    return boost::asio::co_spawn(pool_, call<F, R>(std::move(fn)), boost::asio::use_awaitable);
  }

 private:
  template <class F, class R>
  static boost::asio::awaitable<R> call(F fn) {
    co_return fn();
  }

  boost::asio::thread_pool pool_;
};

}  // namespace runtime

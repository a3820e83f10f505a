#pragma once
// Blocking work off the event loop.
//
// run_on_worker runs a blocking function on a separate thread while the event loop keeps
// running, and resumes the awaiting coroutine on its own executor with the result (or the
// failure). The function must not touch event-loop objects: it sees only what it captured.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace runtime {

// A small pool of threads for blocking or CPU-heavy work; the loop posts work to it and
// awaits the result. Work given to it takes owned inputs and returns owned outputs.
//
// Each result goes back to the awaiting coroutine's executor as soon as its function
// returns, also while more work waits in the pool (a job's completion never queues behind
// the jobs given after it).
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads = 1) : pool_(threads) {}
  ~WorkerPool() { pool_.join(); }

  // Not a coroutine itself: GCC 12 releases owned captures of a lambda made inside a
  // coroutine from the coroutine's parameters twice, so `fn` goes straight to the pool.
  template <class F, class R = std::invoke_result_t<F>>
  boost::asio::awaitable<R> run(F fn) {
    return unwrap<R>(boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(Outcome<R>)>(Initiation<R>{pool_},
                                                                   boost::asio::use_awaitable,
                                                                   std::move(fn)));
  }

 private:
  // A function's result or failure, as it crosses back to the loop.
  template <class R>
  struct Outcome {
    std::exception_ptr failure;
    std::optional<R> value;
  };
  template <class R>
    requires std::is_void_v<R>
  struct Outcome<R> {
    std::exception_ptr failure;
  };

  template <class R>
  struct Initiation {
    boost::asio::thread_pool& pool;
    template <class Handler, class F>
    void operator()(Handler handler, F fn) const {
      auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
      boost::asio::post(pool, [handler = std::move(handler), fn = std::move(fn),
                               work = std::move(work)]() mutable {
        Outcome<R> outcome;
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
          } else {
            outcome.value.emplace(fn());
          }
        } catch (...) {
          outcome.failure = std::current_exception();
        }
        // The function (and what it owns) is released here, on the worker, as before.
        { F done = std::move(fn); }
        auto executor = work.get_executor();
        boost::asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
          std::move(handler)(std::move(outcome));
        });
        work.reset();
      });
    }
  };

  template <class R>
  static boost::asio::awaitable<R> unwrap(boost::asio::awaitable<Outcome<R>> pending) {
    Outcome<R> outcome = co_await std::move(pending);
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
  }

  boost::asio::thread_pool pool_;
};

}  // namespace runtime

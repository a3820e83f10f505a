/*
 * Keeps at most window steps in flight on the caller's executor. Each step's completion handler
 * updates shared counters and cancels a timer that never expires on its own, so the loop wakes,
 * refills the window and ends once done reaches count; with count 0 it returns at once.
 */
#include "pipelined.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace bench {

namespace asio = boost::asio;

asio::awaitable<void> pipelined(std::size_t count, std::size_t window,
                                std::function<asio::awaitable<void>(std::size_t)> step) {
  std::size_t next = 0, done = 0, in_flight = 0;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor);
  std::exception_ptr failure;
  while (done < count) {
    while (in_flight < window && next < count) {
      ++in_flight;
      // The handler captures locals by reference, which stays valid because the loop exits only
      // after every spawned step has reported. Only the first failure is kept, and later steps are
      // still spawned.
      asio::co_spawn(executor, step(next++), [&](std::exception_ptr e) {
        if (e && !failure) failure = e;
        --in_flight;
        ++done;
        wake.cancel();
      });
    }
    wake.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace bench

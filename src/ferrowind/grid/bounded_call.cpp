/*
 * Runs a remote call in its own detached coroutine and makes the caller wait for it only until a
 * wall-clock deadline. The spawned run_call and the waiting call_within share one CallState
 * through a shared_ptr. run_call stores the result or the caught exception, sets finished and
 * wakes the event. call_within waits on the event until finished is set or the deadline passes. On
 * timeout the caller gets CallTimedOut, and run_call keeps going; it later writes into a state
 * that only it still holds.
 */
#include "ferrowind/grid/bounded_call.hpp"

#include "runtime/event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <memory>

namespace ferrowind::grid {

namespace asio = boost::asio;

namespace {

// The result or failure is stored before finished is set, so a waiter that sees finished can read
// either one.
struct CallState {
  explicit CallState(asio::any_io_executor executor) : done(std::move(executor)) {}
  runtime::Event done;
  bool finished = false;
  remote::Value result;
  std::exception_ptr failure;
};

// Owns its arguments and the shared state: it may outlive the caller that gave up on it.
asio::awaitable<void> run_call(std::shared_ptr<CallState> state, remote::RemoteReference reference,
                               std::string method, std::vector<remote::Value> args) {
  try {
    state->result = co_await reference.call(std::move(method), std::move(args));
  } catch (...) {
    state->failure = std::current_exception();
  }
  state->finished = true;
  state->done.notify_all();
}

}  // namespace

asio::awaitable<remote::Value> call_within(remote::RemoteReference reference, std::string method,
                                           std::vector<remote::Value> args, double seconds) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<CallState>(executor);
  // Kept because method is moved into run_call but is still needed for the timeout message.
  std::string name = method;
  asio::co_spawn(executor, run_call(state, std::move(reference), std::move(method), std::move(args)),
                 asio::detached);
  // The double is converted to the event clock's duration, so 0.5 becomes half a second and is not
  // rounded to zero.
  auto deadline = runtime::Event::Clock::now() +
                  std::chrono::duration_cast<runtime::Event::Clock::duration>(
                      std::chrono::duration<double>(seconds));
  while (!state->finished) {
    // A wait that returns false means the deadline passed, but the second finished check lets a
    // call that completed just at the deadline still deliver its answer.
    if (!co_await state->done.wait_until(deadline) && !state->finished) {
      // The cast truncates, so a bound of 0.5 reads "within 0 seconds".
      throw CallTimedOut("remote call " + name + " got no answer within " +
                         std::to_string(static_cast<long long>(seconds)) + " seconds");
    }
  }
  if (state->failure) std::rethrow_exception(state->failure);
  co_return std::move(state->result);
}

}  // namespace ferrowind::grid

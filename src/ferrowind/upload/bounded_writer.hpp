#pragma once
// Waits with a bound, on the injectable clock.
//
// A remote call ends when the server answers or the connection is lost; a server that keeps
// its connection open and stops answering (a frozen process) would keep an upload waiting
// for ever. `within` gives the caller the answer, the failure, or grid::CallTimedOut once
// `seconds` have passed on `clock`. The call itself is not withdrawn: it runs on, and when
// its answer comes late `late` (if given) receives it, so that whatever the answer holds
// (buckets granted on a server, say) can be given back.

#include "ferrowind/grid/bounded_call.hpp"
#include "ferrowind/immutable/bucket_interfaces.hpp"
#include "runtime/clock.hpp"
#include "runtime/event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace ferrowind::upload {

namespace detail {

template <class T>
struct Bounded {
  explicit Bounded(boost::asio::any_io_executor executor) : changed(std::move(executor)) {}
  runtime::Event changed;
  bool finished = false;
  bool expired = false;
  bool gave_up = false;
  std::optional<T> value;
  std::exception_ptr failure;
};

template <class T>
using LateAnswer = boost::asio::awaitable<void> (*)(T);

template <class T>
boost::asio::awaitable<void> run_bounded(std::shared_ptr<Bounded<T>> state,
                                         boost::asio::awaitable<T> operation, LateAnswer<T> late) {
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await std::move(operation));
  } catch (...) {
    failure = std::current_exception();
  }
  if (state->gave_up) {
    if (value && late) {
      try {
        co_await late(std::move(*value));
      } catch (...) {
      }
    }
    co_return;
  }
  state->value = std::move(value);
  state->failure = failure;
  state->finished = true;
  state->changed.notify_all();
}

// Not a coroutine: the timer's lambda owns a shared_ptr (see the coroutine pitfalls).
template <class T>
std::unique_ptr<runtime::DelayedCall> arm_deadline(runtime::Clock& clock, double seconds,
                                                   std::shared_ptr<Bounded<T>> state) {
  return clock.call_later(seconds, [state] {
    state->expired = true;
    state->changed.notify_all();
  });
}

std::string timed_out_text(const std::string& what, double seconds);

}  // namespace detail

template <class T>
boost::asio::awaitable<T> within(runtime::Clock& clock, double seconds, std::string what,
                                 boost::asio::awaitable<T> operation,
                                 detail::LateAnswer<T> late = nullptr) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<detail::Bounded<T>>(executor);
  boost::asio::co_spawn(executor, detail::run_bounded<T>(state, std::move(operation), late),
                        boost::asio::detached);
  auto deadline = detail::arm_deadline<T>(clock, seconds, state);
  while (!state->finished && !state->expired) co_await state->changed.wait();
  deadline.reset();
  if (!state->finished) {
    state->gave_up = true;
    throw grid::CallTimedOut(detail::timed_out_text(what, seconds));
  }
  if (state->failure) std::rethrow_exception(state->failure);
  co_return std::move(*state->value);
}

// A bucket writer whose every call (write, close, abort) counts as failed with
// grid::CallTimedOut when it has not been answered `seconds` after it was made. With
// pipelined writes the bound covers the time a write waits behind the earlier ones, so it
// must be far above the time a healthy server takes for a pipeline's worth of bytes.
class BoundedBucketWriter final : public immutable::IBucketWriter {
 public:
  BoundedBucketWriter(std::shared_ptr<immutable::IBucketWriter> writer, runtime::Clock& clock,
                      double seconds)
      : writer_(std::move(writer)), clock_(clock), seconds_(seconds) {}
  boost::asio::awaitable<void> write(std::uint64_t offset, std::string data) override;
  boost::asio::awaitable<void> close() override;
  boost::asio::awaitable<void> abort() override;

 private:
  std::shared_ptr<immutable::IBucketWriter> writer_;
  runtime::Clock& clock_;
  double seconds_;
};

}  // namespace ferrowind::upload

#pragma once
// Runs remote operations side by side and waits for all of them, or until a deadline: the
// publisher's share writes and the retriever's block fetches. A task still unanswered at the
// deadline is reported as timed out; its late answer is dropped. Tasks must own what they
// touch (take shared pointers by value), since they may finish after the caller moved on.

#include "runtime/event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace ferrowind::mutable_ {

template <class T>
struct TaskOutcome {
  std::optional<T> value;      // when it succeeded
  std::exception_ptr error;    // when it failed
  bool timed_out = false;      // when it did not finish in time
};

namespace detail {

template <class T>
struct GatherState {
  GatherState(boost::asio::any_io_executor executor, std::size_t count)
      : outcomes(count), finished(count, false), remaining(count), event(std::move(executor)) {}
  std::vector<TaskOutcome<T>> outcomes;
  std::vector<bool> finished;
  std::size_t remaining;
  bool closed = false;
  runtime::Event event;
};

// An ordinary function, not a coroutine: the completion lambda is built here (see "Coroutine
// pitfalls" in docs/architecture.md).
template <class T>
void spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task,
                std::shared_ptr<GatherState<T>> state, std::size_t index) {
  boost::asio::co_spawn(executor, std::move(task),
                        [state, index](std::exception_ptr error, T value) {
                          if (state->closed) return;
                          if (error) {
                            state->outcomes[index].error = error;
                          } else {
                            state->outcomes[index].value = std::move(value);
                          }
                          state->finished[index] = true;
                          --state->remaining;
                          state->event.notify_all();
                        });
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::vector<TaskOutcome<T>>> run_all(
    boost::asio::any_io_executor executor, std::vector<boost::asio::awaitable<T>> tasks,
    std::chrono::steady_clock::duration timeout) {
  auto state = std::make_shared<detail::GatherState<T>>(executor, tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    detail::spawn_task(executor, std::move(tasks[i]), state, i);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (state->remaining > 0) {
    if (!co_await state->event.wait_until(deadline)) break;
  }
  state->closed = true;
  std::vector<TaskOutcome<T>> outcomes = std::move(state->outcomes);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!state->finished[i]) outcomes[i].timed_out = true;
  }
  co_return outcomes;
}

// One operation running in the background, waited for later (with a deadline). Used by one
// coroutine at a time; start() only while nothing runs.
template <class T>
class Pending {
 public:
  bool running() const { return state_ != nullptr; }

  void start(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
    state_ = std::make_shared<detail::GatherState<T>>(executor, 1);
    detail::spawn_task(executor, std::move(task), state_, 0);
  }

  // The outcome, or timed_out when it did not finish in time (its late answer is dropped).
  boost::asio::awaitable<TaskOutcome<T>> wait(std::chrono::steady_clock::duration timeout) {
    std::shared_ptr<detail::GatherState<T>> state = std::move(state_);
    state_.reset();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (state->remaining > 0) {
      if (!co_await state->event.wait_until(deadline)) break;
    }
    state->closed = true;
    TaskOutcome<T> outcome = std::move(state->outcomes[0]);
    if (!state->finished[0]) outcome.timed_out = true;
    co_return outcome;
  }

 private:
  std::shared_ptr<detail::GatherState<T>> state_;
};

}  // namespace ferrowind::mutable_

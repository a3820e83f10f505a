#pragma once
// The single-threaded event loop of a process and helpers to drive coroutines on it.
//
// Every process runs one boost::asio::io_context on one thread; all node work is a
// coroutine (boost::asio::awaitable<T>) spawned on it. A failure is an exception that
// propagates through co_await.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace runtime {

// Runs `task` on `io` until it completes and returns its value (or re-throws its failure).
// Other work on the loop runs meanwhile. Meant for tests, tools and the command-line entry;
// nothing running on the loop may call it.
template <class T>
T run_until_complete(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::logic_error("event loop ran out of work before the task completed");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_until_complete(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::logic_error("event loop ran out of work before the task completed");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace runtime

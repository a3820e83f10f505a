#pragma once
// A resource made on first need by one coroutine and shared by every caller (a launched
// Tor, an I2P session). Callers wait, each within its own bound, while it is being made:
// making it may take longer than one caller's patience, and goes on for the next caller.
// A failed making is reported to those waiting; the next caller tries again.

#include "runtime/event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace ferrowind::node {

class SetupTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T>
class SharedSetup {
 public:
  // `make` must not hold its owner alive (capture weakly): the setup belongs to it.
  using Maker = std::function<boost::asio::awaitable<std::shared_ptr<T>>()>;

  SharedSetup(boost::asio::any_io_executor executor, Maker make)
      : state_(std::make_shared<State>(std::move(executor), std::move(make))) {}

  // The resource, made now when there is none. Throws the making's failure, or
  // SetupTimeout naming `what` when it is not ready within `timeout` seconds.
  boost::asio::awaitable<std::shared_ptr<T>> get(double timeout, std::string what) {
    auto state = state_;
    if (state->value) co_return state->value;
    if (!state->making) {
      state->making = true;
      state->failure = nullptr;
      boost::asio::co_spawn(state->executor, make_into(state), boost::asio::detached);
    }
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeout));
    std::uint64_t round = state->round;
    while (state->making && state->round == round) {
      bool woken = co_await state->done.wait_until(deadline);
      if (!woken && state->making) {
        throw SetupTimeout(what + " is not ready yet");
      }
    }
    if (state->value) co_return state->value;
    if (state->failure) std::rethrow_exception(state->failure);
    throw std::runtime_error(what + " could not be set up");
  }

  std::shared_ptr<T> current() const { return state_->value; }
  // Forgets the resource (it stopped working); the next get() makes a new one.
  std::shared_ptr<T> reset() { return std::exchange(state_->value, nullptr); }

 private:
  struct State {
    State(boost::asio::any_io_executor executor_, Maker make_)
        : executor(executor_), make(std::move(make_)), done(executor_) {}
    boost::asio::any_io_executor executor;
    Maker make;
    runtime::Event done;
    bool making = false;
    std::uint64_t round = 0;
    std::shared_ptr<T> value;
    std::exception_ptr failure;
  };

  static boost::asio::awaitable<void> make_into(std::shared_ptr<State> state) {
    Maker make = state->make;
    try {
      state->value = co_await make();
    } catch (...) {
      state->failure = std::current_exception();
    }
    state->making = false;
    ++state->round;
    state->done.notify_all();
  }

  std::shared_ptr<State> state_;
};

}  // namespace ferrowind::node

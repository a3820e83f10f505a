#include "runtime/event.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

namespace asio = boost::asio;

Event::Event(asio::any_io_executor executor)
    : state_(std::make_shared<State>(State{std::move(executor), {}})) {}

Event::~Event() { notify_all(); }

asio::awaitable<void> Event::wait() { co_await wait_on(state_, Clock::time_point::max()); }

asio::awaitable<bool> Event::wait_until(Clock::time_point deadline) {
  return wait_on(state_, deadline);
}

// A static coroutine holding its own reference to the state: the Event may be destroyed
// while this waiter sleeps.
asio::awaitable<bool> Event::wait_on(std::shared_ptr<State> state, Clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>(state->executor, deadline);
  auto position = state->waiters.insert(state->waiters.end(), waiter);
  boost::system::error_code error;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  // notify_all unlists the waiters it wakes; a deadline that passed, or a cancellation from
  // outside, leaves this one listed.
  if (!waiter->notified) state->waiters.erase(position);
  co_return waiter->notified;
}

void Event::notify_all() {
  auto waiters = std::move(state_->waiters);
  state_->waiters.clear();
  for (auto& waiter : waiters) {
    waiter->notified = true;
    waiter->timer.cancel();
  }
}

std::size_t Event::waiters() const { return state_->waiters.size(); }

}  // namespace runtime

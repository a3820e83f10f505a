/*
 * A base service tracks a running flag around overridable start and stop hooks. MultiService owns
 * children in a vector, starts them after itself and stops them before itself, and rolls back a
 * partial start.
 */
#include "runtime/service.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace runtime {

namespace asio = boost::asio;

Service::Service(std::string name) : name_(std::move(name)) {}
Service::~Service() = default;

asio::awaitable<void> Service::on_start() { co_return; }
asio::awaitable<void> Service::on_stop() { co_return; }

asio::awaitable<void> Service::start() {
  if (running_) co_return;
  co_await on_start();
  // Set only after on_start returns, so a throwing hook leaves the service stopped and a later
  // start tries again.
  running_ = true;
}

asio::awaitable<void> Service::stop() {
  if (!running_) co_return;
  // Cleared before on_stop, so even a throwing hook leaves it stopped and a second stop does
  // nothing.
  running_ = false;
  co_await on_stop();
}

MultiService::MultiService(std::string name) : Service(std::move(name)) {}
MultiService::~MultiService() = default;

void MultiService::adopt(std::unique_ptr<Service> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
}

Service* MultiService::find_service(const std::string& name) const {
  for (const auto& child : children_) {
    if (child->name() == name) return child.get();
  }
  return nullptr;
}

Service& MultiService::get_service_named(const std::string& name) const {
  Service* found = find_service(name);
  if (found == nullptr) throw std::out_of_range("no service named '" + name + "'");
  return *found;
}

asio::awaitable<bool> MultiService::remove_service(const std::string& name) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [&](const auto& child) { return child->name() == name; });
  if (it == children_.end()) co_return false;
  std::unique_ptr<Service> child = std::move(*it);
  // Erased before it is stopped, so lookups no longer find it while it stops. The local unique_ptr
  // destroys it when the coroutine returns.
  children_.erase(it);
  co_await child->stop();
  co_return true;
}

asio::awaitable<void> MultiService::start() {
  if (running()) co_return;
  co_await Service::start();
  std::size_t started = 0;
  std::exception_ptr failure;
  try {
    // The size is read on each pass, so a child added while an earlier one is starting is started
    // too.
    for (; started < children_.size(); ++started) co_await children_[started]->start();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // started is the index of the child that threw, and that child is left out: with three
    // children and the second failing, only the first is stopped.
    while (started > 0) {
      --started;
      try {
        co_await children_[started]->stop();
      } catch (...) {
        // The start failure is the one worth reporting.
      }
    }
    co_await Service::stop();
    std::rethrow_exception(failure);
  }
}

asio::awaitable<void> MultiService::stop() {
  if (!running()) co_return;
  std::exception_ptr first_failure;
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    try {
      co_await (*it)->stop();
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  co_await Service::stop();
  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace runtime

/*
 * Holds weak references to running operations and, when the service stops, calls stop() on each
 * one still alive.
 */
#include "ferrowind/client/terminator.hpp"

#include <algorithm>

namespace ferrowind::client {

void Terminator::register_stoppable(std::weak_ptr<IStoppable> operation) {
  // Expired entries are pruned on each registration, so the list grows only with live operations.
  std::erase_if(operations_, [](const std::weak_ptr<IStoppable>& op) { return op.expired(); });
  operations_.push_back(std::move(operation));
}

std::size_t Terminator::registered() const {
  return static_cast<std::size_t>(std::count_if(operations_.begin(), operations_.end(),
                                                [](const auto& op) { return !op.expired(); }));
}

boost::asio::awaitable<void> Terminator::on_stop() {
  // Taken out first: an operation's stop() may register or drop others.
  std::vector<std::weak_ptr<IStoppable>> operations = std::move(operations_);
  // The contents of a moved-from vector are unspecified, so it is cleared. Operations registered
  // during the loop below stay here and are not stopped by this pass.
  operations_.clear();
  for (const auto& weak : operations) {
    if (auto operation = weak.lock()) operation->stop();
  }
  co_return;
}

}  // namespace ferrowind::client

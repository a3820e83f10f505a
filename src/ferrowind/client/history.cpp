/*
 * Records publish and retrieve statuses in their recent lists. When a stats provider was given, it
 * also adds one file and the byte size to the matching counters.
 */
#include "ferrowind/client/history.hpp"

#include "ferrowind/client/stats_provider.hpp"

namespace ferrowind::client {

History::History(StatsProvider* stats) : stats_(stats) {}

void History::add_publish(std::shared_ptr<OperationStatus> status, std::uint64_t size) {
  publishes_.add(std::move(status));
  // With no provider the status is still recorded; only the counters are skipped.
  if (stats_) {
    stats_->count("mutable.files_published", 1);
    stats_->count("mutable.bytes_published", static_cast<std::int64_t>(size));
  }
}

void History::add_retrieve(std::shared_ptr<OperationStatus> status, std::uint64_t size) {
  retrieves_.add(std::move(status));
  if (stats_) {
    stats_->count("mutable.files_retrieved", 1);
    stats_->count("mutable.bytes_retrieved", static_cast<std::int64_t>(size));
  }
}

}  // namespace ferrowind::client

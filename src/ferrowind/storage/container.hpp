#pragma once
// What both container kinds offer to code that handles shares without caring about their kind
// (lease operations of the storage server, the lease crawler, debug commands).
//
// Every operation opens the file, does its reads and writes, and closes it before returning;
// nothing is cached between calls except what the constructor learned, and nothing is locked.
// Operations are synchronous and meant for the event-loop thread. A container file is
// untrusted: contents that contradict themselves or the file's size raise
// CorruptContainerError before anything is written. File-system failures are
// std::system_error naming the file.

#include "ferrowind/storage/lease.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace ferrowind::storage {

// Space the caller can still give to new lease records; nothing means the platform cannot
// tell, which these checks treat as unlimited (as the storage server treats allocations).
using AvailableSpace = std::optional<std::uint64_t>;

class ShareContainer {
 public:
  virtual ~ShareContainer() = default;

  // "immutable" or "mutable".
  virtual std::string_view sharetype() const = 0;
  virtual const std::filesystem::path& filename() const = 0;
  // The schema version of the container (1 or 2).
  virtual std::uint32_t schema_version() const = 0;
  // The length of the share data.
  virtual std::uint64_t get_length() const = 0;

  // The leases in record order (occupied slots only for a mutable container).
  virtual std::vector<LeaseRef> get_leases() const = 0;
  // Renews the first lease whose renew secret matches, if `new_expire_time` is later than its
  // expiration or backdating is allowed; a match with an earlier time is a successful no-op.
  // No match: LeaseIndexError.
  virtual void renew_lease(std::string_view renew_secret, double new_expire_time,
                           bool allow_backdate = false) = 0;
  // Renews the lease with `lease`'s renew secret and expiration, or adds `lease` when none
  // matches (NoSpace when a new record does not fit in `available_space`).
  virtual void add_or_renew_lease(AvailableSpace available_space, const ILeaseInfo& lease) = 0;
  // Removes every lease whose cancel secret matches and returns the bytes freed; the file is
  // deleted when no lease remains. No match: LeaseIndexError.
  virtual std::uint64_t cancel_lease(const CancelSecret& cancel_secret) = 0;
  // Deletes the file.
  virtual void unlink() = 0;
};

}  // namespace ferrowind::storage

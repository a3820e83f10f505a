#pragma once
// Share placement for an immutable upload: which share goes to which server, given what the
// servers already hold and which of them are read-only, so that servers-of-happiness is as
// large as it can be.

#include "ferrowind/immutable/happiness_util.hpp"

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace ferrowind::immutable {

// Existing shares per server, in the order in which the servers' answers were recorded
// (that order decides which holder keeps a homeless share).
using ExistingShares = std::vector<std::pair<ServerId, std::set<ShareNum>>>;

// Share number -> the one server proposed for it.
using Placement = std::map<ShareNum, ServerId>;

// Places every share of `shares` on one server. `peers` (writable) and `readonly_peers` are
// disjoint; their order is the order used for matching and round robin. With no writable
// server the result is empty.
Placement share_placement(const std::vector<ServerId>& peers,
                          const std::vector<ServerId>& readonly_peers,
                          const std::vector<ShareNum>& shares,
                          const ExistingShares& peers_to_shares);

// Number of distinct servers in a placement.
int calculate_happiness(const Placement& placement);

}  // namespace ferrowind::immutable

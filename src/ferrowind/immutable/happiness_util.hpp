#pragma once
// Servers-of-happiness: the largest number of distinct servers that can each be paired with a
// distinct share they hold. An upload succeeds only when this reaches the `happy` parameter.
//
// Server ids are byte strings; share numbers are 0 .. N-1 (N <= 256). Graphs are small (at most
// 2N candidate servers), so the quadratic flow computation is fine.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ferrowind::immutable {

using ServerId = std::string;
using ShareNum = int;
// Share number -> servers that hold (or will hold) it.
using ShareMap = std::map<ShareNum, std::set<ServerId>>;
// Server -> share numbers it holds.
using SharesByServer = std::map<ServerId, std::set<ShareNum>>;

// A maximum bipartite matching, found as a unit-capacity maximum flow (Edmonds-Karp:
// shortest augmenting paths by breadth-first search, neighbours in list order).
// `servers` and `shares` give the node order; `may_take(server_index, share_index)` says
// whether an edge exists. Returns share -> server for every matched share.
std::map<ShareNum, ServerId> maximum_matching(
    const std::vector<ServerId>& servers, const std::vector<ShareNum>& shares,
    const std::vector<std::vector<bool>>& may_take);

// Size of a maximum matching between the servers and shares of `sharemap`; 0 when empty.
int servers_of_happiness(const ShareMap& sharemap);

SharesByServer shares_by_server(const ShareMap& sharemap);

// What an upload tracker holds: the buckets it has on its server.
struct TrackerBuckets {
  ServerId server;
  std::set<ShareNum> buckets;
};

// A copy of `sharemap` extended by every share a tracker holds a bucket for.
ShareMap merge_servers(const ShareMap& sharemap, const std::vector<TrackerBuckets>& trackers = {});

// The text of an upload that cannot reach `happy`; `peer_count` is the number of distinct
// servers that hold or accepted shares.
std::string failure_message(int peer_count, int k, int happy, int effective_happy);

}  // namespace ferrowind::immutable

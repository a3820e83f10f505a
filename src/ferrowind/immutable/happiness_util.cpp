/*
 * Computes servers-of-happiness by turning a share map into a bipartite graph of servers and
 * shares and taking a maximum matching, found as a unit-capacity maximum flow.
 * servers_of_happiness builds that graph: it takes node orders from the keys of shares_by_server
 * and of the share map, fills an edge table, and counts the pairs maximum_matching returns.
 * merge_servers returns an extended copy of a map, which can be scored the same way.
 * failure_message picks one of three texts from the counts it is given.
 */
#include "ferrowind/immutable/happiness_util.hpp"

#include <cstdio>
#include <deque>
#include <limits>

namespace ferrowind::immutable {

std::map<ShareNum, ServerId> maximum_matching(const std::vector<ServerId>& servers,
                                              const std::vector<ShareNum>& shares,
                                              const std::vector<std::vector<bool>>& may_take) {
  // Nodes: 0 source, 1..S servers, S+1..S+T shares, S+T+1 sink. Residual capacities in a
  // dense matrix, so that breadth-first search visits neighbours in index order.
  const std::size_t s_count = servers.size();
  const std::size_t t_count = shares.size();
  // Two extra nodes, the source and the sink; with N <= 256 shares and at most 2N servers, the
  // matrix stays small.
  const std::size_t n = s_count + t_count + 2;
  const std::size_t source = 0, sink = n - 1;
  // A char per capacity suffices: every edge starts at 0 or 1, and an augmentation only moves a
  // single unit between an edge and its reverse.
  std::vector<std::vector<char>> residual(n, std::vector<char>(n, 0));
  for (std::size_t s = 0; s < s_count; ++s) {
    residual[source][1 + s] = 1;
    for (std::size_t t = 0; t < t_count; ++t) {
      // may_take must have one row per server and one entry per share in that row.
      if (may_take[s][t]) residual[1 + s][1 + s_count + t] = 1;
    }
  }
  for (std::size_t t = 0; t < t_count; ++t) residual[1 + s_count + t][sink] = 1;

  constexpr std::size_t unseen = std::numeric_limits<std::size_t>::max();
  // Each pass pushes one unit along a shortest augmenting path, so there are at most min(S, T)
  // successful passes before the search fails.
  while (true) {
    std::vector<std::size_t> previous(n, unseen);
    // Giving the source itself as predecessor keeps it from being queued again and ends the walk
    // back along the path at the source.
    previous[source] = source;
    std::deque<std::size_t> queue{source};
    // The search stops as soon as the sink is labelled, since one path is all a pass uses.
    while (!queue.empty() && previous[sink] == unseen) {
      std::size_t u = queue.front();
      queue.pop_front();
      for (std::size_t v = 0; v < n; ++v) {
        if (residual[u][v] > 0 && previous[v] == unseen) {
          previous[v] = u;
          queue.push_back(v);
        }
      }
    }
    if (previous[sink] == unseen) break;
    // Walks back from the sink, taking the unit from each forward edge and crediting its reverse,
    // so a later path can reroute a share to another server.
    for (std::size_t v = sink; v != source; v = previous[v]) {
      --residual[previous[v]][v];
      ++residual[v][previous[v]];
    }
  }

  std::map<ShareNum, ServerId> matching;
  // Share->sink capacity is 1, so at most one server carries flow into a share, and the first one
  // found is that server.
  for (std::size_t t = 0; t < t_count; ++t) {
    for (std::size_t s = 0; s < s_count; ++s) {
      // Flow on server->share shows as residual capacity back from the share.
      if (may_take[s][t] && residual[1 + s_count + t][1 + s] > 0) {
        matching[shares[t]] = servers[s];
        break;
      }
    }
  }
  return matching;
}

int servers_of_happiness(const ShareMap& sharemap) {
  // An empty map would still have source and sink; returning early skips the flow.
  if (sharemap.empty()) return 0;
  SharesByServer by_server = shares_by_server(sharemap);
  std::vector<ServerId> servers;
  for (const auto& [server, _] : by_server) servers.push_back(server);
  std::vector<ShareNum> shares;
  // A share whose server set is empty still gets a node, but it has no edges and stays unmatched.
  for (const auto& [share, _] : sharemap) shares.push_back(share);
  std::vector<std::vector<bool>> edges(servers.size(), std::vector<bool>(shares.size(), false));
  for (std::size_t s = 0; s < servers.size(); ++s) {
    const auto& held = by_server[servers[s]];
    for (std::size_t t = 0; t < shares.size(); ++t) edges[s][t] = held.contains(shares[t]);
  }
  // Example: share 0 on {A, B} and share 1 on {A}. The first path matches 0->A; the second
  // reroutes 0 to B and gives 1 to A, so the result is 2.
  return static_cast<int>(maximum_matching(servers, shares, edges).size());
}

SharesByServer shares_by_server(const ShareMap& sharemap) {
  SharesByServer result;
  for (const auto& [share, servers] : sharemap) {
    for (const auto& server : servers) result[server].insert(share);
  }
  return result;
}

ShareMap merge_servers(const ShareMap& sharemap, const std::vector<TrackerBuckets>& trackers) {
  ShareMap merged = sharemap;
  for (const auto& tracker : trackers) {
    // Shares missing from the map get new entries; a server already listed for a share is absorbed
    // by the set.
    for (ShareNum share : tracker.buckets) merged[share].insert(tracker.server);
  }
  return merged;
}

std::string failure_message(int peer_count, int k, int happy, int effective_happy) {
  char text[512];
  // Cases are tested in order. Example: peer_count 2, k 3 gives the first text. Peer_count 5, k 3,
  // effective_happy 2 gives the second. Otherwise the third applies.
  if (peer_count < k) {
    std::snprintf(text, sizeof text,
                  "shares could be placed or found on only %d server(s). We were asked to place "
                  "shares on at least %d server(s) such that any %d of them have enough shares "
                  "to recover the file.",
                  peer_count, happy, k);
  } else if (effective_happy < k) {
    std::snprintf(text, sizeof text,
                  "shares could be placed or found on %d server(s), but they are not spread out "
                  "evenly enough to ensure that any %d of these servers would have enough shares "
                  "to recover the file. We were asked to place shares on at least %d servers such "
                  "that any %d of them have enough shares to recover the file.",
                  peer_count, k, happy, k);
  } else {
    std::snprintf(text, sizeof text,
                  "shares could be placed on only %d server(s) such that any %d of them have "
                  "enough shares to recover the file, but we were asked to place shares on at "
                  "least %d such servers.",
                  effective_happy, k, happy);
  }
  // snprintf truncates to 511 characters plus the terminator, so longer text is cut rather than
  // overrun.
  return text;
}

}  // namespace ferrowind::immutable

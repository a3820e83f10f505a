#include "ferrowind/immutable/happiness_upload.hpp"

#include <algorithm>

namespace ferrowind::immutable {

namespace {

template <class T>
bool contains(const std::vector<T>& items, const T& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

const std::set<ShareNum>* holdings_of(const ExistingShares& existing, const ServerId& server) {
  for (const auto& [holder, shares] : existing) {
    if (holder == server) return &shares;
  }
  return nullptr;
}

// Matching in which a server may take only what `holds` says it holds.
Placement match_holdings(const std::vector<ServerId>& servers, const std::vector<ShareNum>& shares,
                         const ExistingShares& holds) {
  std::vector<std::vector<bool>> edges(servers.size(), std::vector<bool>(shares.size(), false));
  for (std::size_t s = 0; s < servers.size(); ++s) {
    const auto* held = holdings_of(holds, servers[s]);
    if (held == nullptr) continue;
    for (std::size_t t = 0; t < shares.size(); ++t) edges[s][t] = held->contains(shares[t]);
  }
  return maximum_matching(servers, shares, edges);
}

// Matching in which every server may take every share.
Placement match_freely(const std::vector<ServerId>& servers, const std::vector<ShareNum>& shares) {
  std::vector<std::vector<bool>> edges(servers.size(), std::vector<bool>(shares.size(), true));
  return maximum_matching(servers, shares, edges);
}

void absorb(Placement& into, const Placement& matched, std::set<ServerId>& used_servers) {
  for (const auto& [share, server] : matched) {
    into[share] = server;
    used_servers.insert(server);
  }
}

std::vector<ServerId> without(const std::vector<ServerId>& servers, const std::set<ServerId>& drop) {
  std::vector<ServerId> kept;
  for (const auto& server : servers) {
    if (!drop.contains(server)) kept.push_back(server);
  }
  return kept;
}

std::vector<ShareNum> unplaced(const std::vector<ShareNum>& shares, const Placement& placement) {
  std::vector<ShareNum> left;
  for (ShareNum share : shares) {
    if (!placement.contains(share)) left.push_back(share);
  }
  return left;
}

}  // namespace

Placement share_placement(const std::vector<ServerId>& peers,
                          const std::vector<ServerId>& readonly_peers,
                          const std::vector<ShareNum>& shares,
                          const ExistingShares& peers_to_shares) {
  if (peers.empty()) return {};
  Placement placement;
  std::set<ServerId> used_servers;

  // Read-only servers keep the shares they hold; they take nothing new.
  std::vector<ServerId> readonly_holders;
  std::set<ShareNum> readonly_shares;
  for (const auto& server : readonly_peers) {
    if (const auto* held = holdings_of(peers_to_shares, server); held && !held->empty()) {
      readonly_holders.push_back(server);
      readonly_shares.insert(held->begin(), held->end());
    }
  }
  absorb(placement,
         match_holdings(readonly_holders,
                        std::vector<ShareNum>(readonly_shares.begin(), readonly_shares.end()),
                        peers_to_shares),
         used_servers);

  // Writable servers keep shares they already hold, where that adds a distinct server.
  ExistingShares reduced;
  std::set<ServerId> emptied;
  for (const auto& [server, held] : peers_to_shares) {
    if (used_servers.contains(server)) continue;
    std::set<ShareNum> left;
    for (ShareNum share : held) {
      if (!placement.contains(share)) left.insert(share);
    }
    if (left.empty()) {
      emptied.insert(server);
    } else {
      reduced.emplace_back(server, std::move(left));
    }
  }
  // Servers left with nothing they hold sit out the holdings match.
  std::vector<ServerId> candidates = without(peers, emptied);
  std::vector<ShareNum> remaining = unplaced(shares, placement);
  absorb(placement,
         reduced.empty() ? match_freely(candidates, remaining)
                         : match_holdings(candidates, remaining, reduced),
         used_servers);

  // New placements: one share for each writable server not used yet. A server whose existing
  // shares all went elsewhere sat out the holdings match above, but it can still take a new
  // share; leaving it out here would lower happiness for nothing.
  absorb(placement, match_freely(without(peers, used_servers), unplaced(shares, placement)),
         used_servers);

  // Homeless shares: back to a writable holder, else onto the least-loaded writable server
  // that holds existing shares.
  std::vector<ShareNum> homeless;
  for (ShareNum share : unplaced(shares, placement)) {
    const ServerId* holder = nullptr;
    for (const auto& [server, held] : peers_to_shares) {
      if (held.contains(share) && contains(peers, server)) {
        holder = &server;
        break;
      }
    }
    if (holder != nullptr) {
      placement[share] = *holder;
    } else {
      homeless.push_back(share);
    }
  }
  std::map<ServerId, int> load;  // ordered by server id, so ties go to the smaller id
  for (const auto& [server, held] : peers_to_shares) {
    if (!held.empty() && contains(peers, server)) load[server] = 0;
  }
  if (!load.empty()) {
    for (const auto& [share, server] : placement) {
      if (auto it = load.find(server); it != load.end()) ++it->second;
    }
    for (ShareNum share : homeless) {
      auto lightest = std::min_element(load.begin(), load.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      });
      placement[share] = lightest->first;
      ++lightest->second;
    }
  }

  // Whatever is left goes round robin over the writable servers.
  std::size_t next = 0;
  for (ShareNum share : unplaced(shares, placement)) {
    placement[share] = peers[next];
    next = (next + 1) % peers.size();
  }
  return placement;
}

int calculate_happiness(const Placement& placement) {
  std::set<ServerId> servers;
  for (const auto& [share, server] : placement) servers.insert(server);
  return static_cast<int>(servers.size());
}

}  // namespace ferrowind::immutable

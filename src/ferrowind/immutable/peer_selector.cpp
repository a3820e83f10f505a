/*
 * Keeps an upload's server bookkeeping and turns it into a share placement. Servers enter the
 * writable list through add_peer and can then move to the read-only or bad list, while reports of
 * held shares build up per server through add_peer_with_share. get_share_placements drops reports
 * from bad servers and passes the writable and read-only servers, share numbers 0..N-1 and the
 * remaining reports to share_placement. It then scores the result with calculate_happiness, stores
 * both and logs them as one structured message. A mark call only moves a server that is already in
 * a list it moves from, so servers must be added before they are marked.
 */
#include "ferrowind/immutable/peer_selector.hpp"

#include "ferrowind/util/base32.hpp"
#include "runtime/structured_log.hpp"

#include <algorithm>

namespace ferrowind::immutable {

namespace {

using runtime::FieldType;

// Schema of the log entry written by get_share_placements; the keys passed to log there use these
// same names.
const runtime::MessageType PLACEMENT_MESSAGE(
    "upload:share-placement",
    {{"total_shares", FieldType::Integer},
     {"peers", FieldType::List},
     {"readonly_peers", FieldType::List},
     {"existing_shares", FieldType::Object},
     {"happiness_mappings", FieldType::Object},
     {"happiness", FieldType::Integer}},
    "The placement an upload proposes for its shares.");

// Removes the first equal entry and reports whether one was found, so callers move a server
// between lists only when it was really there.
bool erase_from(std::vector<ServerId>& servers, const ServerId& server) {
  auto it = std::find(servers.begin(), servers.end(), server);
  if (it == servers.end()) return false;
  servers.erase(it);
  return true;
}

// Server ids are binary; logs show their base-32 form.
std::string shown(const ServerId& server) { return util::b2a(server); }

}  // namespace

PeerSelector::PeerSelector(int num_segments, int total_shares, int needed_shares, int min_happiness)
    : num_segments_(num_segments),
      total_shares_(total_shares),
      needed_shares_(needed_shares),
      min_happiness_(min_happiness) {}

void PeerSelector::add_peer(const ServerId& peer) {
  if (std::find(peers_.begin(), peers_.end(), peer) == peers_.end()) peers_.push_back(peer);
}

void PeerSelector::mark_readonly_peer(const ServerId& peer) {
  if (erase_from(peers_, peer)) readonly_peers_.push_back(peer);
}

void PeerSelector::mark_bad_peer(const ServerId& peer) {
  // Short-circuit: the read-only list is searched only when the server was not writable; a server
  // found in neither is not added to bad_peers_.
  if (erase_from(peers_, peer) || erase_from(readonly_peers_, peer)) bad_peers_.push_back(peer);
}

// A linear scan keeps one entry per server, in the order of first report; a share number reported
// twice is absorbed by the set.
void PeerSelector::add_peer_with_share(const ServerId& peer, ShareNum share) {
  for (auto& [server, shares] : existing_shares_) {
    if (server == peer) {
      shares.insert(share);
      return;
    }
  }
  existing_shares_.emplace_back(peer, std::set<ShareNum>{share});
}

// Inverts the per-server record into share number to holders, e.g. reports (A,{0,1}) and (B,{1})
// give {0:{A}, 1:{A,B}}. Reports from bad servers are included here, unlike in
// get_share_placements.
ShareMap PeerSelector::get_sharemap_of_preexisting_shares() const {
  ShareMap sharemap;
  for (const auto& [server, shares] : existing_shares_) {
    for (ShareNum share : shares) sharemap[share].insert(server);
  }
  return sharemap;
}

Placement PeerSelector::get_share_placements() {
  // Share numbers 0..N-1: with total_shares_ 10 this is 0 through 9.
  std::vector<ShareNum> shares(static_cast<std::size_t>(total_shares_));
  for (int i = 0; i < total_shares_; ++i) shares[static_cast<std::size_t>(i)] = i;
  // A bad server's earlier answers no longer count.
  ExistingShares usable;
  for (const auto& entry : existing_shares_) {
    if (std::find(bad_peers_.begin(), bad_peers_.end(), entry.first) == bad_peers_.end()) {
      usable.push_back(entry);
    }
  }
  // Bad servers are already out of peers_ and readonly_peers_, so filtering the reports is what
  // keeps them out of the placement entirely.
  placement_ = share_placement(peers_, readonly_peers_, shares, usable);
  happiness_ = calculate_happiness(placement_);

  nlohmann::json peers = nlohmann::json::array(), readonly = nlohmann::json::array();
  for (const auto& p : peers_) peers.push_back(shown(p));
  for (const auto& p : readonly_peers_) readonly.push_back(shown(p));
  nlohmann::json existing = nlohmann::json::object(), mappings = nlohmann::json::object();
  for (const auto& [server, held] : usable) existing[shown(server)] = held;
  // JSON object keys must be strings, so share numbers are written in decimal.
  for (const auto& [share, server] : placement_) mappings[std::to_string(share)] = shown(server);
  PLACEMENT_MESSAGE.log({{"total_shares", total_shares_},
                         {"peers", peers},
                         {"readonly_peers", readonly},
                         {"existing_shares", existing},
                         {"happiness_mappings", mappings},
                         {"happiness", happiness_}});
  return placement_;
}

}  // namespace ferrowind::immutable

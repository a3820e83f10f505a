#pragma once
// Bookkeeping of an upload's server selection: which servers are writable, read-only or bad,
// which shares they already hold, and the placement proposed from that.

#include "ferrowind/immutable/happiness_upload.hpp"

#include <optional>
#include <vector>

namespace ferrowind::immutable {

class PeerSelector {
 public:
  PeerSelector(int num_segments, int total_shares, int needed_shares, int min_happiness);

  // A candidate writable server. Adding one twice has no further effect.
  void add_peer(const ServerId& peer);
  // Moves a server that was added from the writable to the read-only set.
  void mark_readonly_peer(const ServerId& peer);
  // Moves a server from whichever set holds it to the bad set; bad servers are never placed on.
  void mark_bad_peer(const ServerId& peer);
  // Records that `peer` reported holding `share`.
  void add_peer_with_share(const ServerId& peer, ShareNum share);

  ShareMap get_sharemap_of_preexisting_shares() const;
  // Places all N shares, records the placement and its happiness, logs them, returns it.
  Placement get_share_placements();

  const std::vector<ServerId>& peers() const { return peers_; }
  const std::vector<ServerId>& readonly_peers() const { return readonly_peers_; }
  const std::vector<ServerId>& bad_peers() const { return bad_peers_; }
  int happiness() const { return happiness_; }

 private:
  int num_segments_;
  int total_shares_;
  int needed_shares_;
  int min_happiness_;
  std::vector<ServerId> peers_;
  std::vector<ServerId> readonly_peers_;
  std::vector<ServerId> bad_peers_;
  ExistingShares existing_shares_;
  Placement placement_;
  int happiness_ = 0;
};

}  // namespace ferrowind::immutable

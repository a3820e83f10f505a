#pragma once
// ServerMap: what a client knows about where the shares of one mutable file are: which
// server holds which share number of which version (verinfo), which servers answered or
// failed, which shares proved bad (with the checkstring seen there, so that a later write
// can still test against it), the slot readers that read each share (so that a retrieve
// reuses the bytes already fetched), and the data an in-place update needs.
//
// A map lives longer than one update: a later update adds to it (the servers in it are asked
// again first), a retrieve marks shares bad, a publish adds the shares it placed. Shares are
// keyed by (server ID, share number). Everything runs on the event loop; a map is used by one
// operation at a time.

#include "ferrowind/mutable/layout.hpp"
#include "ferrowind/mutable/read_proxy.hpp"
#include "ferrowind/mutable/server.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace ferrowind::mutable_ {

using ShareKey = std::pair<std::string, std::uint32_t>;  // (server ID, share number)

struct KnownShare {
  ServerPtr server;
  Verinfo verinfo;
  double timestamp = 0;
};

struct BadShare {
  ServerPtr server;
  std::string checkstring;
};

// What an in-place update needs of one share: the whole block hash tree, and the block and
// salt of the first and of the last segment it rewrites.
struct UpdateData {
  std::vector<std::string> block_hashes;
  std::pair<std::string, std::string> first_block_and_salt;
  std::pair<std::string, std::string> last_block_and_salt;
  bool operator==(const UpdateData&) const = default;
};

struct Availability {
  int shares = 0;  // distinct share numbers
  int k = 0;
  int n = 0;
  bool operator==(const Availability&) const = default;
};

class ServerMap {
 public:
  // Records a share (forgetting any bad mark for it).
  void add_new_share(const ServerPtr& server, std::uint32_t shnum, const Verinfo& verinfo,
                     double timestamp);
  // Forgets the share and remembers it as bad, with the checkstring seen there.
  void mark_bad_share(const ServerPtr& server, std::uint32_t shnum, std::string checkstring);
  const std::map<ShareKey, KnownShare>& get_known_shares() const { return known_; }
  const std::map<ShareKey, BadShare>& get_bad_shares() const { return bad_; }
  bool is_bad_share(const std::string& serverid, std::uint32_t shnum) const;

  void mark_server_reachable(const ServerPtr& server);
  void mark_server_unreachable(const ServerPtr& server);
  std::vector<ServerPtr> get_reachable_servers() const;
  std::vector<ServerPtr> get_unreachable_servers() const;
  void add_problem(std::string problem) { problems_.push_back(std::move(problem)); }
  const std::vector<std::string>& get_problems() const { return problems_; }
  void set_last_update(std::string mode, double when);
  // (mode, start time); (nothing, 0) before the first update.
  std::pair<std::optional<std::string>, double> get_last_update() const;

  // The servers holding known shares, in server ID order.
  std::vector<ServerPtr> all_servers() const;
  std::vector<ServerPtr> all_servers_for_version(const Verinfo& verinfo) const;
  // Share number to the IDs of the servers holding it.
  std::map<std::uint32_t, std::set<std::string>> make_sharemap() const;
  // Version to (share number, server ID, timestamp) of every share of it.
  std::map<Verinfo, std::set<std::tuple<std::uint32_t, std::string, double>>> make_versionmap() const;
  std::optional<Verinfo> version_on_server(const std::string& serverid, std::uint32_t shnum) const;
  // One line per share the server holds: "sh#N seqS-RRRR".
  std::vector<std::string> debug_shares_on_server(const std::string& serverid) const;

  std::map<Verinfo, Availability> shares_available() const;
  std::set<Verinfo> recoverable_versions() const;
  std::set<Verinfo> unrecoverable_versions() const;
  // The greatest recoverable version in tuple order; nothing when none is recoverable.
  std::optional<Verinfo> best_recoverable_version() const;
  // 0 when no version is known.
  std::uint64_t highest_seqnum() const;
  // Every unrecoverable version with a higher sequence number than the highest recoverable
  // one (all of them when nothing is recoverable): (distinct shares, k).
  std::map<Verinfo, std::pair<int, int>> unrecoverable_newer_versions() const;
  // Two recoverable versions with one sequence number.
  bool needs_merge() const;
  std::uint64_t size_of_version(const Verinfo& verinfo) const { return verinfo.data_length; }
  // "seq%d-%s": sequence number and the first 4 base-32 characters of the root hash.
  static std::string summarize_version(const Verinfo& verinfo);
  // "%d*%s" (distinct shares, summary) per version, joined by "/".
  std::string summarize_versions() const;
  void dump(std::ostream& out) const;

  // Everything but the readers; update data copied.
  ServerMap copy() const;

  void set_update_data_for_share_and_verinfo(std::uint32_t shnum, const Verinfo& verinfo,
                                             UpdateData data);
  std::optional<UpdateData> get_update_data_for_share_and_verinfo(std::uint32_t shnum,
                                                                  const Verinfo& verinfo) const;

  using ProxyKey = std::tuple<Verinfo, std::string, std::string, std::uint32_t>;
  // The reader that read (version, server ID, storage index, share number).
  void add_proxy(ProxyKey key, std::shared_ptr<MDMFSlotReadProxy> proxy);
  std::shared_ptr<MDMFSlotReadProxy> get_proxy(const ProxyKey& key) const;
  std::size_t proxy_count() const { return proxies_.size(); }

 private:
  std::map<ShareKey, KnownShare> known_;
  std::map<ShareKey, BadShare> bad_;
  std::map<std::string, ServerPtr> reachable_;
  std::map<std::string, ServerPtr> unreachable_;
  std::vector<std::string> problems_;
  std::optional<std::string> last_update_mode_;
  double last_update_time_ = 0;
  std::map<ProxyKey, std::shared_ptr<MDMFSlotReadProxy>> proxies_;
  std::map<std::uint32_t, std::vector<std::pair<Verinfo, UpdateData>>> update_data_;
};

}  // namespace ferrowind::mutable_

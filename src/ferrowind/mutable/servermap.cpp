/*
 * Records shares of one mutable file in two maps keyed by (server ID, share number): known_ for
 * good shares with their version, bad_ for rejected ones. Each of add_new_share and mark_bad_share
 * erases the key from the other map, so a key is in at most one of them; reachable_ and
 * unreachable_ are kept disjoint by server ID in the same way. Every query (share map, version
 * map, availability, recoverability) is derived afresh from known_ on each call. Availability
 * counts distinct share numbers per version against that version's k, and the later queries build
 * on it. Update data and slot readers are stored for later operations, and copy() carries the
 * update data but not the readers.
 */
#include "ferrowind/mutable/servermap.hpp"

#include "ferrowind/util/base32.hpp"

#include <algorithm>

namespace ferrowind::mutable_ {

void ServerMap::add_new_share(const ServerPtr& server, std::uint32_t shnum,
                              const Verinfo& verinfo, double timestamp) {
  const ShareKey key{server->get_serverid(), shnum};
  // A later good reading clears an earlier bad mark for the same key; assigning to known_ also
  // replaces any version recorded before, so one key holds one version.
  bad_.erase(key);
  known_[key] = KnownShare{server, verinfo, timestamp};
}

void ServerMap::mark_bad_share(const ServerPtr& server, std::uint32_t shnum,
                               std::string checkstring) {
  const ShareKey key{server->get_serverid(), shnum};
  // Dropping the key from known_ takes the share out of every count and of recoverability.
  known_.erase(key);
  bad_[key] = BadShare{server, std::move(checkstring)};
}

bool ServerMap::is_bad_share(const std::string& serverid, std::uint32_t shnum) const {
  return bad_.count(ShareKey{serverid, shnum}) != 0;
}

void ServerMap::mark_server_reachable(const ServerPtr& server) {
  // The latest mark wins: a server that answers after failing moves back to reachable.
  unreachable_.erase(server->get_serverid());
  reachable_[server->get_serverid()] = server;
}

void ServerMap::mark_server_unreachable(const ServerPtr& server) {
  reachable_.erase(server->get_serverid());
  unreachable_[server->get_serverid()] = server;
}

namespace {
// The result follows std::map key order, that is, server ID order.
std::vector<ServerPtr> values(const std::map<std::string, ServerPtr>& servers) {
  std::vector<ServerPtr> out;
  for (const auto& [id, server] : servers) out.push_back(server);
  return out;
}
}  // namespace

std::vector<ServerPtr> ServerMap::get_reachable_servers() const { return values(reachable_); }
std::vector<ServerPtr> ServerMap::get_unreachable_servers() const { return values(unreachable_); }

void ServerMap::set_last_update(std::string mode, double when) {
  last_update_mode_ = std::move(mode);
  last_update_time_ = when;
}

std::pair<std::optional<std::string>, double> ServerMap::get_last_update() const {
  return {last_update_mode_, last_update_time_};
}

std::vector<ServerPtr> ServerMap::all_servers() const {
  std::map<std::string, ServerPtr> servers;
  // emplace keeps the first pointer seen for an ID, so a server holding several shares is listed
  // once.
  for (const auto& [key, share] : known_) servers.emplace(key.first, share.server);
  return values(servers);
}

std::vector<ServerPtr> ServerMap::all_servers_for_version(const Verinfo& verinfo) const {
  std::map<std::string, ServerPtr> servers;
  for (const auto& [key, share] : known_) {
    if (share.verinfo == verinfo) servers.emplace(key.first, share.server);
  }
  return values(servers);
}

std::map<std::uint32_t, std::set<std::string>> ServerMap::make_sharemap() const {
  std::map<std::uint32_t, std::set<std::string>> sharemap;
  for (const auto& [key, share] : known_) sharemap[key.second].insert(key.first);
  return sharemap;
}

std::map<Verinfo, std::set<std::tuple<std::uint32_t, std::string, double>>>
ServerMap::make_versionmap() const {
  std::map<Verinfo, std::set<std::tuple<std::uint32_t, std::string, double>>> versionmap;
  for (const auto& [key, share] : known_) {
    // A tuple cannot repeat, because each (server ID, share number) key appears in known_ only
    // once.
    versionmap[share.verinfo].emplace(key.second, key.first, share.timestamp);
  }
  return versionmap;
}

std::optional<Verinfo> ServerMap::version_on_server(const std::string& serverid,
                                                    std::uint32_t shnum) const {
  auto found = known_.find(ShareKey{serverid, shnum});
  if (found == known_.end()) return std::nullopt;
  return found->second.verinfo;
}

std::vector<std::string> ServerMap::debug_shares_on_server(const std::string& serverid) const {
  std::vector<std::string> lines;
  for (const auto& [key, share] : known_) {
    if (key.first == serverid) {
      lines.push_back("sh#" + std::to_string(key.second) + " " + summarize_version(share.verinfo));
    }
  }
  return lines;
}

std::map<Verinfo, Availability> ServerMap::shares_available() const {
  // Share numbers are collected in a set, so copies of one share on several servers count once.
  // For example, sh0 on A and B and sh1 on C give 2 shares, which is recoverable when k is 2.
  std::map<Verinfo, std::set<std::uint32_t>> numbers;
  for (const auto& [key, share] : known_) numbers[share.verinfo].insert(key.second);
  std::map<Verinfo, Availability> available;
  for (const auto& [verinfo, shares] : numbers) {
    // k and n come from the version itself, not from the node.
    available[verinfo] = Availability{static_cast<int>(shares.size()), verinfo.k, verinfo.n};
  }
  return available;
}

std::set<Verinfo> ServerMap::recoverable_versions() const {
  std::set<Verinfo> versions;
  for (const auto& [verinfo, a] : shares_available()) {
    if (a.shares >= a.k) versions.insert(verinfo);
  }
  return versions;
}

std::set<Verinfo> ServerMap::unrecoverable_versions() const {
  std::set<Verinfo> versions;
  for (const auto& [verinfo, a] : shares_available()) {
    if (a.shares < a.k) versions.insert(verinfo);
  }
  return versions;
}

std::optional<Verinfo> ServerMap::best_recoverable_version() const {
  const std::set<Verinfo> versions = recoverable_versions();
  if (versions.empty()) return std::nullopt;
  // The set is ordered by Verinfo's operator<, so its last element is the greatest version.
  return *versions.rbegin();
}

std::uint64_t ServerMap::highest_seqnum() const {
  // Unrecoverable versions count too; an empty map gives 0.
  std::uint64_t highest = 0;
  for (const auto& [key, share] : known_) highest = std::max(highest, share.verinfo.seqnum);
  return highest;
}

std::map<Verinfo, std::pair<int, int>> ServerMap::unrecoverable_newer_versions() const {
  std::optional<std::uint64_t> highest_recoverable;
  for (const Verinfo& v : recoverable_versions()) {
    // Suppose versions with seq 3 and 5 are recoverable: the highest is 5. An unrecoverable seq 6
    // is then reported and an unrecoverable seq 4 is not.
    highest_recoverable = std::max(highest_recoverable.value_or(0), v.seqnum);
  }
  std::map<Verinfo, std::pair<int, int>> newer;
  for (const auto& [verinfo, a] : shares_available()) {
    if (a.shares >= a.k) continue;
    if (!highest_recoverable || verinfo.seqnum > *highest_recoverable) {
      newer[verinfo] = {a.shares, a.k};
    }
  }
  return newer;
}

bool ServerMap::needs_merge() const {
  std::set<std::uint64_t> seqnums;
  for (const Verinfo& v : recoverable_versions()) {
    // insert returns false on a sequence number already seen, which means two distinct recoverable
    // versions share it.
    if (!seqnums.insert(v.seqnum).second) return true;
  }
  return false;
}

std::string ServerMap::summarize_version(const Verinfo& verinfo) {
  return "seq" + std::to_string(verinfo.seqnum) + "-" + util::b2a(verinfo.root_hash).substr(0, 4);
}

std::string ServerMap::summarize_versions() const {
  std::string out;
  for (const auto& [verinfo, a] : shares_available()) {
    // A "/" goes only between entries, so one version yields no separator.
    if (!out.empty()) out += "/";
    out += std::to_string(a.shares) + "*" + summarize_version(verinfo);
  }
  return out;
}

void ServerMap::dump(std::ostream& out) const {
  out << "servermap:\n";
  for (const auto& [key, share] : known_) {
    const Verinfo& v = share.verinfo;
    out << "[" << share.server->get_name() << "]: sh#" << key.second << " seq" << v.seqnum << "-"
        << util::b2a(v.root_hash).substr(0, 4) << " " << v.k << "-of-" << v.n << " len"
        << v.data_length << "\n";
  }
  if (!problems_.empty()) {
    out << problems_.size() << " PROBLEMS\n";
    for (const std::string& problem : problems_) out << problem << "\n";
  }
}

// proxies_ is not copied: get_proxy on the copy returns nullptr until readers are added again.
ServerMap ServerMap::copy() const {
  ServerMap other;
  other.known_ = known_;
  other.bad_ = bad_;
  other.reachable_ = reachable_;
  other.unreachable_ = unreachable_;
  other.problems_ = problems_;
  other.last_update_mode_ = last_update_mode_;
  other.last_update_time_ = last_update_time_;
  other.update_data_ = update_data_;  // values: a deep copy
  return other;
}

void ServerMap::set_update_data_for_share_and_verinfo(std::uint32_t shnum, const Verinfo& verinfo,
                                                      UpdateData data) {
  // Entries are appended. A second entry for the same share and version is stored but never
  // returned, because the lookup returns the first match.
  update_data_[shnum].emplace_back(verinfo, std::move(data));
}

std::optional<UpdateData> ServerMap::get_update_data_for_share_and_verinfo(
    std::uint32_t shnum, const Verinfo& verinfo) const {
  auto found = update_data_.find(shnum);
  if (found == update_data_.end()) return std::nullopt;
  for (const auto& [v, data] : found->second) {
    if (v == verinfo) return data;
  }
  return std::nullopt;
}

void ServerMap::add_proxy(ProxyKey key, std::shared_ptr<MDMFSlotReadProxy> proxy) {
  proxies_[std::move(key)] = std::move(proxy);
}

std::shared_ptr<MDMFSlotReadProxy> ServerMap::get_proxy(const ProxyKey& key) const {
  auto found = proxies_.find(key);
  // A missing key gives nullptr, not an error.
  return found == proxies_.end() ? nullptr : found->second;
}

}  // namespace ferrowind::mutable_

/*
 * Walks every share of every bucket once per cycle. It tallies lease ages, leases per share and
 * the space three expiry rules would recover, and when the policy is enabled it cancels the leases
 * the configured rule expires. process_bucket lists a bucket's shares and hands each to
 * process_share, which reads the leases, updates stats_ and reports which rules kept the share;
 * the bucket is then counted per rule, and its directories are removed once actual expiry empties
 * them. stats_ survives restarts as "cycle-to-date" through state_to_save and state_loaded, is
 * reset when a cycle starts, and at cycle end is appended to a trimmed history file. get_state
 * extrapolates the counters over the unfinished rest of the cycle.
 */
#include "ferrowind/storage/expirer.hpp"

#include "ferrowind/storage/crawler_state.hpp"
#include "ferrowind/storage/shares.hpp"
#include "runtime/log.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace ferrowind::storage {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* FACILITY = "varno.storage";
constexpr std::int64_t DAY = 86400;
// The 4 kinds times the 4 units, each plain and with -mutable and -immutable, give the 48 counter
// names.
const char* const KINDS[] = {"actual", "original", "configured", "examined"};
const char* const UNITS[] = {"buckets", "shares", "sharebytes", "diskbytes"};

struct FileUsage {
  std::uint64_t size = 0;
  std::uint64_t diskbytes = 0;
};

// Size and allocated blocks of a file or directory; zeros when it cannot be examined.
FileUsage usage_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // st_blocks counts 512-byte units, so diskbytes is the allocated space, which can differ from
  // the size for sparse files.
  return {static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_blocks) * 512};
}

// Only non-negative integers qualify; negative or fractional JSON numbers are rejected.
bool is_count(const json& v) { return v.is_number_unsigned(); }

// "start,end" -> (start, end), or nothing.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_interval_key(const std::string& key) {
  // Both halves must be consumed whole by stoll: "0,86400" gives (0, 86400), while "0,86400x" or
  // "x,1" gives nothing, and an out-of-range number throws and so gives nothing too.
  auto comma = key.find(',');
  if (comma == std::string::npos) return std::nullopt;
  try {
    std::size_t used1 = 0, used2 = 0;
    const std::string a = key.substr(0, comma), b = key.substr(comma + 1);
    std::int64_t start = std::stoll(a, &used1), end = std::stoll(b, &used2);
    if (used1 != a.size() || used2 != b.size()) return std::nullopt;
    return std::make_pair(start, end);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

BadExpirationModeError::BadExpirationModeError(const std::string& mode)
    : StorageError("GC mode '" + mode + "' must be 'age' or 'cutoff-date'") {}

const std::vector<std::string>& space_recovered_counter_names() {
  // Built once, on first call, in the order kind, unit, then plain, -mutable and -immutable, so
  // the first three names are actual-buckets, actual-buckets-mutable and actual-buckets-immutable.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const char* kind : KINDS) {
      for (const char* unit : UNITS) {
        const std::string base = std::string(kind) + "-" + unit;
        out.push_back(base);
        out.push_back(base + "-mutable");
        out.push_back(base + "-immutable");
      }
    }
    return out;
  }();
  return names;
}

LeaseCycleStats::LeaseCycleStats() {
  // Seeding every counter with zero makes to_json always emit all 48 and lets get_state use at()
  // on any of them.
  for (const auto& name : space_recovered_counter_names()) space_recovered[name] = 0;
}

json LeaseCycleStats::to_json() const {
  json corrupt = json::array();
  for (const auto& [si, shnum] : corrupt_shares) corrupt.push_back(json::array({si, shnum}));
  json histogram = json::array();
  // The histogram map is ordered by (start, end), so the emitted rows come out sorted.
  for (const auto& [interval, count] : lease_age_histogram)
    histogram.push_back(json::array({interval.first, interval.second, count}));
  json per_share = json::object();
  for (const auto& [leases, count] : leases_per_share_histogram) per_share[leases] = count;
  return {{"corrupt-shares", corrupt},
          {"space-recovered", space_recovered},
          {"lease-age-histogram", histogram},
          {"leases-per-share-histogram", per_share}};
}

std::optional<LeaseCycleStats> LeaseCycleStats::from_json(const json& v) {
  // Each section is optional and keeps its default when absent, but a section of the wrong type or
  // any malformed entry rejects the whole value.
  if (!v.is_object()) return std::nullopt;
  LeaseCycleStats stats;
  if (v.contains("corrupt-shares")) {
    if (!v["corrupt-shares"].is_array()) return std::nullopt;
    for (const json& entry : v["corrupt-shares"]) {
      // A share number must fit 32 bits.
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() ||
          !entry[1].is_number_unsigned() || entry[1].get<std::uint64_t>() > UINT32_MAX)
        return std::nullopt;
      stats.corrupt_shares.emplace_back(entry[0].get<std::string>(), entry[1].get<std::uint32_t>());
    }
  }
  if (v.contains("space-recovered")) {
    if (!v["space-recovered"].is_object()) return std::nullopt;
    for (const auto& [name, count] : v["space-recovered"].items()) {
      if (!is_count(count)) return std::nullopt;
      // Stored names overwrite the seeded zeros; names outside the 48 are kept as well.
      stats.space_recovered[name] = count.get<std::uint64_t>();
    }
  }
  if (v.contains("lease-age-histogram")) {
    const json& h = v["lease-age-histogram"];
    if (h.is_array()) {
      for (const json& row : h) {
        if (!row.is_array() || row.size() != 3 || !row[0].is_number_integer() ||
            !row[1].is_number_integer() || !is_count(row[2]))
          return std::nullopt;
        // Rows naming the same interval are summed, so [[0,86400,2],[0,86400,3]] loads as one
        // interval with count 5.
        stats.lease_age_histogram[{row[0].get<std::int64_t>(), row[1].get<std::int64_t>()}] +=
            row[2].get<std::uint64_t>();
      }
    } else if (h.is_object()) {
      for (const auto& [key, count] : h.items()) {
        auto interval = parse_interval_key(key);
        if (!interval || !is_count(count)) return std::nullopt;
        stats.lease_age_histogram[*interval] += count.get<std::uint64_t>();
      }
    } else {
      return std::nullopt;
    }
  }
  if (v.contains("leases-per-share-histogram")) {
    if (!v["leases-per-share-histogram"].is_object()) return std::nullopt;
    for (const auto& [leases, count] : v["leases-per-share-histogram"].items()) {
      if (!is_count(count)) return std::nullopt;
      stats.leases_per_share_histogram[leases] = count.get<std::uint64_t>();
    }
  }
  return stats;
}

LeaseCheckingCrawler::LeaseCheckingCrawler(runtime::Clock& clock, fs::path storedir,
                                           const fs::path& state_file,
                                           const fs::path& history_file, ExpirationPolicy policy,
                                           CrawlerSettings settings)
    : ShareCrawler("lease-checker", clock, std::move(storedir), state_file, settings),
      history_file_(crawler_json_path(history_file)),
      policy_(std::move(policy)) {
  // The mode is checked before load_state, so a bad policy throws before any state is read.
  if (policy_.mode != "age" && policy_.mode != "cutoff-date")
    throw BadExpirationModeError(policy_.mode);
  load_state();
}

boost::asio::awaitable<void> LeaseCheckingCrawler::on_start() {
  // Created at start rather than construction: a server that is only built touches nothing.
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink counts as existing and is left
  // alone; a failed write is only logged and the crawl still starts.
  if (!fs::exists(fs::symlink_status(history_file_, ec))) {
    try {
      write_json_atomically(history_file_, json::object());
    } catch (const std::exception& e) {
      runtime::log_msg("lease-checker cannot create " + history_file_.string() + ": " + e.what(),
                       runtime::Level::WEIRD, FACILITY);
    }
  }
  co_await ShareCrawler::on_start();
}

void LeaseCheckingCrawler::add_initial_state(json&) const {}

bool LeaseCheckingCrawler::accepts_state(const json& s) const {
  // A saved cycle-to-date is acceptable when absent, null, or parseable by
  // LeaseCycleStats::from_json.
  return !s.contains("cycle-to-date") || s["cycle-to-date"].is_null() ||
         LeaseCycleStats::from_json(s["cycle-to-date"]).has_value();
}

void LeaseCheckingCrawler::state_loaded() {
  // stats_ is restored only from a state saved mid-cycle with non-null statistics, and otherwise
  // starts empty. The key is then dropped from the live state because stats_ holds those figures
  // and state_to_save writes them back.
  json& s = state();
  stats_ = LeaseCycleStats();
  if (s.contains("cycle-to-date")) {
    if (!s["current-cycle"].is_null() && !s["cycle-to-date"].is_null())
      stats_ = *LeaseCycleStats::from_json(s["cycle-to-date"]);
    s.erase("cycle-to-date");
  }
}

json LeaseCheckingCrawler::state_to_save() const {
  json s = state();
  if (!s["current-cycle"].is_null()) s["cycle-to-date"] = stats_.to_json();
  return s;
}

void LeaseCheckingCrawler::started_cycle(std::int64_t) { stats_ = LeaseCycleStats(); }

bool LeaseCheckingCrawler::expired_by_configured_rule(double expiration_time, double now,
                                                      const std::string& sharetype) const {
  // Share types outside the policy's set, "unknown" among them, are never expired by this rule.
  if (policy_.sharetypes.count(sharetype) == 0) return false;
  const double grant_time = expiration_time - DEFAULT_RENEWAL_TIME;
  if (policy_.mode == "age") {
    // With an override of D seconds, a lease expires once more than D seconds have passed since
    // its grant time, whatever its recorded expiration.
    if (policy_.override_lease_duration)
      return now - grant_time > static_cast<double>(*policy_.override_lease_duration);
    // A lease expiring exactly at now is kept here, though the own rule in process_share already
    // counts it invalid.
    return expiration_time < now;
  }
  // "cutoff-date"; with no cutoff configured nothing is older than it.
  return policy_.cutoff_date && grant_time < static_cast<double>(*policy_.cutoff_date);
}

void LeaseCheckingCrawler::add_space(const std::string& kind, const std::string& sharetype,
                                     std::uint64_t sharebytes, std::uint64_t diskbytes) {
  // Bumps both the plain and the type-suffixed counters: kind "original", type "mutable" and 1000
  // bytes adds 1 to original-shares and original-shares-mutable and 1000 to both sharebytes
  // counters. A type outside the seeded names creates new counters.
  for (const std::string& suffix : {std::string(), "-" + sharetype}) {
    stats_.space_recovered[kind + "-shares" + suffix] += 1;
    stats_.space_recovered[kind + "-sharebytes" + suffix] += sharebytes;
    stats_.space_recovered[kind + "-diskbytes" + suffix] += diskbytes;
  }
}

void LeaseCheckingCrawler::add_bucket(const std::string& kind, const std::string& sharetype,
                                      std::uint64_t diskbytes) {
  stats_.space_recovered[kind + "-buckets"] += 1;
  stats_.space_recovered[kind + "-diskbytes"] += diskbytes;
  // An empty share type, as for a bucket with no processed shares, bumps only the plain counters.
  if (!sharetype.empty()) {
    stats_.space_recovered[kind + "-buckets-" + sharetype] += 1;
    stats_.space_recovered[kind + "-diskbytes-" + sharetype] += diskbytes;
  }
}

LeaseCheckingCrawler::ShareOutcome LeaseCheckingCrawler::process_share(const fs::path& sharefile) {
  // Reading the container or its leases may throw; process_bucket turns those failures into a
  // skipped or corrupt share.
  auto container = get_share_file(sharefile);
  const std::string sharetype(container->sharetype());
  const std::vector<LeaseRef> leases = container->get_leases();
  const double now = clock().now();
  // Usage is taken before any cancellation, so recovered space is the share's size as examined.
  const FileUsage usage = usage_of(sharefile);

  bool any_valid_own = false;
  std::vector<LeaseRef> expired;
  std::vector<LeaseRef> kept;
  for (const LeaseRef& lease : leases) {
    const double expiration = lease->get_expiration_time();
    // Ages fall into day-long intervals: an age of 90000 seconds gives start 86400 and the
    // interval [86400, 172800); a negative age floors into a negative interval.
    const auto age_start =
        static_cast<std::int64_t>(std::floor(lease->get_age(now) / DAY)) * DAY;
    stats_.lease_age_histogram[{age_start, age_start + DAY}] += 1;
    if (expiration > now) any_valid_own = true;
    (expired_by_configured_rule(expiration, now, sharetype) ? expired : kept).push_back(lease);
  }
  // Keys are the lease count as text, so a share with 3 leases adds one to "3".
  stats_.leases_per_share_histogram[std::to_string(leases.size())] += 1;
  add_space("examined", sharetype, usage.size, usage.diskbytes);

  ShareOutcome outcome;
  outcome.sharetype = sharetype;
  outcome.kept_own = any_valid_own;
  outcome.kept_configured = !kept.empty();
  // Leases are cancelled only when expiry is enabled; otherwise the rules are only measured.
  if (policy_.enabled) {
    for (const LeaseRef& lease : expired) {
      const CancelSecret secret = lease->cancel_secret();
      // cancel_lease removes every lease with this secret: spare one that is still wanted.
      bool shared_with_kept = std::any_of(kept.begin(), kept.end(), [&](const LeaseRef& k) {
        return k->cancel_secret().bytes() == secret.bytes();
      });
      if (shared_with_kept) continue;
      try {
        container->cancel_lease(secret);
      } catch (const LeaseIndexError&) {
        // Already removed together with an earlier lease of the same secret.
      }
    }
  }
  std::error_code ec;
  // The actual rule asks whether the file survived, which it does unless cancelling removed it.
  outcome.kept_actual = !policy_.enabled || fs::exists(fs::symlink_status(sharefile, ec));
  if (!outcome.kept_own) add_space("original", sharetype, usage.size, usage.diskbytes);
  if (!outcome.kept_configured) add_space("configured", sharetype, usage.size, usage.diskbytes);
  if (!outcome.kept_actual) add_space("actual", sharetype, usage.size, usage.diskbytes);
  return outcome;
}

void LeaseCheckingCrawler::process_bucket(std::int64_t, const std::string&,
                                          const fs::path& prefixdir,
                                          const std::string& storage_index_b32) {
  const fs::path bucketdir = prefixdir / storage_index_b32;
  // Stats the directory itself, not its contents, so only the directory's own blocks are counted.
  const std::uint64_t bucket_diskbytes = usage_of(bucketdir).diskbytes;
  std::vector<std::pair<std::uint32_t, fs::path>> shares;
  try {
    shares = list_shares(bucketdir);
  } catch (const std::exception& e) {
    runtime::log_msg("lease-checker cannot list " + bucketdir.string() + ": " + e.what(),
                     runtime::Level::WEIRD, FACILITY);
    // A bucket that cannot be listed is skipped entirely, without counting as examined.
    return;
  }
  std::vector<ShareOutcome> outcomes;
  for (const auto& [shnum, sharefile] : shares) {
    try {
      outcomes.push_back(process_share(sharefile));
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::no_such_file_or_directory) continue;  // gone meanwhile
      runtime::log_msg("lease-checker error processing " + sharefile.string() + ": " + e.what(),
                       runtime::Level::WEIRD, FACILITY);
      // An unreadable share is recorded and kept under every rule, so its bucket can never count
      // as removed.
      stats_.corrupt_shares.emplace_back(storage_index_b32, shnum);
      // Fields in declaration order: kept_own, kept_configured, kept_actual, then share type.
      outcomes.push_back({true, true, true, "unknown"});
    } catch (const StorageError& e) {
      runtime::log_msg("lease-checker error processing " + sharefile.string(),
                       runtime::Level::WEIRD, FACILITY);
      stats_.corrupt_shares.emplace_back(storage_index_b32, shnum);
      outcomes.push_back({true, true, true, "unknown"});
    }
  }
  // The bucket takes the share type of its last outcome; a bucket with no outcomes is counted only
  // as examined, with no type.
  const std::string sharetype = outcomes.empty() ? std::string() : outcomes.back().sharetype;
  add_bucket("examined", sharetype, bucket_diskbytes);
  if (outcomes.empty()) return;
  // all_gone(member) is true when no outcome has that kept flag set, the flag chosen through a
  // pointer to member.
  auto all_gone = [&](bool ShareOutcome::*kept) {
    return std::none_of(outcomes.begin(), outcomes.end(),
                        [&](const ShareOutcome& o) { return o.*kept; });
  };
  if (all_gone(&ShareOutcome::kept_own)) add_bucket("original", sharetype, bucket_diskbytes);
  if (all_gone(&ShareOutcome::kept_configured))
    add_bucket("configured", sharetype, bucket_diskbytes);
  if (all_gone(&ShareOutcome::kept_actual)) {
    add_bucket("actual", sharetype, bucket_diskbytes);
    // Bucket first, so that the prefix directory can become empty and be removed too.
    remove_if_empty(bucketdir);
    remove_if_empty(prefixdir);
  }
}

void LeaseCheckingCrawler::remove_if_empty(const fs::path& dir) const {
  // rmdir semantics: a directory that still holds anything stays.
  std::error_code ec;
  // symlink_status keeps a symlink from passing as a directory; an error from is_empty or remove
  // silently leaves the directory.
  if (fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_empty(dir, ec) && !ec)
    fs::remove(dir, ec);
}

json LeaseCheckingCrawler::configured_expiration_mode() const {
  json types = json::array();
  for (const auto& t : policy_.sharetypes) types.push_back(t);
  // Reports [mode, override duration or null, cutoff date or null, share types], the types in the
  // set's sorted order.
  return json::array({policy_.mode,
                      policy_.override_lease_duration ? json(*policy_.override_lease_duration)
                                                      : json(nullptr),
                      policy_.cutoff_date ? json(*policy_.cutoff_date) : json(nullptr), types});
}

json LeaseCheckingCrawler::read_history() const {
  std::optional<json> history = read_json_object(history_file_, "lease-checker history");
  return history ? *history : json::object();
}

void LeaseCheckingCrawler::finished_cycle(std::int64_t cycle) {
  json record = stats_.to_json();
  record["cycle-start-finish-times"] =
      json::array({state()["current-cycle-start-time"], clock().now()});
  record["expiration-enabled"] = policy_.enabled;
  record["configured-expiration-mode"] = configured_expiration_mode();

  json history = read_history();
  history[std::to_string(cycle)] = std::move(record);
  // Oldest by number first; keys that are not cycle numbers go before any cycle.
  auto number = [](const std::string& key) -> std::int64_t {
    try {
      return std::stoll(key);
    } catch (const std::exception&) {
      return -1;
    }
  };
  // Object keys iterate in text order, where "10" precedes "2", so the oldest is found
  // numerically: with cycles 0 to 10 stored, "0" is erased, and a non-numeric key reads as -1 and
  // goes first.
  while (history.size() > MAX_HISTORY_CYCLES) {
    auto oldest = history.begin();
    for (auto it = history.begin(); it != history.end(); ++it) {
      if (number(it.key()) < number(oldest.key())) oldest = it;
    }
    history.erase(oldest);
  }
  write_json_atomically(history_file_, history);
  // Counters are cleared only after the history was written.
  stats_ = LeaseCycleStats();
}

json LeaseCheckingCrawler::get_state() const {
  json s = state();
  s["history"] = read_history();
  if (s["current-cycle"].is_null()) {
    s.erase("cycle-to-date");
    return s;
  }
  json ctd = stats_.to_json();
  ctd["expiration-enabled"] = policy_.enabled;
  ctd["configured-expiration-mode"] = configured_expiration_mode();
  s["cycle-to-date"] = std::move(ctd);

  // p is the completed fraction of the cycle; each counter is scaled as if the rest recovers at
  // the same rate. At p = 0.25 a counter of 100 gives 300 remaining and 400 for the whole cycle,
  // and at p = 0 both are null.
  const double p = get_progress()["cycle-complete-percentage"].get<double>() / 100.0;
  json remaining = json::object(), current = json::object();
  // Only the 48 fixed names are estimated, and at() cannot miss because every LeaseCycleStats
  // starts with them seeded.
  for (const auto& name : space_recovered_counter_names()) {
    if (p > 0) {
      const double counter = static_cast<double>(stats_.space_recovered.at(name));
      const double rest = counter * (1 - p) / p;
      remaining[name] = rest;
      current[name] = counter + rest;
    } else {
      remaining[name] = nullptr;
      current[name] = nullptr;
    }
  }
  s["estimated-remaining-cycle"] = {{"space-recovered", remaining}};
  s["estimated-current-cycle"] = {{"space-recovered", current}};
  return s;
}

}  // namespace ferrowind::storage

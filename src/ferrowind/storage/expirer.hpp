#pragma once
// LeaseCheckingCrawler: looks at every lease of every share, keeps statistics about lease
// ages and about the space expiry would recover, and, when expiry is enabled, cancels the
// leases the configured rule calls expired; a container whose last lease goes is deleted, and
// a storage-index directory or prefix directory left empty by that is removed.
//
// Three rules are applied to every lease:
//   own         expired when its expiration time has passed;
//   configured  the ExpirationPolicy below (never, for a share type not subject to expiry);
//   actual      what really happened: only when expiry is enabled, only the configured rule.
// A share counts as removed by a rule when none of its leases is valid under it; a share
// never loses a lease that the configured rule keeps, nor a lease whose cancel secret it
// shares with one. A share that cannot be read (unknown container version, short or
// inconsistent file, read failure) is logged, listed under "corrupt-shares", and kept by
// every rule with share type "unknown"; the crawl goes on.
//
// State addition "cycle-to-date" (the running cycle's statistics):
//   "corrupt-shares": [[storage index base-32, share number], ...]
//   "space-recovered": counters A-B, A-B-mutable, A-B-immutable (and -unknown where seen)
//       for A in actual, original, configured, examined; B in buckets, shares, sharebytes,
//       diskbytes
//   "lease-age-histogram": [[start, end, count], ...] day-long age intervals, sorted
//   "leases-per-share-histogram": number of leases (text) -> number of shares
// History file: cycle (text) -> {"cycle-start-finish-times", "expiration-enabled",
// "configured-expiration-mode", "lease-age-histogram", "leases-per-share-histogram",
// "corrupt-shares", "space-recovered"}, the 10 most recent cycles.

#include "ferrowind/storage/common.hpp"
#include "ferrowind/storage/crawler.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ferrowind::storage {

// The configured mode is neither "age" nor "cutoff-date". Text:
// "GC mode '<mode>' must be 'age' or 'cutoff-date'".
class BadExpirationModeError : public StorageError {
 public:
  explicit BadExpirationModeError(const std::string& mode);
};

struct ExpirationPolicy {
  bool enabled = false;
  std::string mode = "age";  // "age" or "cutoff-date"
  std::optional<std::int64_t> override_lease_duration;  // mode "age": seconds
  std::optional<std::int64_t> cutoff_date;              // mode "cutoff-date": epoch seconds
  std::set<std::string> sharetypes = {"mutable", "immutable"};
};

// The statistics of one cycle, in memory.
struct LeaseCycleStats {
  std::vector<std::pair<std::string, std::uint32_t>> corrupt_shares;
  std::map<std::string, std::uint64_t> space_recovered;  // all 48 counters present
  std::map<std::pair<std::int64_t, std::int64_t>, std::uint64_t> lease_age_histogram;
  std::map<std::string, std::uint64_t> leases_per_share_histogram;

  LeaseCycleStats();
  nlohmann::json to_json() const;
  // Accepts the histogram as [[start, end, count], ...] or as {"start,end": count}. Nothing
  // when the value does not have the expected shape.
  static std::optional<LeaseCycleStats> from_json(const nlohmann::json& value);
};

// The 48 counter names of "space-recovered".
const std::vector<std::string>& space_recovered_counter_names();

class LeaseCheckingCrawler final : public ShareCrawler {
 public:
  static constexpr std::size_t MAX_HISTORY_CYCLES = 10;
  static CrawlerSettings default_settings() { return {360, 0.1, 1.0, 43200}; }

  // BadExpirationModeError for a mode other than "age" and "cutoff-date";
  // MigratePickleFileError when an older-format state or history file exists.
  LeaseCheckingCrawler(runtime::Clock& clock, std::filesystem::path storedir,
                       const std::filesystem::path& state_file,
                       const std::filesystem::path& history_file, ExpirationPolicy policy,
                       CrawlerSettings settings = default_settings());

  // The crawler state plus "history"; during a cycle "cycle-to-date" (with
  // "expiration-enabled" and "configured-expiration-mode"), "estimated-remaining-cycle" and
  // "estimated-current-cycle"; between cycles no "cycle-to-date".
  nlohmann::json get_state() const override;
  // The history file's object ({} when it is missing or unusable).
  nlohmann::json read_history() const;
  const std::filesystem::path& history_file() const { return history_file_; }
  const LeaseCycleStats& cycle_to_date() const { return stats_; }

 protected:
  void add_initial_state(nlohmann::json& state) const override;
  bool accepts_state(const nlohmann::json& state) const override;
  boost::asio::awaitable<void> on_start() override;
  void state_loaded() override;
  void started_cycle(std::int64_t cycle) override;
  void process_bucket(std::int64_t cycle, const std::string& prefix,
                      const std::filesystem::path& prefixdir,
                      const std::string& storage_index_b32) override;
  void finished_cycle(std::int64_t cycle) override;
  nlohmann::json state_to_save() const override;

 private:
  struct ShareOutcome {
    bool kept_own = true;
    bool kept_configured = true;
    bool kept_actual = true;
    std::string sharetype;
  };
  ShareOutcome process_share(const std::filesystem::path& sharefile);
  bool expired_by_configured_rule(double expiration_time, double now,
                                  const std::string& sharetype) const;
  void add_space(const std::string& kind, const std::string& sharetype,
                 std::uint64_t sharebytes, std::uint64_t diskbytes);
  void add_bucket(const std::string& kind, const std::string& sharetype,
                  std::uint64_t diskbytes);
  void remove_if_empty(const std::filesystem::path& dir) const;
  nlohmann::json configured_expiration_mode() const;

  std::filesystem::path history_file_;
  ExpirationPolicy policy_;
  LeaseCycleStats stats_;
};

}  // namespace ferrowind::storage

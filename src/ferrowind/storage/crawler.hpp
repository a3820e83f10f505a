#pragma once
// ShareCrawler: the slow, resumable walk over every storage-index directory of a storage
// directory that the bucket counter and the lease checker are built on.
//
// The walk visits the 1024 prefix directories (shares/PP) in sorted order and, inside each,
// the storage-index directories in sorted order. It works in slices on the event loop: a
// slice runs until `cpu_slice` seconds of clock time have passed (plus the one bucket or
// prefix in hand), saves the state, and sleeps long enough that the crawler uses about
// `allowed_cpu_percentage` of the processor (at most 299 seconds within a cycle; at least
// `minimum_cycle_time` after a finished cycle). The first slice comes `slow_start` seconds
// after start.
//
// Progress lives in a JSON state file (see crawler_state.hpp), saved after every slice, at
// the end of every cycle and at stop. After a crash the cycle resumes after the last
// complete prefix and the last complete storage-index directory recorded there; work done
// since that save is repeated.
//
// State keys (all subclasses):
//   "version": 1
//   "last-cycle-finished": number of the last finished cycle, or null
//   "current-cycle": number of the running cycle, or null between cycles
//   "last-complete-prefix": the last prefix finished in the running cycle, or null
//   "last-complete-bucket": the last storage-index directory finished, or null
//   "current-cycle-start-time": seconds since the epoch
// Subclasses add their own keys (add_initial_state) and check them when a saved state is
// loaded (accepts_state).
//
// All calls happen on the event-loop thread. A failure inside a slice (a full disk when
// saving, an unexpected file-system error) is logged and the crawler carries on with the
// next slice; it never escapes into the event loop.

#include "runtime/clock.hpp"
#include "runtime/service.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferrowind::storage {

// The 1024 two-character prefix directory names, sorted ("22" ... "zz").
const std::vector<std::string>& all_prefixes();

struct CrawlerSettings {
  double slow_start = 300;              // seconds before the first slice after start
  double allowed_cpu_percentage = 0.1;  // share of the processor, 0 < x <= 1
  double cpu_slice = 1.0;               // seconds of work per slice (negative: one step)
  double minimum_cycle_time = 300;      // least sleep after a finished cycle, seconds
};

class ShareCrawler : public runtime::Service {
 public:
  // Precondition: 0 < settings.allowed_cpu_percentage <= 1. `state_file` is the configured
  // name (see crawler_json_path): MigratePickleFileError when an older-format file exists.
  // The state is loaded here, so get_state() answers before start(). The clock must outlive
  // the crawler.
  ShareCrawler(std::string name, runtime::Clock& clock, std::filesystem::path storedir,
               const std::filesystem::path& state_file, CrawlerSettings settings);
  ~ShareCrawler() override;

  const CrawlerSettings& settings() const { return settings_; }
  const std::filesystem::path& state_file() const { return state_file_; }
  const std::filesystem::path& sharedir() const { return sharedir_; }

  // A copy of the state; subclasses may add computed keys.
  virtual nlohmann::json get_state() const;
  // Between cycles: "cycle-in-progress" false, "next-crawl-time", "remaining-wait-time".
  // During one: "cycle-in-progress" true, "cycle-complete-percentage",
  // "estimated-cycle-complete-time-left", "remaining-sleep-time". Always
  // "estimated-time-per-cycle". Unknown values are null.
  nlohmann::json get_progress() const;

  // Reads the state file; a missing or unusable one gives a fresh state (see the file
  // comment). Called by the constructor of each concrete crawler.
  void load_state();
  // Writes the state file atomically. std::system_error on failure.
  void save_state();

  // Runs one slice now (what the timer does); exposed so that tools and tests can drive a
  // crawler without its timer.
  void start_slice();
  // Whether the crawler is between cycles (before the first one too).
  bool sleeping_between_cycles() const { return sleeping_between_cycles_; }

 protected:
  boost::asio::awaitable<void> on_start() override;
  boost::asio::awaitable<void> on_stop() override;

  runtime::Clock& clock() const { return clock_; }
  nlohmann::json& state() { return state_; }
  const nlohmann::json& state() const { return state_; }
  // Whether the slice that began at `slice_start` has used up its time.
  bool slice_exhausted(double slice_start) const;

  // Hooks. add_initial_state adds the subclass's keys to a fresh or loaded state when they
  // are absent. accepts_state tells whether a loaded state's subclass keys have the expected
  // shapes (a state that fails is replaced by a fresh one). The cycle hooks are called in
  // order started_cycle, (process_prefixdir, finished_prefix) per prefix, finished_cycle.
  virtual void add_initial_state(nlohmann::json& state) const;
  virtual bool accepts_state(const nlohmann::json& state) const;
  // Called at the end of load_state, after add_initial_state, to take over loaded keys.
  virtual void state_loaded();
  virtual void started_cycle(std::int64_t cycle);
  // Processes one prefix directory given its sorted entries. Returns false when the slice
  // ran out before the prefix was done; it is then called again with the same prefix in the
  // next slice. The default calls process_bucket for each storage-index directory after
  // "last-complete-bucket" and records each as complete.
  virtual bool process_prefixdir(std::int64_t cycle, const std::string& prefix,
                                 const std::filesystem::path& prefixdir,
                                 const std::vector<std::string>& buckets, double slice_start);
  virtual void process_bucket(std::int64_t cycle, const std::string& prefix,
                              const std::filesystem::path& prefixdir,
                              const std::string& storage_index_b32);
  virtual void finished_prefix(std::int64_t cycle, const std::string& prefix);
  virtual void finished_cycle(std::int64_t cycle);
  virtual void yielding(double sleep_time);
  // The state as written to the file; the default is the state itself.
  virtual nlohmann::json state_to_save() const;

 private:
  nlohmann::json fresh_state() const;
  bool valid_base_state(const nlohmann::json& state) const;
  // Runs prefixes until the cycle ends (true) or the slice is used up (false).
  bool run_current_prefixes(double slice_start);
  const std::vector<std::string>& list_prefix(const std::string& prefix);
  void schedule_slice(double delay);
  void slice_from_timer();

  std::string name_;
  runtime::Clock& clock_;
  std::filesystem::path sharedir_;
  std::filesystem::path state_file_;
  CrawlerSettings settings_;
  nlohmann::json state_;

  std::unique_ptr<runtime::DelayedCall> pending_;
  bool sleeping_between_cycles_ = true;
  std::optional<double> next_wake_time_;
  std::optional<double> last_prefix_elapsed_;
  std::optional<double> last_cycle_elapsed_;
  // The listing of the prefix in hand, so that a resumed slice does not list it again.
  std::string cached_prefix_;
  std::vector<std::string> cached_listing_;
};

}  // namespace ferrowind::storage

/*
 * Implements the resumable share crawl. A timer calls start_slice, which runs run_current_prefixes
 * over the sorted prefix list. Each prefix directory is listed once, cached, and handed to
 * process_prefixdir, which calls process_bucket for each storage-index directory and records
 * progress in the JSON state. The state is saved after each slice, and the next slice is scheduled
 * after a sleep sized to the allowed processor share. load_state must run before any slice,
 * because the slice code indexes the state keys it fills in. The virtual hooks default to doing
 * nothing, so subclasses supply the per-bucket work and their extra state keys.
 */
#include "ferrowind/storage/crawler.hpp"

#include "ferrowind/storage/crawler_state.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "runtime/log.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

namespace ferrowind::storage {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Ceiling on the sleep between slices inside a cycle, and the sleep used after a failed slice; the
// sleep after a finished cycle may exceed it.
constexpr double MAX_SLEEP_WITHIN_CYCLE = 299;
constexpr const char* FACILITY = "varno.storage";

// Cycle numbers count up from 0 by one a cycle; anything near the limits of the integer
// types is damage, and refusing it keeps "+ 1" from overflowing.
bool is_cycle_number(const json& v) {
  // Negative numbers, floats and values at or above 2^53 (9007199254740992) are refused;
  // is_number_integer accepts both signed and unsigned JSON integers.
  return v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
         v.get<std::int64_t>() < (std::int64_t{1} << 53);
}
bool is_null_or_string(const json& v) { return v.is_null() || v.is_string(); }

}  // namespace

// Each ten-bit value i is put in the top bits of a 16-bit value (i * 64 is i << 6), so the first
// two base-32 characters of those two bytes, five bits each, spell exactly i; for example, i = 1
// gives value 64, bytes 0x00 0x40. The list is built once and sorted so that validation, progress
// and resumption can use binary search.
const std::vector<std::string>& all_prefixes() {
  static const std::vector<std::string> prefixes = [] {
    std::vector<std::string> out;
    out.reserve(1024);
    for (unsigned i = 0; i < 1024; ++i) {
      const unsigned value = i * 64;
      const char bytes[2] = {static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
      out.push_back(util::b2a(std::string_view(bytes, 2)).substr(0, 2));
    }
    std::sort(out.begin(), out.end());
    return out;
  }();
  return prefixes;
}

// crawler_json_path may throw MigratePickleFileError here, so construction fails; the state stays
// empty until load_state is called.
ShareCrawler::ShareCrawler(std::string name, runtime::Clock& clock, fs::path storedir,
                           const fs::path& state_file, CrawlerSettings settings)
    : runtime::Service(name),
      name_(std::move(name)),
      clock_(clock),
      sharedir_(StoreDir(std::move(storedir)).shares()),
      state_file_(crawler_json_path(state_file)),
      settings_(settings) {
  // A zero share would divide by zero in start_slice's sleep formula; above 1 the computed sleep
  // would be negative before clamping.
  FERROWIND_ASSERT(settings_.allowed_cpu_percentage > 0 &&
                   settings_.allowed_cpu_percentage <= 1);
}

ShareCrawler::~ShareCrawler() = default;

// The hook runs after the base keys are set, so a subclass adds its keys beside them; the start
// time is stamped now although no cycle has begun.
json ShareCrawler::fresh_state() const {
  json state = {{"version", 1},
                {"last-cycle-finished", nullptr},
                {"current-cycle", nullptr},
                {"last-complete-prefix", nullptr},
                {"last-complete-bucket", nullptr},
                {"current-cycle-start-time", clock_.now()}};
  add_initial_state(state);
  return state;
}

// Missing keys and nulls pass, since load_state fills them in afterwards; only a present, non-null
// value of the wrong shape rejects the state. A last-complete-prefix must be one of the 1024 known
// names, because run_current_prefixes resumes from its position in that list.
bool ShareCrawler::valid_base_state(const json& s) const {
  auto null_or = [&](const char* key, auto&& check) {
    return !s.contains(key) || s[key].is_null() || check(s[key]);
  };
  if (!s.contains("version") || s["version"] != 1) return false;
  if (!null_or("last-cycle-finished", is_cycle_number)) return false;
  if (!null_or("current-cycle", is_cycle_number)) return false;
  if (!null_or("current-cycle-start-time", [](const json& v) { return v.is_number(); }))
    return false;
  if (s.contains("last-complete-bucket") && !is_null_or_string(s["last-complete-bucket"]))
    return false;
  if (s.contains("last-complete-prefix") && !s["last-complete-prefix"].is_null()) {
    const json& p = s["last-complete-prefix"];
    const auto& prefixes = all_prefixes();
    if (!p.is_string() ||
        !std::binary_search(prefixes.begin(), prefixes.end(), p.get<std::string>()))
      return false;
  }
  return true;
}

void ShareCrawler::load_state() {
  // A missing file gives nullopt silently; an unreadable or non-object file is logged by
  // read_json_object and also gives nullopt.
  std::optional<json> loaded = read_json_object(state_file_, "crawler state");
  // accepts_state is consulted only when the base layout is already valid; a rejected state is
  // discarded whole, not repaired.
  if (loaded && !(valid_base_state(*loaded) && accepts_state(*loaded))) {
    runtime::log_msg("crawler state " + state_file_.string() +
                         " has an unknown version or layout; starting a fresh cycle",
                     runtime::Level::WEIRD, FACILITY);
    loaded.reset();
  }
  if (!loaded) {
    state_ = fresh_state();
  } else {
    state_ = std::move(*loaded);
    // Keys absent from an otherwise valid file become null so the slice code can index them
    // directly; a null start time is replaced because the cycle-time estimate reads it as a
    // double.
    for (const char* key : {"last-cycle-finished", "current-cycle", "last-complete-prefix",
                            "last-complete-bucket"}) {
      if (!state_.contains(key)) state_[key] = nullptr;
    }
    if (!state_.contains("current-cycle-start-time") ||
        state_["current-cycle-start-time"].is_null())
      state_["current-cycle-start-time"] = clock_.now();
    add_initial_state(state_);
  }
  // A cached listing could belong to progress from before this load, so it is dropped before any
  // slice runs.
  cached_prefix_.clear();
  cached_listing_.clear();
  state_loaded();
}

json ShareCrawler::state_to_save() const { return state_; }

void ShareCrawler::save_state() { write_json_atomically(state_file_, state_to_save()); }

json ShareCrawler::get_state() const { return state_; }

json ShareCrawler::get_progress() const {
  json p = json::object();
  const double now = clock_.now();
  if (state_["current-cycle"].is_null()) {
    p["cycle-in-progress"] = false;
    // The wake time exists only once a timer has been scheduled, so before the first scheduling
    // both fields are null.
    p["next-crawl-time"] = next_wake_time_ ? json(*next_wake_time_) : json(nullptr);
    p["remaining-wait-time"] = next_wake_time_ ? json(*next_wake_time_ - now) : json(nullptr);
  } else {
    const auto& prefixes = all_prefixes();
    // index is the position of the last complete prefix in the sorted list, 0 when none; index 256
    // gives 25%, and with 0.5 s for the last prefix the time left is (1024 - 256) * 0.5 = 384 s.
    std::size_t index = 0;
    if (state_["last-complete-prefix"].is_string()) {
      auto it = std::lower_bound(prefixes.begin(), prefixes.end(),
                                 state_["last-complete-prefix"].get<std::string>());
      index = static_cast<std::size_t>(it - prefixes.begin());
    }
    p["cycle-in-progress"] = true;
    p["cycle-complete-percentage"] = 100.0 * static_cast<double>(index) / 1024.0;
    p["estimated-cycle-complete-time-left"] =
        last_prefix_elapsed_ ? json((1024.0 - static_cast<double>(index)) * *last_prefix_elapsed_)
                             : json(nullptr);
    // No wake time is set while a slice runs, so this is 0 then; a wake time already past also
    // gives 0.
    p["remaining-sleep-time"] =
        next_wake_time_ ? std::max(0.0, *next_wake_time_ - now) : 0.0;
  }
  // A measured full cycle wins; otherwise the last prefix's time is scaled to all 1024 prefixes,
  // so 0.5 s gives 512 s.
  if (last_cycle_elapsed_) {
    p["estimated-time-per-cycle"] = *last_cycle_elapsed_;
  } else if (last_prefix_elapsed_) {
    p["estimated-time-per-cycle"] = 1024.0 * *last_prefix_elapsed_;
  } else {
    p["estimated-time-per-cycle"] = nullptr;
  }
  return p;
}

boost::asio::awaitable<void> ShareCrawler::on_start() {
  // The flag stays true until run_current_prefixes begins work in the first slice.
  sleeping_between_cycles_ = true;
  schedule_slice(settings_.slow_start);
  co_return;
}

boost::asio::awaitable<void> ShareCrawler::on_stop() {
  // The pending call handle is released and the wake time forgotten before saving; a save failure
  // is logged rather than thrown so stopping still completes.
  pending_.reset();
  next_wake_time_.reset();
  try {
    save_state();
  } catch (const std::exception& e) {
    runtime::log_msg(name_ + ": cannot save crawler state at stop: " + e.what(),
                     runtime::Level::BAD, FACILITY);
  }
  co_return;
}

void ShareCrawler::schedule_slice(double delay) {
  next_wake_time_ = clock_.now() + delay;
  pending_ = clock_.call_later(delay, [this] { slice_from_timer(); });
}

void ShareCrawler::slice_from_timer() {
  // The call has fired, so its handle is dropped; a timer that fires after stop runs no slice.
  pending_.reset();
  if (!running()) return;
  start_slice();
}

bool ShareCrawler::slice_exhausted(double slice_start) const {
  return clock_.now() - slice_start > settings_.cpu_slice;
}

void ShareCrawler::start_slice() {
  const double start = clock_.now();
  // Cleared for the slice's duration, so get_progress reports no remaining sleep while work is
  // under way.
  next_wake_time_.reset();
  bool finished_cycle = false;
  bool failed = false;
  try {
    // The state is saved after every slice, whether it ended by running out of time or by
    // finishing the cycle.
    finished_cycle = run_current_prefixes(start);
    save_state();
  } catch (const std::exception& e) {
    // Keep going, but not in a tight loop: the next slice retries later.
    failed = true;
    runtime::log_msg(name_ + ": crawler slice failed: " + e.what(), runtime::Level::BAD,
                     FACILITY);
  }
  // If the service is no longer running, no further slice is scheduled.
  if (!running()) return;
  const double elapsed = std::max(0.0, clock_.now() - start);
  const double pct = settings_.allowed_cpu_percentage;
  // Sleeping elapsed / pct - elapsed makes work take pct of wall time: 1 s of work at 0.1 gives 9
  // s of sleep, so 1 s in every 10; at pct 1 the sleep is 0. The max with 0 above absorbs a clock
  // that stepped backwards.
  double sleep_time = std::clamp(elapsed / pct - elapsed, 0.0, MAX_SLEEP_WITHIN_CYCLE);
  // After a failure the full 299 s is used, so a persistent error does not retry in a tight loop.
  if (failed) sleep_time = MAX_SLEEP_WITHIN_CYCLE;
  if (finished_cycle) {
    // This can exceed the 299 s cap; the default minimum_cycle_time gives 300 s.
    sleep_time = std::max(sleep_time, settings_.minimum_cycle_time);
    sleeping_between_cycles_ = true;
  }
  yielding(sleep_time);
  schedule_slice(sleep_time);
}

// Repeated calls for the same prefix reuse the listing, so a prefix resumed in a later slice skips
// the directory scan.
const std::vector<std::string>& ShareCrawler::list_prefix(const std::string& prefix) {
  if (cached_prefix_ == prefix) return cached_listing_;
  cached_listing_.clear();
  std::error_code ec;
  fs::directory_iterator it(sharedir_ / prefix, ec);
  // A prefix directory that does not exist or is not a directory simply holds no shares and gives
  // an empty listing silently; other errors are logged and also leave the listing empty.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    runtime::log_msg(name_ + ": cannot list " + (sharedir_ / prefix).string() + ": " +
                         ec.message(),
                     runtime::Level::WEIRD, FACILITY);
  }
  // An error while advancing ends the loop, keeping the entries read so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    cached_listing_.push_back(it->path().filename().string());
  }
  // Sorted so buckets are visited in order and last-complete-bucket can be compared with <=.
  std::sort(cached_listing_.begin(), cached_listing_.end());
  // The cache is set even after a failed listing, so the prefix is not listed again while it stays
  // the one in hand.
  cached_prefix_ = prefix;
  return cached_listing_;
}

bool ShareCrawler::run_current_prefixes(double slice_start) {
  // A null current-cycle means no cycle is running, so a new one starts one past the last
  // finished, or at 0 the first time; clearing the resume markers makes it begin at the first
  // prefix.
  if (state_["current-cycle"].is_null()) {
    const json& last = state_["last-cycle-finished"];
    const std::int64_t cycle = last.is_null() ? 0 : last.get<std::int64_t>() + 1;
    state_["current-cycle"] = cycle;
    state_["current-cycle-start-time"] = clock_.now();
    state_["last-complete-prefix"] = nullptr;
    state_["last-complete-bucket"] = nullptr;
    sleeping_between_cycles_ = false;
    started_cycle(cycle);
  }
  // Also cleared when resuming a cycle loaded from a state file, where the block above is skipped.
  sleeping_between_cycles_ = false;
  const std::int64_t cycle = state_["current-cycle"].get<std::int64_t>();
  const auto& prefixes = all_prefixes();
  auto it = prefixes.begin();
  // Resumption starts just after the last complete prefix; upper_bound relies on the list being
  // sorted and on valid_base_state having checked that the name is in it.
  if (state_["last-complete-prefix"].is_string()) {
    it = std::upper_bound(prefixes.begin(), prefixes.end(),
                          state_["last-complete-prefix"].get<std::string>());
  }
  for (; it != prefixes.end(); ++it) {
    const double prefix_start = clock_.now();
    const std::vector<std::string>& listing = list_prefix(*it);
    // When the slice runs out inside a prefix, last-complete-prefix is not advanced, so the next
    // slice repeats the prefix and last-complete-bucket lets it skip buckets already done.
    if (!process_prefixdir(cycle, *it, sharedir_ / *it, listing, slice_start)) return false;
    // last-complete-bucket is left as it stands when moving on; process_prefixdir skips any bucket
    // that sorts at or before it.
    state_["last-complete-prefix"] = *it;
    last_prefix_elapsed_ = clock_.now() - prefix_start;
    finished_prefix(cycle, *it);
    // The check after each prefix lets a negative cpu_slice run one step per slice; the last
    // prefix never stops here, so the cycle's end is recorded in the same slice.
    if (slice_exhausted(slice_start) && std::next(it) != prefixes.end()) return false;
  }
  // Closing the cycle: the resume markers are cleared and current-cycle becomes null, so the next
  // slice starts the following number.
  state_["last-complete-prefix"] = nullptr;
  state_["last-complete-bucket"] = nullptr;
  state_["last-cycle-finished"] = cycle;
  state_["current-cycle"] = nullptr;
  last_cycle_elapsed_ = clock_.now() - state_["current-cycle-start-time"].get<double>();
  // The listing cache is dropped so nothing carries over into the next cycle.
  cached_prefix_.clear();
  cached_listing_.clear();
  finished_cycle(cycle);
  return true;
}

bool ShareCrawler::process_prefixdir(std::int64_t cycle, const std::string& prefix,
                                     const fs::path& prefixdir,
                                     const std::vector<std::string>& buckets,
                                     double slice_start) {
  for (const std::string& bucket : buckets) {
    const json& last = state_["last-complete-bucket"];
    // Buckets at or before the recorded one are skipped, so a prefix resumed mid-way continues
    // after the last finished bucket.
    if (last.is_string() && bucket <= last.get_ref<const std::string&>()) continue;
    process_bucket(cycle, prefix, prefixdir, bucket);
    state_["last-complete-bucket"] = bucket;
    // The time check follows the bucket, so each slice completes at least one bucket.
    if (slice_exhausted(slice_start)) return false;
  }
  return true;
}

// The defaults do nothing and accept any subclass keys, so a bare ShareCrawler only walks the
// directories.
void ShareCrawler::add_initial_state(json&) const {}
bool ShareCrawler::accepts_state(const json&) const { return true; }
void ShareCrawler::state_loaded() {}
void ShareCrawler::started_cycle(std::int64_t) {}
void ShareCrawler::process_bucket(std::int64_t, const std::string&, const fs::path&,
                                  const std::string&) {}
void ShareCrawler::finished_prefix(std::int64_t, const std::string&) {}
void ShareCrawler::finished_cycle(std::int64_t) {}
void ShareCrawler::yielding(double) {}

}  // namespace ferrowind::storage

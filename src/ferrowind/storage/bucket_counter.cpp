/*
 * Keeps, in the crawler's JSON state, a per-cycle count of entries for each prefix directory, and
 * at the end of a cycle turns a full set of counts into one total. The constructor loads saved
 * state. process_prefixdir then records counts and samples one prefix at a time, and
 * finished_cycle totals a complete cycle and prunes counts and samples of other cycles.
 */
#include "ferrowind/storage/bucket_counter.hpp"

#include <algorithm>

namespace ferrowind::storage {

using nlohmann::json;

BucketCountingCrawler::BucketCountingCrawler(runtime::Clock& clock,
                                             std::filesystem::path storedir,
                                             const std::filesystem::path& state_file,
                                             int num_sample_prefixes, CrawlerSettings settings)
    : ShareCrawler("bucket-counter", clock, std::move(storedir), state_file, settings),
      num_sample_prefixes_(num_sample_prefixes) {
  // Called in this constructor, after the base is built, so any virtual calls load_state makes
  // reach this class's overrides.
  load_state();
}

std::optional<std::uint64_t> BucketCountingCrawler::last_complete_bucket_count() const {
  const json& v = state()["last-complete-bucket-count"];
  // Both null (no complete cycle yet) and any non-unsigned value yield nothing.
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

void BucketCountingCrawler::add_initial_state(json& s) const {
  // Only missing keys are added, so values from a loaded file survive.
  if (!s.contains("bucket-counts")) s["bucket-counts"] = json::object();
  if (!s.contains("last-complete-bucket-count")) s["last-complete-bucket-count"] = nullptr;
  if (!s.contains("storage-index-samples")) s["storage-index-samples"] = json::object();
}

bool BucketCountingCrawler::accepts_state(const json& s) const {
  // Each key may be absent, but a present one must have the right shape; for example,
  // {"bucket-counts":{"3":{"00":-1}}} is refused because -1 is not an unsigned number.
  if (s.contains("bucket-counts")) {
    if (!s["bucket-counts"].is_object()) return false;
    for (const auto& [cycle, counts] : s["bucket-counts"].items()) {
      if (!counts.is_object()) return false;
      for (const auto& [prefix, count] : counts.items()) {
        if (!count.is_number_unsigned()) return false;
      }
    }
  }
  if (s.contains("last-complete-bucket-count") && !s["last-complete-bucket-count"].is_null() &&
      !s["last-complete-bucket-count"].is_number_unsigned())
    return false;
  if (s.contains("storage-index-samples") && !s["storage-index-samples"].is_object())
    return false;
  return true;
}

bool BucketCountingCrawler::process_prefixdir(std::int64_t cycle, const std::string& prefix,
                                              const std::filesystem::path&,
                                              const std::vector<std::string>& buckets, double) {
  json& s = state();
  // The cycle is keyed as decimal text because JSON object keys are strings; the same prefix in
  // the same cycle overwrites its earlier count.
  s["bucket-counts"][std::to_string(cycle)][prefix] = buckets.size();
  const auto& prefixes = all_prefixes();
  // A negative sample count becomes 0, and the count is clipped to the prefix list; with 1, only
  // the first prefix is sampled.
  const auto samples = static_cast<std::size_t>(std::max(0, num_sample_prefixes_));
  auto end = prefixes.begin() + static_cast<std::ptrdiff_t>(std::min(samples, prefixes.size()));
  if (std::find(prefixes.begin(), end, prefix) != end) {
    s["storage-index-samples"][prefix] = json::array({cycle, buckets});
  }
  return true;
}

void BucketCountingCrawler::finished_cycle(std::int64_t cycle) {
  json& s = state();
  const std::string key = std::to_string(cycle);
  json& all_counts = s["bucket-counts"];
  // A cycle is complete only when every prefix has a count. Its counts are then summed, so three
  // prefixes with 2, 0 and 5 entries give 7, and all other cycles' counts are dropped. An
  // incomplete cycle leaves the total untouched.
  if (all_counts.contains(key) && all_counts[key].size() == all_prefixes().size()) {
    std::uint64_t total = 0;
    for (const auto& [prefix, count] : all_counts[key].items()) total += count.get<std::uint64_t>();
    s["last-complete-bucket-count"] = total;
    json kept = json::object();
    kept[key] = std::move(all_counts[key]);
    all_counts = std::move(kept);
  }
  json& samples = s["storage-index-samples"];
  // Samples whose first element is not this cycle number are erased. erase returns the following
  // iterator, which keeps the loop valid.
  for (auto it = samples.begin(); it != samples.end();) {
    const json& v = *it;
    bool current = v.is_array() && !v.empty() && v[0].is_number_integer() &&
                   v[0].get<std::int64_t>() == cycle;
    it = current ? std::next(it) : samples.erase(it);
  }
}

}  // namespace ferrowind::storage

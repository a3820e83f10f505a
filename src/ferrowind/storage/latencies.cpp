/*
 * Keeps a bounded window of latency samples per category and turns each window into summary
 * figures on demand. add appends at the back and trims from the front, so each deque holds the
 * newest MAX_SAMPLES in arrival order. summary copies and sorts each window, which leaves the
 * stored order untouched and costs one sort per category per call.
 */
#include "ferrowind/storage/latencies.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace ferrowind::storage {

namespace {

struct Percentile {
  const char* key;
  double p;
  std::size_t minimum_samples;
};

// The minimum sample counts rise toward the tails: 99.9 needs 1000 samples, the whole window,
// before it reports anything.
constexpr Percentile PERCENTILES[] = {
    {"01_0_percentile", 0.01, 100}, {"10_0_percentile", 0.1, 10},
    {"50_0_percentile", 0.5, 10},   {"90_0_percentile", 0.9, 10},
    {"95_0_percentile", 0.95, 20},  {"99_0_percentile", 0.99, 100},
    {"99_9_percentile", 0.999, 1000},
};

}  // namespace

void Latencies::add(const std::string& category, double seconds) {
  auto& samples = samples_[category];
  samples.push_back(seconds);
  while (samples.size() > MAX_SAMPLES) samples.pop_front();
}

std::map<std::string, Latencies::Figures> Latencies::summary() const {
  std::map<std::string, Figures> out;
  for (const auto& [category, samples] : samples_) {
    if (samples.empty()) continue;
    std::vector<double> sorted(samples.begin(), samples.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    Figures figures;
    figures["samplesize"] = static_cast<double>(n);
    // With n = 1 the "mean" key is present but holds no value.
    figures["mean"] = n > 1 ? std::optional<double>(
                                  std::accumulate(sorted.begin(), sorted.end(), 0.0) /
                                  static_cast<double>(n))
                            : std::nullopt;
    for (const Percentile& pc : PERCENTILES) {
      std::optional<double> value;
      if (n >= pc.minimum_samples) {
        // Worked example: n = 10 and p = 0.5 give floor(5.0) = 5, so sorted[5], the sixth smallest
        // sample; the min keeps the index inside the vector.
        const auto index = static_cast<std::size_t>(std::floor(pc.p * static_cast<double>(n)));
        value = sorted[std::min(index, n - 1)];
      }
      // Assigning an empty optional still creates the key, so every percentile key appears for
      // every category, empty until its minimum is met.
      figures[pc.key] = value;
    }
    out[category] = std::move(figures);
  }
  return out;
}

}  // namespace ferrowind::storage

#pragma once
// Latency samples of the storage server's operations: the newest 1000 per category, and the
// summary figures the status pages show.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace ferrowind::storage {

class Latencies {
 public:
  static constexpr std::size_t MAX_SAMPLES = 1000;

  // Appends a sample in seconds, dropping the oldest of the category beyond MAX_SAMPLES.
  void add(const std::string& category, double seconds);

  // For every category with samples: "samplesize", "mean" (absent value for a single sample)
  // and the percentile keys "01_0_percentile" ... "99_9_percentile", each the sorted sample
  // at floor(p * n), absent while n is below the percentile's minimum sample count.
  using Figures = std::map<std::string, std::optional<double>>;
  std::map<std::string, Figures> summary() const;

 private:
  std::map<std::string, std::deque<double>> samples_;
};

}  // namespace ferrowind::storage

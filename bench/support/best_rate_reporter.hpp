#pragma once
// The reporting shared by the benchmark programs that compare our code with a raw primitive:
// with repetitions, every benchmark runs several times in random order and the table shows
// only the aggregates; the best rate of each benchmark is kept for the ratios printed after
// the table.

#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace bench {

class BestRateReporter : public benchmark::ConsoleReporter {
 public:
  BestRateReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override;

  // Best bytes_per_second (or items_per_second) by benchmark name and arguments
  // ("BM_Calls/8"); 0 when it did not run.
  double best(const std::string& name) const;

 private:
  std::map<std::string, double> best_;
};

// benchmark::Initialize with `repetitions` random-interleaved repetitions of at least
// `min_time` seconds each; flags given on the command line win over these defaults.
void initialize_with_defaults(int argc, char** argv, int repetitions, double min_time);

}  // namespace bench

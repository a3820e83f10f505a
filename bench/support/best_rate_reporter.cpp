/*
 * Keeps, for each benchmark name, the highest bytes or items per second of any error-free
 * iteration run, while the console table shows only the aggregates when repetitions produced them.
 */
#include "best_rate_reporter.hpp"

#include <algorithm>
#include <vector>

namespace bench {

void BestRateReporter::ReportRuns(const std::vector<Run>& runs) {
  std::vector<Run> aggregates;
  for (const Run& run : runs) {
    if (run.run_type == Run::RT_Aggregate) aggregates.push_back(run);
    // Aggregate and errored runs never feed best_, so a failed or skipped iteration cannot set a
    // rate.
    if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
    for (const char* counter : {"bytes_per_second", "items_per_second"}) {
      const auto it = run.counters.find(counter);
      if (it == run.counters.end()) continue;
      const auto& name = run.run_name;
      // Both counters land in the same slot; operator[] starts a new name at 0, and max keeps the
      // largest rate reported.
      double& slot = best_[name.args.empty() ? name.function_name
                                             : name.function_name + "/" + name.args];
      slot = std::max(slot, it->second.value);
    }
  }
  // With repetitions, only the aggregates (mean, median, spread) make the table.
  ConsoleReporter::ReportRuns(aggregates.empty() ? runs : aggregates);
}

double BestRateReporter::best(const std::string& name) const {
  const auto it = best_.find(name);
  return it == best_.end() ? 0 : it->second;
}

void initialize_with_defaults(int argc, char** argv, int repetitions, double min_time) {
  std::vector<std::string> defaults{
      "--benchmark_repetitions=" + std::to_string(repetitions),
      "--benchmark_enable_random_interleaving=true",
      "--benchmark_min_time=" + std::to_string(min_time)};
  // The defaults come before the command-line flags, so a flag the user repeats is parsed later
  // and wins.
  std::vector<char*> args{argv[0]};
  for (auto& flag : defaults) args.push_back(flag.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
}

}  // namespace bench

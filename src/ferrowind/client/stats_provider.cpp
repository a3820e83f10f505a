/*
 * Gathers node statistics. StatsProvider keeps named counters and a list of producers whose
 * figures it merges, and it owns a CPUUsageMonitor child that it registers as one of them. The
 * monitor takes a sample on start and then every CPU_SAMPLE_INTERVAL through the clock's delayed
 * calls; each callback takes a sample and schedules the next.
 */
#include "ferrowind/client/stats_provider.hpp"

#include <time.h>

#include <algorithm>

namespace ferrowind::client {

namespace asio = boost::asio;

double process_cpu_time() {
  timespec ts{};
  // A failed clock read counts as 0 CPU seconds.
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

CPUUsageMonitor::CPUUsageMonitor(runtime::Clock& clock, std::function<double()> cpu_time)
    : Service("cpu_monitor"), clock_(clock), cpu_time_(std::move(cpu_time)), initial_cpu_(cpu_time_()) {}

CPUUsageMonitor::~CPUUsageMonitor() = default;

asio::awaitable<void> CPUUsageMonitor::on_start() {
  check();
  schedule();
  co_return;
}

asio::awaitable<void> CPUUsageMonitor::on_stop() {
  next_.reset();
  co_return;
}

void CPUUsageMonitor::schedule() {
  // Each run re-arms itself, so sampling goes on until on_stop resets next_.
  next_ = clock_.call_later(CPU_SAMPLE_INTERVAL, [this] {
    check();
    schedule();
  });
}

void CPUUsageMonitor::check() {
  samples_.emplace_back(clock_.monotonic(), cpu_time_());
  while (samples_.size() > CPU_SAMPLES_KEPT) samples_.pop_front();
}

std::map<std::string, double> CPUUsageMonitor::get_stats() const {
  std::map<std::string, double> stats;
  const std::pair<std::size_t, const char*> averages[] = {
      {1, "cpu_monitor.1min_avg"}, {5, "cpu_monitor.5min_avg"}, {15, "cpu_monitor.15min_avg"}};
  for (const auto& [back, name] : averages) {
    // An average over `back` intervals needs back + 1 samples: 2 for 1min and 16 for 15min, which
    // is exactly CPU_SAMPLES_KEPT. Example: samples (0 s, 10) and (60 s, 13) give 3 / 60 = 0.05.
    if (samples_.size() <= back) continue;
    const auto& newest = samples_.back();
    const auto& older = samples_[samples_.size() - 1 - back];
    const double wall = newest.first - older.first;
    if (wall > 0) stats[name] = (newest.second - older.second) / wall;
  }
  // The total is measured against the CPU time read in the constructor.
  if (!samples_.empty()) stats["cpu_monitor.total"] = samples_.back().second - initial_cpu_;
  return stats;
}

StatsProvider::StatsProvider(runtime::Clock& clock, std::function<double()> cpu_time)
    : MultiService("stats_provider") {
  cpu_monitor_ = &add_service(std::make_unique<CPUUsageMonitor>(clock, std::move(cpu_time)));
  register_producer(*cpu_monitor_);
}

void StatsProvider::count(const std::string& name, std::int64_t delta) { counters_[name] += delta; }

void StatsProvider::register_producer(const IStatsProducer& producer) { producers_.push_back(&producer); }

void StatsProvider::unregister_producer(const IStatsProducer& producer) {
  std::erase(producers_, &producer);
}

StatsProvider::Stats StatsProvider::get_stats() const {
  Stats result;
  result.counters = counters_;
  for (const IStatsProducer* producer : producers_) {
    // When two producers report the same name, the later producer's value wins.
    for (auto& [name, value] : producer->get_stats()) result.stats[name] = value;
  }
  return result;
}

}  // namespace ferrowind::client

#pragma once
// The node's statistics: named counters that any part of the node moves (count), and
// producers of current figures (IStatsProducer), gathered by get_stats() into
// {"counters": ..., "stats": ...} for the status pages.
//
// The provider's child CPUUsageMonitor samples the process's CPU time every
// CPU_SAMPLE_INTERVAL seconds of the injected clock and reports the share of one CPU used
// over the last 1, 5 and 15 intervals.
//
// Everything runs on the event loop.

#include "runtime/clock.hpp"
#include "runtime/service.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ferrowind::client {

inline constexpr double CPU_SAMPLE_INTERVAL = 60;
inline constexpr std::size_t CPU_SAMPLES_KEPT = 16;

class IStatsProducer {
 public:
  virtual ~IStatsProducer() = default;
  virtual std::map<std::string, double> get_stats() const = 0;
};

// CPU seconds this process has used (user and system, all threads).
double process_cpu_time();

class CPUUsageMonitor final : public runtime::Service, public IStatsProducer {
 public:
  // `cpu_time` answers the process's CPU seconds (process_cpu_time, or a test's source).
  explicit CPUUsageMonitor(runtime::Clock& clock, std::function<double()> cpu_time = process_cpu_time);
  ~CPUUsageMonitor() override;

  // "cpu_monitor.1min_avg", "cpu_monitor.5min_avg", "cpu_monitor.15min_avg" (CPU seconds per
  // wall second between the newest sample and the one 1, 5 or 15 places before it; absent
  // until that sample exists) and "cpu_monitor.total" (CPU seconds since the first sample).
  std::map<std::string, double> get_stats() const override;
  // Takes one (wall time, CPU time) sample now, dropping the oldest beyond CPU_SAMPLES_KEPT.
  void check();

 protected:
  boost::asio::awaitable<void> on_start() override;
  boost::asio::awaitable<void> on_stop() override;

 private:
  void schedule();

  runtime::Clock& clock_;
  std::function<double()> cpu_time_;
  double initial_cpu_;
  std::deque<std::pair<double, double>> samples_;
  std::unique_ptr<runtime::DelayedCall> next_;
};

class StatsProvider final : public runtime::MultiService {
 public:
  // Makes and registers its CPUUsageMonitor child.
  explicit StatsProvider(runtime::Clock& clock, std::function<double()> cpu_time = process_cpu_time);

  // Adds `delta` to the counter (a new counter starts at 0).
  void count(const std::string& name, std::int64_t delta = 1);
  // The producer must outlive the provider, or be unregistered first.
  void register_producer(const IStatsProducer& producer);
  void unregister_producer(const IStatsProducer& producer);

  struct Stats {
    std::map<std::string, std::int64_t> counters;
    std::map<std::string, double> stats;  // the union of every producer's figures
  };
  Stats get_stats() const;
  const std::map<std::string, std::int64_t>& counters() const { return counters_; }
  CPUUsageMonitor& cpu_monitor() const { return *cpu_monitor_; }

 private:
  std::map<std::string, std::int64_t> counters_;
  std::vector<const IStatsProducer*> producers_;
  CPUUsageMonitor* cpu_monitor_ = nullptr;
};

}  // namespace ferrowind::client

// One bucket-counter cycle over a storage directory of 100,000 shares, on the real clock at
// the default processor share (10 %, 1-second slices), against the raw primitive under it:
// listing all 1024 prefix directories once.
//
// Figures: wall-clock time of the cycle, crawler work (sum of slices), the longest single
// slice, the state file's size, and work / raw listing as a ratio. The tree is built once
// under $VARNO_BENCH_DIR (default: the temporary directory), on disk, from small immutable
// containers written directly.

#include "ferrowind/storage/bucket_counter.hpp"
#include "ferrowind/storage/crawler.hpp"
#include "runtime/clock.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using ferrowind::storage::BucketCountingCrawler;
using SteadyClock = std::chrono::steady_clock;

constexpr int SHARES = 100000;

fs::path bench_dir() {
  const char* env = std::getenv("VARNO_BENCH_DIR");
  fs::path base = env ? fs::path(env) : fs::temp_directory_path();
  return base / ("varno-bench-crawler-" + std::to_string(getpid()));
}

// A version-2 immutable container with 4 data bytes and one lease record.
std::string small_container() {
  std::string c = std::string("\0\0\0\2\0\0\0\4\0\0\0\1", 12) + "data";
  c += std::string(4, '\0') + std::string(64, 'x') + std::string("\x7f\0\0\0", 4);
  return c;
}

// 100,000 storage-index directories spread over the prefixes, one share in each.
void build_tree(const fs::path& store) {
  const auto& prefixes = ferrowind::storage::all_prefixes();
  const std::string container = small_container();
  for (int i = 0; i < SHARES; ++i) {
    const std::string& prefix = prefixes[static_cast<std::size_t>(i) % prefixes.size()];
    char tail[32];
    std::snprintf(tail, sizeof tail, "%024d", i);
    const fs::path bucket = store / "shares" / prefix / (prefix + tail);
    fs::create_directories(bucket);
    std::ofstream(bucket / "0", std::ios::binary) << container;
  }
}

// Times every callback the crawler schedules: each one is a slice.
class TimedClock final : public runtime::Clock {
 public:
  explicit TimedClock(runtime::Clock& inner) : inner_(inner) {}
  double now() const override { return inner_.now(); }
  std::unique_ptr<runtime::DelayedCall> call_later(double delay,
                                                   std::function<void()> fn) override {
    return inner_.call_later(delay, [this, fn = std::move(fn)] {
      const auto start = SteadyClock::now();
      fn();
      const double took = std::chrono::duration<double>(SteadyClock::now() - start).count();
      work += took;
      longest = std::max(longest, took);
      ++slices;
    });
  }
  double work = 0, longest = 0;
  int slices = 0;

 private:
  runtime::Clock& inner_;
};

void BM_BucketCounterCycle100k(benchmark::State& state) {
  const fs::path store = bench_dir();
  fs::remove_all(store);
  build_tree(store);
  // Raw primitive: one listing of every prefix directory.
  const auto raw_start = SteadyClock::now();
  std::size_t listed = 0;
  for (const auto& prefix : ferrowind::storage::all_prefixes()) {
    for (const auto& entry : fs::directory_iterator(store / "shares" / prefix)) {
      benchmark::DoNotOptimize(entry);
      ++listed;
    }
  }
  const double raw = std::chrono::duration<double>(SteadyClock::now() - raw_start).count();

  for (auto _ : state) {
    boost::asio::io_context io;
    runtime::RealClock real(io.get_executor());
    TimedClock timed(real);
    auto settings = BucketCountingCrawler::default_settings();
    settings.slow_start = 0;
    BucketCountingCrawler counter(timed, store, store / "bucket_counter.state", 1, settings);
    const auto start = SteadyClock::now();
    boost::asio::co_spawn(io, counter.start(), boost::asio::detached);
    while (counter.get_state()["last-cycle-finished"].is_null() && io.run_one() > 0) {
    }
    const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
    boost::asio::co_spawn(io, counter.stop(), boost::asio::detached);
    io.run();
    if (counter.last_complete_bucket_count() != static_cast<std::uint64_t>(SHARES) ||
        listed != static_cast<std::size_t>(SHARES)) {
      state.SkipWithError("wrong bucket count");
      break;
    }
    state.SetIterationTime(wall);
    state.counters["cycle_wall_s"] = wall;
    state.counters["work_s"] = timed.work;
    state.counters["longest_slice_s"] = timed.longest;
    state.counters["slices"] = timed.slices;
    state.counters["state_file_bytes"] =
        static_cast<double>(fs::file_size(store / "bucket_counter.state.json"));
    state.counters["raw_listing_s"] = raw;
    state.counters["work_per_raw_listing"] = timed.work / raw;
  }
  fs::remove_all(store);
}

BENCHMARK(BM_BucketCounterCycle100k)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

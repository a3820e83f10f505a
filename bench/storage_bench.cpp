// Share containers against raw positioned I/O on the same file, measured in the same run:
// reading a 16 MiB immutable share in 128 KiB blocks (what a bucket reader serves) and writing
// a 16 MiB slot in 128 KiB data vectors (an MDMF publish). Each container operation opens the
// file, checks its header against the file and closes it; the raw side keeps one descriptor
// open and only calls pread/pwrite. Files live in /dev/shm when it exists, so the figures show
// the containers' own cost rather than the disk's. Best of interleaved repetitions compared.

#include "support/best_rate_reporter.hpp"

#include "ferrowind/storage/immutable.hpp"
#include "ferrowind/storage/mutable.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ferrowind::storage;

constexpr std::size_t kTotal = 16 << 20;
constexpr std::size_t kBlock = 128 << 10;

fs::path bench_dir() {
  static const fs::path dir = [] {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("bench_storage-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

const std::string& block() {
  static const std::string bytes(kBlock, 'b');
  return bytes;
}

fs::path immutable_share() {
  static const fs::path path = [] {
    fs::path p = bench_dir() / "immutable";
    ShareFile share(p, kTotal, true);
    share.add_lease(LeaseInfo(0, std::string(32, 'r'), std::string(32, 'c'), 1e9, std::nullopt));
    for (std::size_t pos = 0; pos < kTotal; pos += kBlock) share.write_share_data(pos, block());
    return p;
  }();
  return path;
}

void immutable_read_ours(benchmark::State& state) {
  const ShareFile share(immutable_share());
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < kTotal; pos += kBlock) {
      benchmark::DoNotOptimize(share.read_share_data(pos, kBlock));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void immutable_read_raw(benchmark::State& state) {
  const int fd = ::open(immutable_share().c_str(), O_RDONLY);
  std::string buffer(kBlock, '\0');
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < kTotal; pos += kBlock) {
      benchmark::DoNotOptimize(::pread(fd, buffer.data(), kBlock, static_cast<off_t>(12 + pos)));
      benchmark::DoNotOptimize(std::string(buffer));  // the container returns a fresh string too
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void slot_write_ours(benchmark::State& state) {
  const fs::path path = bench_dir() / "slot";
  fs::remove(path);
  MutableShareFile share = create_mutable_sharefile(path, std::string(20, 'n'), std::string(32, 'w'));
  // The data vectors arrive owned from the wire; building them is not the container's cost.
  std::vector<DataVector> vectors;
  for (std::size_t pos = 0; pos < kTotal; pos += kBlock) vectors.push_back({{pos, block()}});
  for (auto _ : state) {
    for (const DataVector& datav : vectors) share.writev(datav, std::nullopt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void slot_write_raw(benchmark::State& state) {
  const fs::path path = bench_dir() / "raw";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < kTotal; pos += kBlock) {
      benchmark::DoNotOptimize(::pwrite(fd, block().data(), kBlock, static_cast<off_t>(468 + pos)));
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}


}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("immutable_read/ours", immutable_read_ours);
  benchmark::RegisterBenchmark("immutable_read/raw_pread", immutable_read_raw);
  benchmark::RegisterBenchmark("slot_write/ours", slot_write_ours);
  benchmark::RegisterBenchmark("slot_write/raw_pwrite", slot_write_raw);

  bench::initialize_with_defaults(argc, argv, 5, 0.2);
  bench::BestRateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(bench_dir());

  std::printf("\n%-46s %12s %12s %7s\n", "operation", "ours MB/s", "raw MB/s", "ratio");
  for (const auto& [name, label] :
       std::vector<std::pair<std::string, std::string>>{
           {"immutable_read", "immutable share read, 128 KiB blocks"},
           {"slot_write", "slot writev, 128 KiB data vectors"}}) {
    const double ours = reporter.best(name + "/ours") / 1e6;
    const double raw = reporter.best(name + (name == "slot_write" ? "/raw_pwrite" : "/raw_pread")) / 1e6;
    if (ours > 0 && raw > 0) std::printf("%-46s %12.1f %12.1f %7.3f\n", label.c_str(), ours, raw, ours / raw);
  }
  return 0;
}

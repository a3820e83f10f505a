#pragma once
// Small measuring aids the benchmark programs share: reproducible random bytes, elapsed
// seconds, and the process's peak resident memory since a reset.

#include <chrono>
#include <cstddef>
#include <fstream>
#include <random>
#include <string>

namespace varno_bench {

// `n` bytes from a seeded generator: the same bytes for the same seed in every run.
inline std::string random_string(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Starts a new peak: the kernel resets VmHWM to the current resident size.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident memory since the last reset_peak_rss, in MiB.
inline double peak_since_reset_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // kB
  }
  return 0;
}

}  // namespace varno_bench

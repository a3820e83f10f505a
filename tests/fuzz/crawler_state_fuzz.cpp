// Feeds arbitrary bytes to what reads crawler files: the older binary form with its
// conversion, and a JSON state file loaded by both crawlers, which then run a slice and save.
//
// Input: one selector byte, then the file's contents.
// Invariants checked: conversion fails only with its named failures (StorageError); a crawler
// never fails to load a state file, whatever it holds, and its slice and save work from there.

#include "ferrowind/storage/bucket_counter.hpp"
#include "ferrowind/storage/crawler_migration.hpp"
#include "ferrowind/storage/expirer.hpp"
#include "ferrowind/storage/pickle_reader.hpp"
#include "runtime/clock.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace ferrowind::storage;

// A directory of its own for each run, removed at the end of it; memory-backed when the
// system has it, since the crawlers flush every file they write.
fs::path work_dir() {
  const fs::path base =
      fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return base / ("fuzz_crawler_state-" + std::to_string(getpid()));
}

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void convert(const std::string& bytes, bool history) {
  try {
    PicklePtr value = read_pickle(bytes);
    auto json = history ? convert_pickle_history_to_json(*value)
                        : convert_pickle_state_to_json(*value);
    (void)json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const StorageError&) {
  }
}

void load_and_slice(const std::string& bytes) {
  const fs::path dir = work_dir();
  fs::create_directories(dir / "shares" / "ab" / "abxxx");
  runtime::ManualClock clock(1700000000);
  write(dir / "bucket_counter.state.json", bytes);
  write(dir / "lease_checker.state.json", bytes);
  write(dir / "lease_checker.history.json", bytes);
  BucketCountingCrawler counter(clock, dir, dir / "bucket_counter.state");
  (void)counter.get_state();
  (void)counter.get_progress();
  counter.start_slice();
  ExpirationPolicy policy;
  policy.enabled = true;
  LeaseCheckingCrawler checker(clock, dir, dir / "lease_checker.state",
                               dir / "lease_checker.history", policy);
  (void)checker.get_state();
  checker.start_slice();
  (void)checker.get_state();
  fs::remove_all(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: convert(bytes, false); break;
    case 1: convert(bytes, true); break;
    default: load_and_slice(bytes); break;
  }
  return 0;
}

// Opens arbitrary bytes as each kind of share container and runs its operations, the way a
// storage server meets a damaged or planted file on its disk.
//
// Input: 4 parameter bytes (offsets and lengths for the operations), then the file's contents.
// Invariants checked: only the containers' named failures (StorageError) escape, never a
// crash, an assertion or another exception; a data write that succeeds leaves every lease
// exactly as it was; a read never returns more than it was asked for.

#include "ferrowind/storage/immutable.hpp"
#include "ferrowind/storage/mutable.hpp"
#include "ferrowind/storage/shares.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ferrowind::storage;

// A directory of its own for each run, removed at the end of it: libFuzzer may end the
// process without running exit handlers.
fs::path work_dir() {
  // Memory-backed when the system has it: flushes to a real disk would dominate each run.
  const fs::path base =
      fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return base / ("fuzz_containers-" + std::to_string(getpid()));
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.good()) std::abort();
}

std::vector<std::string> lease_records(const ShareContainer& share) {
  std::vector<std::string> records;
  for (const LeaseRef& lease : share.get_leases()) records.push_back(lease->to_mutable_data());
  return records;
}

void check(bool condition) {
  if (!condition) std::abort();
}

// Runs `operation`; a StorageError is an accepted answer to a damaged file.
template <typename F>
void tolerate(F&& operation) {
  try {
    operation();
  } catch (const StorageError&) {
  }
}

const LeaseInfo& sample_lease() {
  static const LeaseInfo lease(1, std::string(32, 'r'), std::string(32, 'c'), 1000,
                               std::string(20, 'n'));
  return lease;
}

void exercise_immutable(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  tolerate([&] {
    ShareFile share(path);
    check(share.read_share_data(offset, length).size() <= length);
    for (const LeaseRef& lease : share.get_leases()) {
      lease->present_renew_secret();
      lease->get_age(0);
    }
    const std::vector<std::string> before = lease_records(share);
    share.write_share_data(offset, std::string(static_cast<std::size_t>(length % 64), 'w'));
    check(lease_records(share) == before);
    share.add_or_renew_lease(std::nullopt, sample_lease());
    share.cancel_lease(CancelSecret::cleartext(std::string(32, 'c')));
  });
}

void exercise_mutable(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  tolerate([&] {
    MutableShareFile share(path);
    for (const std::string& read : share.readv({{offset, length}, {0, 1 << 20}})) {
      check(read.size() <= (1 << 20));
    }
    share.check_testv({{offset, length, "eq", ""}});
    share.get_length();
    const std::vector<std::string> before = lease_records(share);
    share.writev({{offset, std::string(static_cast<std::size_t>(length % 64), 'w')}}, length);
    check(lease_records(share) == before);
    share.add_or_renew_lease(std::nullopt, sample_lease());
    share.renew_lease(std::string(32, 'r'), 2000);
    share.cancel_lease(CancelSecret::cleartext(std::string(32, 'c')));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // Small offsets and lengths keep every file the operations grow small.
  const std::uint64_t offset = (std::uint64_t{data[0]} << 8 | data[1]) % 4096;
  const std::uint64_t length = (std::uint64_t{data[2]} << 8 | data[3]);
  const std::string contents(reinterpret_cast<const char*>(data) + 4, size - 4);
  const fs::path dir = work_dir();
  fs::create_directories(dir);
  const fs::path path = dir / "share";

  write_file(path, contents);
  tolerate([&] {
    const auto share = get_share_file(path);
    share->get_length();
    share->get_leases();
  });
  // Each kind's operations, whatever the first bytes say; the file is restored before each
  // because the operations may change or delete it.
  write_file(path, contents);
  exercise_immutable(path, offset, length);
  write_file(path, contents);
  exercise_mutable(path, offset, length);
  fs::remove_all(dir);
  return 0;
}

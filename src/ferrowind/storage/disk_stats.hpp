#pragma once
// Free space of the file system that holds the shares, as statvfs(3) reports it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace ferrowind::storage {

struct DiskStats {
  std::uint64_t total = 0;             // bytes of the file system
  std::uint64_t free_for_root = 0;     // free bytes, counting the blocks kept for root
  std::uint64_t free_for_nonroot = 0;  // free bytes an unprivileged user may use
};

// The statistics of the file system holding `path`. A failing call is std::system_error, so
// that a broken file system is never mistaken for unlimited space.
std::optional<DiskStats> get_disk_stats(const std::filesystem::path& path);

// How the storage server learns disk statistics: get_disk_stats, or a fixed figure in tests
// that need an exact amount of free space. Nothing means the platform has no way to tell.
using DiskStatsSource = std::function<std::optional<DiskStats>(const std::filesystem::path&)>;

}  // namespace ferrowind::storage

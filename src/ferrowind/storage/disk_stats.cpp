/*
 * Asks statvfs(3) about the file system holding a path and converts its block counts to bytes,
 * using the fragment size or the block size when that is zero; failure throws std::system_error
 * with errno.
 */
#include "ferrowind/storage/disk_stats.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

namespace ferrowind::storage {

std::optional<DiskStats> get_disk_stats(const std::filesystem::path& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) {
    throw std::system_error(errno, std::generic_category(), "statvfs " + path.string());
  }
  const std::uint64_t unit = s.f_frsize != 0 ? s.f_frsize : s.f_bsize;
  return DiskStats{static_cast<std::uint64_t>(s.f_blocks) * unit,
                   static_cast<std::uint64_t>(s.f_bfree) * unit,
                   static_cast<std::uint64_t>(s.f_bavail) * unit};
}

}  // namespace ferrowind::storage

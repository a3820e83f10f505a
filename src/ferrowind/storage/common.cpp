/*
 * Builds the storage error messages and the path arithmetic of a storage directory. Each error
 * composes its text in its constructor, quoting file names and bytes through the repr helpers, and
 * the subclasses also keep the raw values. storage_index_to_dir and the StoreDir methods derive
 * bucket and share paths from the base-32 storage index. list_shares scans one bucket directory
 * and keeps only the entries that share_number_from_name accepts.
 */
#include "ferrowind/storage/common.hpp"

#include "ferrowind/storage/repr.hpp"
#include "ferrowind/util/base32.hpp"

#include <algorithm>
#include <system_error>

namespace ferrowind::storage {

namespace fs = std::filesystem;

UnknownContainerVersionError::UnknownContainerVersionError(fs::path filename,
                                                           std::string version_repr)
    : StorageError("sharefile " + repr_text(filename.string()) + " had unexpected version " +
                   version_repr),
      filename_(std::move(filename)),
      version_repr_(std::move(version_repr)) {}

UnknownImmutableContainerVersionError::UnknownImmutableContainerVersionError(
    fs::path filename, std::uint32_t version)
    : UnknownContainerVersionError(std::move(filename), std::to_string(version)),
      version_(version) {}

UnknownMutableContainerVersionError::UnknownMutableContainerVersionError(fs::path filename,
                                                                       std::string magic)
    : UnknownContainerVersionError(std::move(filename), repr_bytes(magic)),
      magic_(std::move(magic)) {}

CorruptContainerError::CorruptContainerError(fs::path filename, const std::string& detail)
    : StorageError("sharefile " + repr_text(filename.string()) + " is corrupt: " + detail),
      filename_(std::move(filename)) {}

DataTooLargeError::DataTooLargeError(std::uint64_t max_size, std::uint64_t offset,
                                     std::uint64_t length)
    : StorageError("data too large: max size " + std::to_string(max_size) + ", offset " +
                   std::to_string(offset) + ", length " + std::to_string(length)),
      max_size_(max_size),
      offset_(offset),
      length_(length) {}

NoSpace::NoSpace(std::uint64_t needed, std::uint64_t available)
    : StorageError("no space for a new lease record: " + std::to_string(needed) +
                   " bytes needed, " + std::to_string(available) + " available") {}

BadWriteEnablerError::BadWriteEnablerError(std::string_view recorded_nodeid)
    : StorageError("The write enabler was recorded by nodeid '" + std::string(recorded_nodeid) +
                   "'.") {}

UnsupportedTestOperatorError::UnsupportedTestOperatorError(std::string_view op)
    : StorageError("unsupported test operator " + repr_bytes(op)) {}

fs::path storage_index_to_dir(std::string_view storage_index) {
  const std::string si = util::si_b2a(storage_index);
  // The prefix directory is the first two characters of the base-32 form, and the bucket directory
  // below it is the whole form.
  return fs::path(si.substr(0, 2)) / si;
}

std::optional<std::uint32_t> share_number_from_name(std::string_view name) {
  // The empty name is rejected first, because the loop alone would accept it as 0.
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value stays far below 64-bit overflow; "4294967296" is
    // refused at its last digit. Leading zeros are accepted, so "007" names share 7.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

fs::path StoreDir::bucket_dir(std::string_view storage_index) const {
  return shares() / storage_index_to_dir(storage_index);
}

fs::path StoreDir::incoming_bucket_dir(std::string_view storage_index) const {
  return incoming() / storage_index_to_dir(storage_index);
}

fs::path StoreDir::share_file(std::string_view storage_index, std::uint32_t shnum) const {
  // The file name is the decimal share number, without leading zeros, which share_number_from_name
  // reads back.
  return bucket_dir(storage_index) / std::to_string(shnum);
}

fs::path StoreDir::incoming_share_file(std::string_view storage_index,
                                       std::uint32_t shnum) const {
  return incoming_bucket_dir(storage_index) / std::to_string(shnum);
}

std::vector<std::pair<std::uint32_t, fs::path>> list_shares(const fs::path& bucket_dir) {
  std::vector<std::pair<std::uint32_t, fs::path>> shares;
  std::error_code ec;
  // The error-code constructor lets a missing directory be told apart from other failures before
  // iteration starts.
  fs::directory_iterator it(bucket_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return shares;
    throw fs::filesystem_error("cannot list bucket directory", bucket_dir, ec);
  }
  for (const fs::directory_entry& entry : it) {
    // Entries whose names are not all digits are skipped.
    if (auto shnum = share_number_from_name(entry.path().filename().string())) {
      shares.emplace_back(*shnum, entry.path());
    }
  }
  // Pairs sort by share number first; the path only breaks ties, as between "7" and "007".
  std::sort(shares.begin(), shares.end());
  return shares;
}

}  // namespace ferrowind::storage

#pragma once
// Failure kinds of the share containers and the layout of a storage directory.
//
// Storage directory (STOREDIR):
//   shares/                    every finished share (the server's sharedir)
//   shares/PP/SI/N             the container of share N of storage index SI (base-32, 26
//                              characters); PP is the first two characters of SI
//   shares/incoming/PP/SI/N    an immutable container still being uploaded
//   corruption-advisories/     one text file per corruption report
//   bucket_counter.state.json, lease_checker.state.json, lease_checker.history.json
//                              crawler state
// A bucket (slot) directory entry is a share exactly when its whole name is ASCII digits;
// everything else in it is ignored. A container's kind is told by its first bytes, never by
// its path (see shares.hpp).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrowind::storage {

// The bytes a read of `length` at `offset` returns from share data of `data_length` bytes:
// reads are cut short at the end of the data.
inline std::uint64_t answered_length(std::uint64_t data_length, std::uint64_t offset,
                                     std::uint64_t length) {
  return offset >= data_length ? 0 : std::min(length, data_length - offset);
}

// Base of every failure raised by ferrowind::storage.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A container file whose first bytes name a schema version this code does not know. The text
// is "sharefile {filename!r} had unexpected version {version!r}".
class UnknownContainerVersionError : public StorageError {
 public:
  UnknownContainerVersionError(std::filesystem::path filename, std::string version_repr);
  const std::filesystem::path& filename() const { return filename_; }
  // The offending version in quoted form: a decimal number for an immutable container, the
  // first 32 bytes (b'...') for a mutable one.
  const std::string& version_repr() const { return version_repr_; }

 private:
  std::filesystem::path filename_;
  std::string version_repr_;
};

class UnknownImmutableContainerVersionError : public UnknownContainerVersionError {
 public:
  UnknownImmutableContainerVersionError(std::filesystem::path filename, std::uint32_t version);
  std::uint32_t version() const { return version_; }

 private:
  std::uint32_t version_;
};

class UnknownMutableContainerVersionError : public UnknownContainerVersionError {
 public:
  // `magic` is what the file holds where the 32-byte magic belongs (fewer bytes for a short
  // file). Only these bytes are kept: the rest of a header holds the write enabler.
  UnknownMutableContainerVersionError(std::filesystem::path filename, std::string magic);
  const std::string& magic() const { return magic_; }

 private:
  std::string magic_;
};

// A container of a known version whose contents contradict themselves or the file's size (a
// truncated file, a lease count or an extra-lease offset pointing past the end, a data length
// larger than the container). Nothing was written. Text: "sharefile {filename!r} is corrupt:
// {detail}".
class CorruptContainerError : public StorageError {
 public:
  CorruptContainerError(std::filesystem::path filename, const std::string& detail);
  const std::filesystem::path& filename() const { return filename_; }

 private:
  std::filesystem::path filename_;
};

// A write past an immutable container's allocated size, or a mutable write that would need a
// container larger than MAX_MUTABLE_SHARE_SIZE. Nothing was written.
class DataTooLargeError : public StorageError {
 public:
  DataTooLargeError(std::uint64_t max_size, std::uint64_t offset, std::uint64_t length);
  std::uint64_t max_size() const { return max_size_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }

 private:
  std::uint64_t max_size_, offset_, length_;
};

// A lease needed a new record and the caller's available space is smaller. No lease was added.
class NoSpace : public StorageError {
 public:
  NoSpace(std::uint64_t needed, std::uint64_t available);
};

// The presented write enabler differs from the slot's. Text: "The write enabler was recorded
// by nodeid '<nodeid_b2a>'."
class BadWriteEnablerError : public StorageError {
 public:
  explicit BadWriteEnablerError(std::string_view recorded_nodeid);
};

// A lease to renew or cancel was not found, or a lease number is out of range.
class LeaseIndexError : public StorageError {
 public:
  using StorageError::StorageError;
};

// A test vector named an operator other than "eq". Raised while testing, before any write.
class UnsupportedTestOperatorError : public StorageError {
 public:
  explicit UnsupportedTestOperatorError(std::string_view op);
};

// Lease values that cannot be built (a node id of the wrong length).
class LeaseValueError : public StorageError {
 public:
  using StorageError::StorageError;
};

// The largest mutable share a slot may grow to, in bytes.
inline constexpr std::uint64_t MAX_MUTABLE_SHARE_SIZE = 69105000000000000ULL;

// Every lease this server creates or renews expires this long after the request; the grant
// time of a lease is estimated as its expiration minus this period.
inline constexpr std::uint32_t DEFAULT_RENEWAL_TIME = 2678400;  // 31 days

// "PP/SI" for a 16-byte storage index (precondition), joined with the platform separator.
std::filesystem::path storage_index_to_dir(std::string_view storage_index);

// The share number named by a directory entry: its whole name is ASCII digits 0-9. Names with
// any other character, the empty name, and numbers that do not fit in 32 bits are not shares.
std::optional<std::uint32_t> share_number_from_name(std::string_view name);

// The paths of one storage directory. Pure path arithmetic: nothing is touched on disk.
class StoreDir {
 public:
  explicit StoreDir(std::filesystem::path storedir) : root_(std::move(storedir)) {}

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path shares() const { return root_ / "shares"; }
  std::filesystem::path incoming() const { return shares() / "incoming"; }
  std::filesystem::path corruption_advisories() const { return root_ / "corruption-advisories"; }
  std::filesystem::path bucket_dir(std::string_view storage_index) const;
  std::filesystem::path incoming_bucket_dir(std::string_view storage_index) const;
  std::filesystem::path share_file(std::string_view storage_index, std::uint32_t shnum) const;
  std::filesystem::path incoming_share_file(std::string_view storage_index,
                                            std::uint32_t shnum) const;

 private:
  std::filesystem::path root_;
};

// The shares of a bucket directory as (share number, path), ordered by share number; nothing
// when the directory does not exist. File-system errors other than a missing directory are
// thrown (std::filesystem::filesystem_error).
std::vector<std::pair<std::uint32_t, std::filesystem::path>> list_shares(
    const std::filesystem::path& bucket_dir);

}  // namespace ferrowind::storage

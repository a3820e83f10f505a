#pragma once
// Immutable containers (ShareFile): one share of an immutable file, written once by a bucket
// writer, plus its leases.
//
// Layout (integers big-endian):
//   0   4  version (1 or 2)
//   4   4  min(2^32 - 1, allocated data size); written at creation, never read back
//   8   4  lease count
//   12  D  share data
//   12+D   72 x count lease records (immutable form)
// The data size D is not stored: an opened container computes it as file size - 12 - 72 x
// lease count; a container being created knows it as its max_size.
//
// Crash behaviour. The data size is implied by the file length and the lease count, so the
// two must never reach the disk out of step in the direction that shrinks it: the lease area
// would then cover the end of the share data (and a later expiry could cut it off). A
// container is created under shares/incoming/ and only given its final name once complete
// and flushed (BucketWriter::close), and incoming/ is emptied when the server starts, so a
// half-created file never becomes a share; lease changes on a container this object created
// are therefore not flushed step by step. On an existing share, adding and cancelling a
// lease go in steps each flushed (fdatasync) before the next, ordered so that after a crash
// at any point the share data is intact and the lease area holds every lease that was to be
// kept: possibly also the lease being added or cancelled, possibly one twice (the expiry
// crawler spares a lease whose cancel secret a kept one shares). A crash in the middle may
// leave the lease area one or more records further back, the records before it reading as
// bytes past the end of the share data, which no share layout refers to. This holds when an
// extending write reaches the disk whole or not at all; on a file system that can expose
// the new length before the bytes, the share data is still intact but a crash while adding
// can drop one existing lease. Renewing rewrites one record in place, unflushed.

#include "ferrowind/storage/container.hpp"
#include "ferrowind/storage/immutable_schema.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowind::storage {

class ContainerFile;

class ShareFile final : public ShareContainer {
 public:
  static constexpr std::size_t LEASE_SIZE = IMMUTABLE_LEASE_SIZE;
  static constexpr std::string_view SHARETYPE = "immutable";

  // Whether the first four bytes of `header` name a known version (1 or 2).
  static bool is_valid_header(std::string_view header);

  // create == false: opens the existing container `filename` (max_size is ignored) and learns
  // its schema, data length and lease area. Throws UnknownImmutableContainerVersionError for an
  // unknown version, CorruptContainerError for a file shorter than its header or whose lease
  // count does not fit its size, std::system_error when it cannot be read.
  // create == true: creates `filename`, which must not exist (std::system_error EEXIST
  // otherwise), and its parent directories, with the header of `schema` and room for
  // max_size data bytes (precondition: max_size given). The lease area begins at
  // 12 + max_size; the file is extended to it when the first lease is added.
  explicit ShareFile(std::filesystem::path filename,
                     std::optional<std::uint64_t> max_size = std::nullopt, bool create = false,
                     const ImmutableSchema& schema = newest_immutable_schema());

  std::string_view sharetype() const override { return SHARETYPE; }
  const std::filesystem::path& filename() const override { return filename_; }
  std::uint32_t schema_version() const override { return schema_->version; }
  const ImmutableSchema& schema() const { return *schema_; }
  // The data length: D above.
  std::uint64_t get_length() const override { return lease_offset_ - IMMUTABLE_HEADER_SIZE; }

  // Up to `length` bytes of share data from `offset`; cut short at the end of the data (never
  // spilling into the leases), empty past it. Never fails for lack of data.
  std::string read_share_data(std::uint64_t offset, std::uint64_t length) const;
  // Writes share data at `offset`. A write reaching past the data size (the max_size of a
  // created container, the data length of an opened one) fails with DataTooLargeError and
  // writes nothing, so share data can never overwrite a lease.
  void write_share_data(std::uint64_t offset, std::string_view data);

  std::vector<LeaseRef> get_leases() const override;
  // Adds a lease record and counts it (see "Crash behaviour"). Fails before writing when the
  // count would overflow its 32-bit field or the schema cannot store the lease
  // (LeaseValueError).
  void add_lease(const ILeaseInfo& lease);
  void renew_lease(std::string_view renew_secret, double new_expire_time,
                   bool allow_backdate = false) override;
  void add_or_renew_lease(AvailableSpace available_space, const ILeaseInfo& lease) override;
  // Bytes freed: 72 per removed lease, plus the file's size when it is deleted.
  std::uint64_t cancel_lease(const CancelSecret& cancel_secret) override;
  void unlink() override;

 private:
  // The lease count, checked against the file: the counted records must lie inside it.
  std::uint32_t read_lease_count(const ContainerFile& file) const;
  std::string read_lease_records(const ContainerFile& file, std::uint32_t count) const;
  bool try_renew(std::string_view renew_secret, double new_expire_time, bool allow_backdate);
  // Orders the steps of a lease change on disk, except in a container still being created.
  void sync_unless_created(ContainerFile& file) const;

  std::filesystem::path filename_;
  const ImmutableSchema* schema_;
  std::uint64_t lease_offset_ = 0;
  std::uint64_t max_size_ = 0;  // writes stay below 12 + max_size_ <= lease_offset_
  bool created_ = false;        // made by this object: not yet a share anyone relies on
};

}  // namespace ferrowind::storage

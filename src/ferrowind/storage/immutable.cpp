#include "ferrowind/storage/immutable.hpp"

#include "ferrowind/storage/big_endian.hpp"
#include "ferrowind/storage/file_io.hpp"
#include "ferrowind/util/assert.hpp"

#include <cstdint>
#include <system_error>

namespace ferrowind::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t HEADER = IMMUTABLE_HEADER_SIZE;
constexpr std::uint64_t RECORD = IMMUTABLE_LEASE_SIZE;
constexpr std::uint64_t COUNT_OFFSET = 8;
// Share writes of at least this size start their write-back at once.
constexpr std::uint64_t WRITEBACK_AT = 64 * 1024;
// Largest data size whose container offsets still fit a file offset.
constexpr std::uint64_t MAX_DATA_SIZE = static_cast<std::uint64_t>(INT64_MAX) - HEADER;

std::string bytes_text(std::uint64_t n) { return std::to_string(n) + " bytes"; }

}  // namespace

bool ShareFile::is_valid_header(std::string_view header) {
  return immutable_schema_from_header(header) != nullptr;
}

ShareFile::ShareFile(fs::path filename, std::optional<std::uint64_t> max_size, bool create,
                     const ImmutableSchema& schema)
    : filename_(std::move(filename)), schema_(&schema) {
  if (create) {
    FERROWIND_ASSERT(max_size.has_value());
    if (*max_size > MAX_DATA_SIZE) throw DataTooLargeError(MAX_DATA_SIZE, 0, *max_size);
    if (filename_.has_parent_path()) fs::create_directories(filename_.parent_path());
    ContainerFile file = ContainerFile::create_new(filename_);
    try {
      file.write_at(0, schema.header(*max_size));
    } catch (...) {
      std::error_code ignored;
      fs::remove(filename_, ignored);  // a half-made container must not stay behind
      throw;
    }
    max_size_ = *max_size;
    lease_offset_ = HEADER + *max_size;
    created_ = true;
    return;
  }

  const ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_only);
  const std::uint64_t size = file.size();
  const std::string header = file.read_at(0, HEADER);
  if (header.size() < 4) {
    throw CorruptContainerError(filename_, "the file is " + bytes_text(header.size()) +
                                               " long, shorter than its 12-byte header");
  }
  schema_ = immutable_schema_from_header(header);
  if (schema_ == nullptr) {
    throw UnknownImmutableContainerVersionError(filename_, get_u32(header, 0));
  }
  if (header.size() < HEADER) {
    throw CorruptContainerError(filename_, "the file is " + bytes_text(header.size()) +
                                               " long, shorter than its 12-byte header");
  }
  const std::uint64_t leases_size = RECORD * get_u32(header, COUNT_OFFSET);
  if (leases_size > size - HEADER) {
    throw CorruptContainerError(
        filename_, "lease count " + std::to_string(get_u32(header, COUNT_OFFSET)) + " needs " +
                       bytes_text(leases_size) + " of lease records but only " +
                       bytes_text(size - HEADER) + " follow the header");
  }
  lease_offset_ = size - leases_size;
  // An opened container has no allocated size left to fill: its data ends where the leases
  // begin, and writes may not pass that point.
  max_size_ = lease_offset_ - HEADER;
}

std::uint32_t ShareFile::read_lease_count(const ContainerFile& file) const {
  const std::string field = file.read_at(COUNT_OFFSET, 4);
  if (field.size() < 4) {
    throw CorruptContainerError(filename_, "the file is shorter than its 12-byte header");
  }
  const std::uint32_t count = get_u32(field, 0);
  if (count == 0) return 0;
  const std::uint64_t size = file.size();
  if (lease_offset_ > size || RECORD * count > size - lease_offset_) {
    throw CorruptContainerError(
        filename_, "lease count " + std::to_string(count) + " points past the end of the file (" +
                       "lease area at " + std::to_string(lease_offset_) + ", file " +
                       bytes_text(size) + ")");
  }
  return count;
}

std::string ShareFile::read_lease_records(const ContainerFile& file, std::uint32_t count) const {
  std::string records = file.read_at(lease_offset_, RECORD * count);
  if (records.size() != RECORD * count) {
    throw CorruptContainerError(filename_, "the lease area was cut short while reading");
  }
  return records;
}

std::string ShareFile::read_share_data(std::uint64_t offset, std::uint64_t length) const {
  length = answered_length(lease_offset_ - HEADER, offset, length);
  if (length == 0) return {};
  const ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_only);
  return file.read_at(HEADER + offset, length);
}

void ShareFile::write_share_data(std::uint64_t offset, std::string_view data) {
  if (offset > max_size_ || data.size() > max_size_ - offset) {
    throw DataTooLargeError(max_size_, offset, data.size());
  }
  ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_write);
  file.write_at(HEADER + offset, data);
  // The share is synced when its bucket closes; writing the bulk of it out as it arrives
  // leaves that sync little to wait for.
  if (data.size() >= WRITEBACK_AT) file.start_writeback(HEADER + offset, data.size());
}

std::vector<LeaseRef> ShareFile::get_leases() const {
  const ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_only);
  const std::uint32_t count = read_lease_count(file);
  const std::string records = read_lease_records(file, count);
  std::vector<LeaseRef> leases;
  leases.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    leases.push_back(
        schema_->lease_serializer.unserialize(std::string_view(records).substr(i * RECORD, RECORD)));
  }
  return leases;
}

void ShareFile::add_lease(const ILeaseInfo& lease) {
  ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_write);
  const std::uint32_t count = read_lease_count(file);
  if (count == UINT32_MAX) {
    throw LeaseValueError("sharefile already holds the largest number of leases its count can "
                          "record");
  }
  const std::string record = schema_->lease_serializer.serialize(lease);
  if (created_ || count == 0) {
    // The record goes past the end first; only once it is on disk may the count cover it
    // (a count ahead of the file length would move the lease area into the share data).
    file.write_at(lease_offset_ + RECORD * count, record);
    sync_unless_created(file);
    file.write_at(COUNT_OFFSET, be32(count + 1));
    sync_unless_created(file);
    return;
  }
  // Growing the file by one record while the count stays shifts the lease area one record
  // towards the end. So the first record is copied to the new end first: with the longer file
  // and the old count the area then holds exactly the old leases (the first one's place reads
  // as 72 bytes past the share data, which no share layout refers to); with the new count,
  // the old leases and the first one twice. Only then does the new record take the last place.
  file.write_at(lease_offset_ + RECORD * count, read_lease_records(file, 1));
  file.sync();
  file.write_at(COUNT_OFFSET, be32(count + 1));
  file.sync();
  file.write_at(lease_offset_ + RECORD * count, record);
  file.sync();
}

void ShareFile::sync_unless_created(ContainerFile& file) const {
  if (!created_) file.sync();
}

bool ShareFile::try_renew(std::string_view renew_secret, double new_expire_time,
                          bool allow_backdate) {
  ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_write);
  const std::uint32_t count = read_lease_count(file);
  const std::string records = read_lease_records(file, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const LeaseRef lease =
        schema_->lease_serializer.unserialize(std::string_view(records).substr(i * RECORD, RECORD));
    if (!lease->is_renew_secret(renew_secret)) continue;
    if (allow_backdate || new_expire_time > lease->get_expiration_time()) {
      const std::string record =
          schema_->lease_serializer.serialize(*lease->renew(new_expire_time));
      file.write_at(lease_offset_ + RECORD * i, record);
    }
    return true;
  }
  return false;
}

void ShareFile::renew_lease(std::string_view renew_secret, double new_expire_time,
                            bool allow_backdate) {
  if (!try_renew(renew_secret, new_expire_time, allow_backdate)) {
    throw LeaseIndexError("unable to renew non-existent lease");
  }
}

void ShareFile::add_or_renew_lease(AvailableSpace available_space, const ILeaseInfo& lease) {
  if (try_renew(lease.renew_secret(), lease.get_expiration_time(), false)) return;
  if (available_space && RECORD > *available_space) throw NoSpace(RECORD, *available_space);
  add_lease(lease);
}

std::uint64_t ShareFile::cancel_lease(const CancelSecret& cancel_secret) {
  std::uint64_t file_size;
  std::uint32_t removed = 0;
  {
    ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_write);
    const std::uint32_t count = read_lease_count(file);
    const std::string records = read_lease_records(file, count);
    std::string kept;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string_view record = std::string_view(records).substr(i * RECORD, RECORD);
      if (schema_->lease_serializer.unserialize(record)->is_cancel_secret(cancel_secret)) {
        ++removed;
      } else {
        kept += record;  // the stored bytes, unchanged
      }
    }
    if (removed == 0) throw LeaseIndexError("unable to find matching lease to cancel");
    file_size = file.size();
    if (!kept.empty()) {
      // The count and the file length both move the lease area, and no single write changes
      // both. The area is first rewritten as the kept records repeated (kept[i mod kept]):
      // any run of as many consecutive records as are kept then holds each kept lease once,
      // so the area reads right with the old count (kept leases, some twice), with the new
      // count and the old length, and with the new count and the new length. Each step is on
      // disk before the next, and the share data never moves.
      const std::uint64_t kept_count = kept.size() / RECORD;
      std::string area;
      area.reserve(records.size());
      for (std::uint32_t i = 0; i < count; ++i) area += kept.substr((i % kept_count) * RECORD, RECORD);
      file.write_at(lease_offset_, area);
      sync_unless_created(file);
      file.write_at(COUNT_OFFSET, be32(count - removed));
      sync_unless_created(file);
      file.truncate(lease_offset_ + kept.size());
      sync_unless_created(file);
      return RECORD * removed;
    }
  }
  unlink();
  return file_size;
}

void ShareFile::unlink() {
  std::error_code ec;
  if (!fs::remove(filename_, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    throw fs::filesystem_error("cannot remove sharefile", filename_, ec);
  }
}

}  // namespace ferrowind::storage

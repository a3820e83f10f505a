/*
 * Implements the mutable slot container. Each public operation opens the file, calls read_layout
 * to parse and check the header, then reads or edits the data, header fields and lease records
 * through the Layout it returns. Write paths pass that Layout through write_data, grow,
 * move_extra_leases and write_lease. Those update its fields as the file changes, so later steps
 * in the same call see the current offsets, count and size. Only the filename and schema pointer
 * persist between calls, so every call re-reads the file. Lease numbers run over the header slots
 * first, then the extra records. Cancelling blanks slots and deletes the file once none is left.
 */
#include "ferrowind/storage/mutable.hpp"

#include "ferrowind/storage/big_endian.hpp"
#include "ferrowind/storage/file_io.hpp"
#include "ferrowind/storage/server_errors.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/durable_file.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "ferrowind/util/idlib.hpp"
#include "runtime/log.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

namespace ferrowind::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t RECORD = MUTABLE_LEASE_SIZE;
// The node id follows the 32-byte magic.
constexpr std::uint64_t NODEID_OFFSET = 32;
// 32 + 20: the write enabler follows the 20-byte node id.
constexpr std::uint64_t WRITE_ENABLER_OFFSET = 52;
// The slots fill the gap between header and data: 100 + 4 × 92 = 468, which is DATA_OFFSET.
constexpr std::uint64_t NUM_HEADER_SLOTS = 4;

std::string bytes_text(std::uint64_t n) { return std::to_string(n) + " bytes"; }

}  // namespace

// What read_layout learned and checked about the file.
struct MutableShareFile::Layout {
  // The schema named by the magic on this read. Lease records are parsed and written through it,
  // not through schema_.
  const MutableSchema* schema;
  std::string header;  // the first 100 bytes
  // Kept current by grow and write_lease, so later bounds in the same call use the grown size.
  std::uint64_t file_size;
  std::uint64_t data_length;
  // E. move_extra_leases moves it when the container grows.
  std::uint64_t extra_lease_offset;
  // X. write_lease raises it on each append.
  std::uint32_t num_extra_leases;
};

bool testv_compare(std::string_view a, std::string_view op, std::string_view b) {
  // The operator is checked before the bytes, so an unknown operator throws even when the two
  // strings are equal.
  if (op != "eq") throw UnsupportedTestOperatorError(op);
  return a == b;
}

// Every read of a missing share is empty, so a test passes only when its specimen is empty. An
// empty vector passes.
bool EmptyShare::check_testv(const TestVector& testv) const {
  for (const TestVectorEntry& test : testv) {
    if (!testv_compare("", test.op, test.specimen)) return false;
  }
  return true;
}

bool MutableShareFile::is_valid_header(std::string_view header) {
  return mutable_schema_from_header(header) != nullptr;
}

// The passed schema is stored first and survives only when the file does not exist yet; otherwise
// the file's magic replaces it.
MutableShareFile::MutableShareFile(fs::path filename, const MutableSchema& schema)
    : filename_(std::move(filename)), schema_(&schema) {
  std::optional<ContainerFile> file;
  try {
    file.emplace(ContainerFile::open(filename_, ContainerFile::Access::read_only));
  } catch (const std::system_error& e) {
    // Any other open failure propagates, so only absence is treated as "about to be created".
    if (e.code() == std::errc::no_such_file_or_directory) return;  // create() comes next
    throw;
  }
  const std::string magic = file->read_at(0, MUTABLE_MAGIC_SIZE);
  schema_ = mutable_schema_from_header(magic);
  if (schema_ == nullptr) throw UnknownMutableContainerVersionError(filename_, magic);
}

void MutableShareFile::create(std::string_view my_nodeid, std::string_view write_enabler,
                              const fs::path& staging_directory) {
  const std::string contents = schema_->header(my_nodeid, write_enabler);
  // A bare filename has an empty parent path, so the current directory is made durable instead.
  util::create_directories_durably(filename_.has_parent_path() ? filename_.parent_path()
                                                               : fs::path("."));
  // Refusing an existing name is exactly "the file must not exist". The mode keeps the write
  // enabler and the lease secrets from other local users.
  util::write_file_durably(filename_, contents, 0600, util::IfExists::refuse, staging_directory);
}

MutableShareFile create_mutable_sharefile(fs::path filename, std::string_view my_nodeid,
                                          std::string_view write_enabler,
                                          const MutableSchema& schema,
                                          const fs::path& staging_directory) {
  // Constructing first keeps the requested schema for a missing file. If the file already exists,
  // the constructor adopts its magic and create then fails on the existing name.
  MutableShareFile share(std::move(filename), schema);
  share.create(my_nodeid, write_enabler, staging_directory);
  return share;
}

MutableShareFile::Layout MutableShareFile::read_layout(const ContainerFile& file) const {
  Layout layout;
  layout.file_size = file.size();
  // On a short file read_at returns fewer bytes. The magic is checked first, so an unknown magic
  // is reported before the shortness.
  layout.header = file.read_at(0, HEADER_SIZE);
  layout.schema = mutable_schema_from_header(layout.header);
  if (layout.schema == nullptr) {
    throw UnknownMutableContainerVersionError(filename_,
                                              layout.header.substr(0, MUTABLE_MAGIC_SIZE));
  }
  if (layout.header.size() < HEADER_SIZE) {
    throw CorruptContainerError(filename_, "the file is " + bytes_text(layout.header.size()) +
                                               " long, shorter than its 100-byte header");
  }
  layout.data_length = get_u64(layout.header, DATA_LENGTH_OFFSET);
  layout.extra_lease_offset = get_u64(layout.header, EXTRA_LEASE_OFFSET);
  const std::uint64_t elo = layout.extra_lease_offset;
  // E below 468 would make the data area overlap the header and lease slots.
  if (elo < DATA_OFFSET) {
    throw CorruptContainerError(filename_, "extra-lease offset " + std::to_string(elo) +
                                               " lies inside the header and lease slots");
  }
  // Written as two comparisons so that E + 4 is never computed and cannot overflow. A fresh
  // 472-byte file has E = 468, which leaves exactly the 4-byte count.
  if (elo > layout.file_size || layout.file_size - elo < 4) {
    throw CorruptContainerError(filename_, "extra-lease offset " + std::to_string(elo) +
                                               " lies beyond the end of the file (" +
                                               bytes_text(layout.file_size) + ")");
  }
  // Safe to subtract, since E >= 468 was checked above. Example: E = 568 allows a data length of
  // at most 100.
  if (layout.data_length > elo - DATA_OFFSET) {
    throw CorruptContainerError(filename_, "data length " + std::to_string(layout.data_length) +
                                               " is larger than the container (" +
                                               bytes_text(elo - DATA_OFFSET) + ")");
  }
  const std::string count = file.read_at(elo, 4);
  // The size check above passed, so a short read here means the file changed between size() and
  // the read.
  if (count.size() < 4) throw CorruptContainerError(filename_, "the file shrank while reading");
  layout.num_extra_leases = get_u32(count, 0);
  // 92 × X is below 2^39 for any 32-bit X, so the product cannot overflow. The right side is
  // non-negative by the check at 232. Example: size 564, E = 468 leaves 92 bytes, so at most one
  // extra lease.
  if (RECORD * layout.num_extra_leases > layout.file_size - elo - 4) {
    throw CorruptContainerError(
        filename_, std::to_string(layout.num_extra_leases) + " extra leases at offset " +
                       std::to_string(elo) + " reach past the end of the file (" +
                       bytes_text(layout.file_size) + ")");
  }
  return layout;
}

std::uint64_t MutableShareFile::get_length() const {
  const ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_only);
  return read_layout(file).data_length;
}

std::uint64_t MutableShareFile::get_container_size() const {
  const ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_only);
  // The room reserved for data, not the data length. It can exceed get_length after writes that
  // were later shortened.
  return read_layout(file).extra_lease_offset - DATA_OFFSET;
}

std::string MutableShareFile::read_data(const ContainerFile& file, const Layout& layout,
                                        std::uint64_t offset, std::uint64_t length) const {
  length = answered_length(layout.data_length, offset, length);
  // A zero answered length returns without touching the file, so a read lying wholly past the data
  // is empty.
  if (length == 0) return {};
  std::string data = file.read_at(DATA_OFFSET + offset, length);
  // A short read is reported as corruption instead of returning fewer bytes than the data length
  // promised.
  if (data.size() != length) {
    throw CorruptContainerError(filename_, "the share data was cut short while reading");
  }
  return data;
}

std::vector<std::string> MutableShareFile::readv(const ReadVector& readv) const {
  // The budget is a local copy, so the reduction readv makes is simply discarded.
  std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
  return this->readv(readv, unlimited);
}

std::vector<std::string> MutableShareFile::readv(const ReadVector& readv, std::uint64_t& answer_budget) const {
  const ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_only);
  const Layout layout = read_layout(file);
  // First pass: charge every answer to the budget before any data is read. Comparing each answer
  // with the remaining budget, rather than summing, cannot overflow. Example: budget 100 with
  // answers of 60 and 50 leaves 40 after the first, and the second throws.
  for (const auto& [offset, length] : readv) {
    const std::uint64_t answered = answered_length(layout.data_length, offset, length);
    if (answered > answer_budget) {
      throw BadRequestError("the read vector would answer more bytes than one answer may carry");
    }
    answer_budget -= answered;
  }
  std::vector<std::string> out;
  out.reserve(readv.size());
  // Second pass reuses the same file and layout, so every answer is clamped against one data
  // length.
  for (const auto& [offset, length] : readv) out.push_back(read_data(file, layout, offset, length));
  return out;
}

void MutableShareFile::check_write_enabler(std::string_view write_enabler,
                                           std::string_view si_s) const {
  const ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_only);
  const Layout layout = read_layout(file);
  const std::string_view header(layout.header);
  const std::string_view recorded = header.substr(WRITE_ENABLER_OFFSET, LEASE_SECRET_SIZE);
  // Constant-time comparison of the presented enabler with the 32 bytes at offsets 52–84.
  if (util::timing_safe_compare(write_enabler, recorded)) return;
  // The node id that recorded the enabler (bytes 32–52) is turned into text for both the log line
  // and the error.
  const std::string nodeid = util::nodeid_b2a(header.substr(NODEID_OFFSET, LEASE_NODEID_SIZE));
  runtime::log_msg("bad write enabler on SI " + std::string(si_s) + ", recorded by nodeid " +
                       nodeid,
                   runtime::Level::WEIRD, "varno.storage");
  throw BadWriteEnablerError(nodeid);
}

bool MutableShareFile::check_testv(const TestVector& testv) const {
  const ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_only);
  const Layout layout = read_layout(file);
  for (const TestVectorEntry& test : testv) {
    // Each test reads exactly as readv would, clamped to the data length. A length past the data
    // compares only the bytes that exist. The loop stops at the first failure, so later operators
    // are never checked.
    if (!testv_compare(read_data(file, layout, test.offset, test.length), test.op, test.specimen)) {
      return false;
    }
  }
  return true;
}

void MutableShareFile::writev(const DataVector& datav, std::optional<std::uint64_t> new_length) {
  ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_write);
  Layout layout = read_layout(file);
  const std::uint64_t container_size = layout.extra_lease_offset - DATA_OFFSET;
  for (const auto& [offset, data] : datav) {
    // Tested as offset > MAX_SIZE or size > MAX_SIZE − offset, so offset + size is never computed.
    // A write is refused only when it passes MAX_SIZE and also does not fit the current container.
    // A write that fits a container already larger than MAX_SIZE is still accepted.
    const bool overflows = offset > MAX_SIZE || data.size() > MAX_SIZE - offset;
    if (overflows && (offset > container_size || data.size() > container_size - offset)) {
      throw DataTooLargeError(MAX_SIZE, offset, data.size());
    }
  }
  // Remembered so the header is rewritten only when the length actually changed.
  const std::uint64_t old_length = layout.data_length;
  for (const auto& [offset, data] : datav) write_data(file, layout, offset, data);
  // new_length can only shorten the data length, and it applies after all writes. The bytes past
  // it stay in the file.
  if (new_length && *new_length < layout.data_length) layout.data_length = *new_length;
  if (layout.data_length == old_length) return;
  // The data must be on disk before a longer length exposes it: otherwise a crash could
  // leave the length covering bytes that never arrived.
  if (layout.data_length > old_length) file.sync();
  // A shorter length needs no flush first, since it exposes nothing new.
  file.write_at(DATA_LENGTH_OFFSET, be64(layout.data_length));
}

void MutableShareFile::write_data(ContainerFile& file, Layout& layout, std::uint64_t offset,
                                  std::string_view data) {
  // writev checked that offset + size fits the container or MAX_SIZE.
  const std::uint64_t end = offset + data.size();
  // Wholly inside the current data, so no growth, gap or length change is needed. An end exactly
  // at the data length takes the longer path, which leaves the length the same.
  if (end < layout.data_length) {
    file.write_at(DATA_OFFSET + offset, data);
    return;
  }
  const std::uint64_t old_file_size = layout.file_size;
  // Example: a fresh container (E = 468) taking 10 bytes at offset 0 has end 10; 478 > 468, so the
  // container grows to 10.
  if (DATA_OFFSET + end > layout.extra_lease_offset) grow(file, layout, end);
  if (offset > layout.data_length) {
    // Bytes past the old end of the file read as zeros already (the extra-lease block that
    // lay there was zeroed when it moved); only what the file held before may be stale.
    const std::uint64_t gap_start = DATA_OFFSET + layout.data_length;
    // Capped at the old file size. Past it, grow has either zeroed the moved block or extended the
    // file.
    const std::uint64_t gap_end = std::min(DATA_OFFSET + offset, old_file_size);
    if (gap_end > gap_start) file.write_zeros(gap_start, gap_end - gap_start);
  }
  file.write_at(DATA_OFFSET + offset, data);
  // The header field is written once by writev after all writes are in, so that the flush ordering
  // covers them all.
  layout.data_length = end;  // writev stores the length once all data is in
}

void MutableShareFile::grow(ContainerFile& file, Layout& layout, std::uint64_t new_container_size) {
  // Container sizes above MAX_SIZE are refused here too, although writev already screened writes.
  if (new_container_size > MAX_SIZE) throw DataTooLargeError(MAX_SIZE, 0, new_container_size);
  const std::uint64_t new_offset = DATA_OFFSET + new_container_size;
  if (new_offset <= layout.extra_lease_offset) return;  // containers never shrink
  const std::uint64_t old_offset = layout.extra_lease_offset;
  // The 4-byte count plus X records of 92 bytes.
  const std::uint64_t block_size = 4 + RECORD * layout.num_extra_leases;
  const std::string block = file.read_at(old_offset, block_size);
  if (block.size() != block_size) {
    throw CorruptContainerError(filename_, "the extra-lease block was cut short while reading");
  }
  // The new offset is past the old one, so overlap means the new place starts inside the old
  // block. Example: X = 1 gives block 96. Growing from E = 468 to 500 overlaps (500 < 564), so the
  // block is staged at 596, moved to 500, and the file is cut to 596.
  if (new_offset < old_offset + block_size) {
    // The new place overlaps the old block: stage the block beyond both first, so that the
    // header always points at one intact copy.
    move_extra_leases(file, layout, new_offset + block_size, block);
    move_extra_leases(file, layout, new_offset, block);
    // Cuts off the staged copy, which the second move has already zeroed.
    file.truncate(new_offset + block_size);
  } else {
    move_extra_leases(file, layout, new_offset, block);
  }
  // Refreshed from the file because the moves may have extended it.
  layout.file_size = file.size();
}

void MutableShareFile::move_extra_leases(ContainerFile& file, Layout& layout, std::uint64_t to,
                                         const std::string& block) {
  // The old place is captured before layout.extra_lease_offset is repointed below.
  const std::uint64_t from = layout.extra_lease_offset;
  // With no extra leases the block is a zero count, and a header pointing at either copy (or at
  // a hole) reads the same: no flush is needed.
  const bool ordered = layout.num_extra_leases > 0;
  file.write_at(to, block);
  // The new copy must be on disk before the header names it, and the header before the old copy is
  // zeroed.
  if (ordered) file.sync();
  file.write_at(EXTRA_LEASE_OFFSET, be64(to));
  if (ordered) file.sync();
  layout.extra_lease_offset = to;
  // Zero what is left of the old copy; the part the new copy covers is already rewritten.
  const std::uint64_t from_end = from + block.size();
  // The copies are disjoint, so the whole old copy is zeroed.
  if (to >= from_end || to + block.size() <= from) {
    file.write_zeros(from, block.size());
  } else if (to > from) {
    // The new copy starts inside the old one, so only the old head [from, to) is left.
    file.write_zeros(from, to - from);
  } else {
    // The new copy lies before the old one and overlaps it, so only the old tail is zeroed.
    // Example: from 596, to 500, block 96 would be disjoint; with from 540, to 500, it zeroes
    // 596–636.
    file.write_zeros(to + block.size(), from_end - (to + block.size()));
  }
}

std::uint64_t MutableShareFile::lease_record_offset(const Layout& layout,
                                                    std::uint64_t number) const {
  // Example: lease 2 is at 100 + 184 = 284, and lease 5 at E + 4 + 92.
  if (number < NUM_HEADER_SLOTS) return HEADER_SIZE + RECORD * number;
  // The subtraction is safe because number >= 4 here.
  if (number - NUM_HEADER_SLOTS < layout.num_extra_leases) {
    return layout.extra_lease_offset + 4 + RECORD * (number - NUM_HEADER_SLOTS);
  }
  throw LeaseIndexError("No such lease number " + std::to_string(number));
}

std::vector<std::pair<std::uint64_t, LeaseRef>> MutableShareFile::enumerate_leases(
    const ContainerFile& file, const Layout& layout) const {
  std::vector<std::pair<std::uint64_t, LeaseRef>> leases;
  const std::uint64_t total = NUM_HEADER_SLOTS + layout.num_extra_leases;
  // All records are fetched in two reads, one per region, instead of one read per lease.
  const std::string slots = file.read_at(HEADER_SIZE, RECORD * NUM_HEADER_SLOTS);
  const std::string extras =
      file.read_at(layout.extra_lease_offset + 4, RECORD * layout.num_extra_leases);
  if (slots.size() != RECORD * NUM_HEADER_SLOTS ||
      extras.size() != RECORD * layout.num_extra_leases) {
    throw CorruptContainerError(filename_, "the lease records were cut short while reading");
  }
  for (std::uint64_t number = 0; number < total; ++number) {
    const std::string_view record =
        number < NUM_HEADER_SLOTS
            ? std::string_view(slots).substr(RECORD * number, RECORD)
            : std::string_view(extras).substr(RECORD * (number - NUM_HEADER_SLOTS), RECORD);
    // Empty slots are skipped but their numbers are still consumed, so each returned number is
    // where that lease lives.
    if (get_u32(record, 0) == 0) continue;  // owner number 0: an empty slot
    leases.emplace_back(number, layout.schema->lease_serializer.unserialize(record));
  }
  return leases;
}

void MutableShareFile::write_lease(ContainerFile& file, Layout& layout, std::uint64_t number,
                                   const std::string& record) {
  FERROWIND_ASSERT(record.size() == RECORD);
  const std::uint64_t existing = NUM_HEADER_SLOTS + layout.num_extra_leases;
  // Numbers below the current total overwrite in place. Only the next number past the end appends.
  if (number < existing) {
    file.write_at(lease_record_offset(layout, number), record);
    return;
  }
  FERROWIND_ASSERT(number == existing);
  // The count field is 32 bits, so one more record could not be counted.
  if (layout.num_extra_leases == UINT32_MAX) {
    throw LeaseValueError("slot already holds the largest number of extra leases its count can "
                          "record");
  }
  // The record (which lengthens the file) is on disk before the count that covers it: a count
  // reaching past the end of the file would make the whole slot unreadable.
  file.write_at(layout.extra_lease_offset + 4 + RECORD * layout.num_extra_leases, record);
  // The record goes to disk before the count that covers it. Otherwise a crash could leave a count
  // past the end of the file, and read_layout would reject the whole slot.
  file.sync();
  layout.num_extra_leases += 1;
  file.write_at(layout.extra_lease_offset, be32(layout.num_extra_leases));
  // The maximum keeps the size correct when the appended record lies inside bytes the file already
  // had.
  layout.file_size = std::max(layout.file_size,
                              layout.extra_lease_offset + 4 + RECORD * layout.num_extra_leases);
}

std::vector<LeaseRef> MutableShareFile::get_leases() const {
  const ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_only);
  const Layout layout = read_layout(file);
  std::vector<LeaseRef> leases;
  // Lease numbers are dropped; callers see only the leases.
  for (auto& [number, lease] : enumerate_leases(file, layout)) leases.push_back(std::move(lease));
  return leases;
}

void MutableShareFile::add_lease(AvailableSpace available_space, const ILeaseInfo& lease) {
  FERROWIND_ASSERT(lease.owner_num() != 0);
  ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_write);
  Layout layout = read_layout(file);
  // Serialized before any scan or write, so a lease kind the schema cannot store fails with the
  // file untouched.
  const std::string record = layout.schema->lease_serializer.serialize(lease);
  const std::uint64_t total = NUM_HEADER_SLOTS + layout.num_extra_leases;
  for (std::uint64_t number = 0; number < total; ++number) {
    const std::string owner = file.read_at(lease_record_offset(layout, number), 4);
    // A short read of the owner field is treated as occupied, not as an empty slot.
    if (owner.size() == 4 && get_u32(owner, 0) == 0) {
      write_lease(file, layout, number, record);
      return;
    }
  }
  // Space is checked only when appending. Reusing a blank slot grows nothing. Unset available
  // space means no limit.
  if (available_space && RECORD > *available_space) throw NoSpace(RECORD, *available_space);
  write_lease(file, layout, total, record);
}

bool MutableShareFile::try_renew(std::string_view renew_secret, double new_expire_time,
                                 bool allow_backdate) {
  ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_write);
  Layout layout = read_layout(file);
  for (const auto& [number, lease] : enumerate_leases(file, layout)) {
    // Only the first lease with this renew secret is considered.
    if (!lease->is_renew_secret(renew_secret)) continue;
    // Without backdating, only a later expiry is written. Either way the match reports success, so
    // a renewal to an earlier time is a silent no-op rather than an error.
    if (allow_backdate || new_expire_time > lease->get_expiration_time()) {
      // The renewed lease is re-serialized through the file's schema and written back to the same
      // number.
      write_lease(file, layout, number,
                  layout.schema->lease_serializer.serialize(*lease->renew(new_expire_time)));
    }
    return true;
  }
  return false;
}

std::string MutableShareFile::accepting_nodeids_text(
    const std::vector<std::pair<std::uint64_t, LeaseRef>>& leases) const {
  std::string text;
  for (const auto& [number, lease] : leases) {
    if (!text.empty()) text += ",";
    text += '\'';
    // A lease without a node id is shown as 20 zero bytes encoded. Entries come out as 'a','b'.
    text += util::b2a(lease->nodeid().value_or(std::string(LEASE_NODEID_SIZE, '\0')));
    text += '\'';
  }
  return text;
}

void MutableShareFile::renew_lease(std::string_view renew_secret, double new_expire_time,
                                   bool allow_backdate) {
  if (try_renew(renew_secret, new_expire_time, allow_backdate)) return;
  // Reopened read-only only to list the current leases in the error text.
  const ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_only);
  const Layout layout = read_layout(file);
  throw LeaseIndexError(
      "Unable to renew non-existent lease. I have leases accepted by nodeids: " +
      accepting_nodeids_text(enumerate_leases(file, layout)) + " .");
}

void MutableShareFile::add_or_renew_lease(AvailableSpace available_space,
                                          const ILeaseInfo& lease) {
  FERROWIND_ASSERT(lease.owner_num() != 0);
  // Renewal without backdating means an existing lease with a later expiry is kept as it is, and
  // no duplicate is added.
  if (try_renew(lease.renew_secret(), lease.get_expiration_time(), false)) return;
  add_lease(available_space, lease);
}

std::uint64_t MutableShareFile::cancel_lease(const CancelSecret& cancel_secret) {
  std::uint64_t freed = 0;
  {
    // The block scope closes the file before unlink removes it.
    ContainerFile file = ContainerFile::open(filename_, ContainerFile::Access::read_write);
    Layout layout = read_layout(file);
    const auto leases = enumerate_leases(file, layout);
    // The blank goes through the schema like any lease, so a version-2 slot stores the hashes
    // of the zero secrets.
    const std::string blank = layout.schema->lease_serializer.serialize(
        LeaseInfo(0, std::string(LEASE_SECRET_SIZE, '\0'), std::string(LEASE_SECRET_SIZE, '\0'),
                  0, std::string(LEASE_NODEID_SIZE, '\0')));
    std::size_t cancelled = 0;
    // Every lease matching the cancel secret is blanked, not just the first.
    for (const auto& [number, lease] : leases) {
      if (lease->is_cancel_secret(cancel_secret)) {
        write_lease(file, layout, number, blank);
        ++cancelled;
      }
    }
    if (cancelled == 0) {
      throw LeaseIndexError(
          "Unable to cancel non-existent lease. I have leases accepted by nodeids: " +
          accepting_nodeids_text(leases) + " .");
    }
    // leases holds only non-empty slots, so some lease still remains and the file is kept.
    if (cancelled < leases.size()) return 0;
    // Measured while the file is still open, before deletion.
    freed = file.size();
  }
  unlink();
  return freed;
}

void MutableShareFile::unlink() {
  std::error_code ec;
  // fs::remove returns false with no error code for a missing file. That case is mapped to ENOENT,
  // so removal of an absent file still throws.
  if (!fs::remove(filename_, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    throw fs::filesystem_error("cannot remove sharefile", filename_, ec);
  }
}

}  // namespace ferrowind::storage

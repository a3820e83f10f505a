#pragma once
// Mutable containers (slots, MutableShareFile): one share of a mutable file, rewritten in place
// by whoever presents its write enabler, plus its leases.
//
// Layout (integers big-endian):
//   0    32  magic (names the schema version, see mutable_schema.hpp)
//   32   20  node id of the server on which the slot was created
//   52   32  write enabler
//   84   8   data length
//   92   8   extra-lease offset (E)
//   100  368 four lease slots of 92 bytes (mutable form); owner number 0 marks an empty slot
//   468  ... data area: the share data, then unused room up to E
//   E    4   number of extra leases (X)
//   E+4  92 x X extra lease records
// The container size E - 468 is the room reserved for data; it only grows. The data length is
// at most the container size. Lease number k < 4 is header slot k; k >= 4 is extra record
// k - 4. A fresh container is 472 bytes.
//
// Every operation first reads and checks the header against the file (magic, offsets inside
// the file, data length within the container, extra records inside the file) and fails with
// CorruptContainerError before writing anything when they disagree.
//
// Crash behaviour. A new container is written durably (util::write_file_durably) under its
// final name, which fails if that name exists: a slot is either absent or complete, and
// present after a crash once create() returned. The storage server stages the temporary in
// shares/incoming/, which it empties at start, so a crash leaves nothing in bucket
// directories. Growing the container moves the extra-lease block: the block is written at
// its new place and flushed before the header points to it, and the old copy is zeroed only
// afterwards, so a crash leaves the header pointing at one intact copy (when the two places
// overlap, the block first moves to a staging place beyond both). An appended extra lease is
// flushed before the count that covers it. Share data is flushed before a longer data length
// exposes it. Writes of share data themselves are not journalled: a crash during one can
// leave a mix of old and new bytes in the data area, which the signed mutable share format
// lets readers detect.

#include "ferrowind/storage/container.hpp"
#include "ferrowind/storage/mutable_schema.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrowind::storage {

class ContainerFile;

// One test of a test vector: read (offset, length) as a reader would (clamped to the data) and
// compare the bytes with `specimen` using `op`.
struct TestVectorEntry {
  std::uint64_t offset;
  std::uint64_t length;
  std::string op;
  std::string specimen;
};
using TestVector = std::vector<TestVectorEntry>;
// (offset, length) pairs.
using ReadVector = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
// (offset, data) pairs.
using DataVector = std::vector<std::pair<std::uint64_t, std::string>>;

// The comparison of test vectors. Only "eq" (byte-for-byte equality) exists; any other
// operator throws UnsupportedTestOperatorError.
bool testv_compare(std::string_view a, std::string_view op, std::string_view b);

// A share that does not exist: every read of it is empty. So (0, 1, "eq", "") passes.
class EmptyShare {
 public:
  bool check_testv(const TestVector& testv) const;
};

class MutableShareFile final : public ShareContainer {
 public:
  static constexpr std::uint64_t DATA_LENGTH_OFFSET = 84;
  static constexpr std::uint64_t EXTRA_LEASE_OFFSET = 92;
  static constexpr std::uint64_t HEADER_SIZE = 100;
  static constexpr std::uint64_t LEASE_SIZE = MUTABLE_LEASE_SIZE;
  static constexpr std::uint64_t DATA_OFFSET = 468;
  static constexpr std::uint64_t MAX_SIZE = MAX_MUTABLE_SHARE_SIZE;
  static constexpr std::string_view SHARETYPE = "mutable";

  // Whether the first 32 bytes of `header` are a known magic.
  static bool is_valid_header(std::string_view header);

  // For an existing file, reads its magic and adopts that schema (`schema` is ignored);
  // UnknownMutableContainerVersionError when it is no known magic. For a file that does not
  // exist yet, remembers `schema` for create(). std::system_error for other I/O failures.
  explicit MutableShareFile(std::filesystem::path filename,
                            const MutableSchema& schema = newest_mutable_schema());

  // Writes a fresh container (472 bytes, mode 0600) holding `my_nodeid` (20 bytes) and
  // `write_enabler` (32 bytes), durably; parent directories are made. The file must not exist
  // (std::system_error EEXIST otherwise). The temporary is made in `staging_directory` (on
  // the same file system), or beside the file when it is empty.
  void create(std::string_view my_nodeid, std::string_view write_enabler,
              const std::filesystem::path& staging_directory = {});

  std::string_view sharetype() const override { return SHARETYPE; }
  const std::filesystem::path& filename() const override { return filename_; }
  std::uint32_t schema_version() const override { return schema_->version; }
  const MutableSchema& schema() const { return *schema_; }
  std::uint64_t get_length() const override;
  // The container size: room reserved for data (extra-lease offset - 468).
  std::uint64_t get_container_size() const;

  // One byte string per (offset, length): the share data there, cut short at the data length.
  std::vector<std::string> readv(const ReadVector& readv) const;
  // The same, refused (BadRequestError) before anything is read when the answer would
  // exceed `answer_budget` bytes; else the budget is reduced by the answer's size.
  std::vector<std::string> readv(const ReadVector& readv, std::uint64_t& answer_budget) const;

  // Compares the presented write enabler with the stored one in constant time. On mismatch
  // logs (WEIRD, "varno.storage") "bad write enabler on SI <si_s>, recorded by nodeid <id>"
  // and throws BadWriteEnablerError naming the recorded node id.
  void check_write_enabler(std::string_view write_enabler, std::string_view si_s) const;

  // Evaluates each test in order and answers false at the first that fails.
  // UnsupportedTestOperatorError for an operator other than "eq" reached before that.
  bool check_testv(const TestVector& testv) const;

  // Applies each (offset, data) in order: a write reaching or passing the data length grows
  // the container when needed, fills any gap after the old data with zeros, and moves the data
  // length to its end. Then a `new_length` below the data length shortens the data length
  // (only the field changes); one at or above it is ignored. Every write is checked before the
  // first is applied: one needing a container above MAX_SIZE fails with DataTooLargeError and
  // nothing is written.
  void writev(const DataVector& datav, std::optional<std::uint64_t> new_length);

  std::vector<LeaseRef> get_leases() const override;
  // Reuses the first empty slot (header slots first), else appends an extra record (NoSpace
  // when 92 bytes do not fit `available_space`). Precondition: owner number not 0.
  void add_lease(AvailableSpace available_space, const ILeaseInfo& lease);
  void renew_lease(std::string_view renew_secret, double new_expire_time,
                   bool allow_backdate = false) override;
  // Precondition: owner number not 0.
  void add_or_renew_lease(AvailableSpace available_space, const ILeaseInfo& lease) override;
  // Blanks every matching slot (no compaction): 0 bytes freed, unless no lease remains, when
  // the file is deleted and its size is returned.
  std::uint64_t cancel_lease(const CancelSecret& cancel_secret) override;
  void unlink() override;

 private:
  struct Layout;
  Layout read_layout(const ContainerFile& file) const;
  std::string read_data(const ContainerFile& file, const Layout& layout, std::uint64_t offset,
                        std::uint64_t length) const;
  void write_data(ContainerFile& file, Layout& layout, std::uint64_t offset,
                  std::string_view data);
  void grow(ContainerFile& file, Layout& layout, std::uint64_t new_container_size);
  void move_extra_leases(ContainerFile& file, Layout& layout, std::uint64_t to,
                         const std::string& block);
  std::uint64_t lease_record_offset(const Layout& layout, std::uint64_t number) const;
  std::vector<std::pair<std::uint64_t, LeaseRef>> enumerate_leases(const ContainerFile& file,
                                                                   const Layout& layout) const;
  void write_lease(ContainerFile& file, Layout& layout, std::uint64_t number,
                   const std::string& record);
  bool try_renew(std::string_view renew_secret, double new_expire_time, bool allow_backdate);
  std::string accepting_nodeids_text(
      const std::vector<std::pair<std::uint64_t, LeaseRef>>& leases) const;

  std::filesystem::path filename_;
  const MutableSchema* schema_;
};

// Creates a fresh container at `filename` (see create()) and returns it opened.
MutableShareFile create_mutable_sharefile(std::filesystem::path filename,
                                          std::string_view my_nodeid,
                                          std::string_view write_enabler,
                                          const MutableSchema& schema = newest_mutable_schema(),
                                          const std::filesystem::path& staging_directory = {});

}  // namespace ferrowind::storage

// Mutable containers (slots): layouts of both schema versions, data and test vectors, growth,
// leases in header slots and the extra area, damaged files.

#include "ferrowind/storage/mutable.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "ferrowind/util/idlib.hpp"
#include "runtime/log.hpp"
#include "storage_test_support.hpp"
#include "support/disk_change_recorder.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace ferrowind::storage {
namespace {

namespace fs = std::filesystem;
using storage_test::be;
using storage_test::nodeid;
using storage_test::read_file;
using storage_test::secret;
using storage_test::write_file;

// The readable prefixes of the two magics, 27 bytes each. Five more bytes make up the 32-byte
// magic.
constexpr std::string_view V1_TEXT = "Varno mutable container v1\n";
constexpr std::string_view V2_TEXT = "Varno mutable container v2\n";

// Version 1 appends five fixed bytes to its text. Version 2 appends a five-byte tagged hash of its
// own text.
std::string magic(std::uint32_t version) {
  if (version == 1) return std::string(V1_TEXT) + std::string("\x75\x09\x44\x03\x8e", 5);
  return std::string(V2_TEXT) +
         util::tagged_hash("ferrowind_mutable_container_header", V2_TEXT, 5);
}

// Mutable leases carry owner 1 and a node id, letter 'n' unless given.
LeaseInfo lease(char renew, char cancel, double expires, char node = 'n') {
  return LeaseInfo(1, secret(renew), secret(cancel), expires, nodeid(node));
}

// The 92-byte record as each version stores it.
std::string record(std::uint32_t version, std::uint32_t owner, std::uint32_t expires,
                   const std::string& renew, const std::string& cancel, const std::string& node) {
  // Field order is owner, expiration, renew, cancel, node id. Version 2 hashes both secrets.
  const bool hashed = version == 2;
  return be(owner, 4) + be(expires, 4) + (hashed ? hash_lease_secret(renew) : renew) +
         (hashed ? hash_lease_secret(cancel) : cancel) + node;
}

// An all-zero 92-byte slot is an empty lease slot.
const std::string EMPTY_SLOT(92, '\0');

// Header, four slots, data area of `container` bytes holding `data`, extra leases. The data
// length is the size of `data` unless given.
std::string slot_bytes(std::uint32_t version, const std::string& data, std::uint64_t container,
                       const std::vector<std::string>& slots,
                       const std::vector<std::string>& extras = {},
                       std::optional<std::uint64_t> data_length = std::nullopt) {
  // The 100-byte header holds a 32-byte magic, a 20-byte node id, a 32-byte write enabler, an
  // 8-byte data length and an 8-byte extra-lease offset. 100 + 4 x 92 = 468 is where the data
  // starts, so extra leases start at 468 + container.
  std::string out = magic(version) + nodeid('N') + secret('W') + be(data_length.value_or(data.size()), 8) +
                    be(468 + container, 8);
  // Slots not given are filled with EMPTY_SLOT.
  for (std::size_t i = 0; i < 4; ++i) out += i < slots.size() ? slots[i] : EMPTY_SLOT;
  std::string area = data;
  // Pads the data area with zeros to the container size, then appends the 4-byte extra count and
  // its records.
  area.resize(container, '\0');
  out += area + be(extras.size(), 4);
  for (const std::string& extra : extras) out += extra;
  return out;
}

class SlotLayout : public storage_test::TempDirTest,
                   public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  const MutableSchema& schema() const { return *mutable_schema_from_version(GetParam()); }
  std::uint32_t version() const { return GetParam(); }
  // Uses node 'N' and write enabler 'W', which slot_bytes also assumes.
  MutableShareFile fresh(const std::string& name = "slot") {
    return create_mutable_sharefile(path(name), nodeid('N'), secret('W'), schema());
  }
};

// 468 bytes of header and slots plus the 4-byte extra count, with no data.
TEST_P(SlotLayout, FreshContainerIs472Bytes) {
  const MutableShareFile share = fresh();
  EXPECT_EQ(read_file(path("slot")), slot_bytes(version(), "", 0, {}));
  EXPECT_EQ(read_file(path("slot")).size(), 472u);
  EXPECT_EQ(share.get_length(), 0u);
  EXPECT_EQ(share.get_container_size(), 0u);
  EXPECT_EQ(MutableShareFile(path("slot")).schema_version(), version());
  EXPECT_THROW(fresh(), std::system_error);  // the file must not exist
  // The refused second creation leaves the existing file at its 472 bytes.
  EXPECT_EQ(read_file(path("slot")).size(), 472u);
  // The temporary file of the failed attempt is gone too.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// What a crash may leave: a slot is absent or complete (and its name on disk once created);
// a longer data length never reaches the disk before the data it exposes; an extra lease
// record never after the count that covers it.
TEST_P(SlotLayout, ChangesReachTheDiskInACrashSafeOrder) {
  using Kind = util::DiskChange::Kind;
  // The staging directory receives the temporary file. Renaming it into place after its sync makes
  // the slot appear only when complete.
  fs::create_directory(path("staging"));
  ferrowind::testing::DiskChangeRecorder recorder;
  MutableShareFile share = create_mutable_sharefile(path("slot"), nodeid('N'), secret('W'),
                                                    schema(), path("staging"));
  // The summary gives paths relative to dir_ and shows the temporary's varying suffix as *.
  EXPECT_EQ(recorder.summary(dir_),
            (std::vector<std::string>{"write staging/slot.tmp-*", "sync staging/slot.tmp-*",
                                      "rename staging/slot.tmp-* slot", "sync_directory ."}));
  EXPECT_TRUE(fs::is_empty(path("staging")));
  EXPECT_EQ(fs::status(path("slot")).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Index of the first change matching, or -1.
  auto find = [&](auto match) {
    for (std::size_t i = 0; i < recorder.changes.size(); ++i) {
      if (match(recorder.changes[i])) return static_cast<long>(i);
    }
    return -1L;
  };
  auto is_length = [](const util::DiskChange& c) {
    return c.kind == Kind::write && c.offset == MutableShareFile::DATA_LENGTH_OFFSET;
  };
  recorder.changes.clear();
  // Writing bytes 20..23 raises the length to 23. The data write must come first, with a sync just
  // before the length write.
  share.writev({{0, "0123456789"}, {20, "abc"}}, std::nullopt);
  const long data = find([](const util::DiskChange& c) {
    return c.kind == Kind::write && c.offset == MutableShareFile::DATA_OFFSET + 20;
  });
  const long length = find(is_length);
  ASSERT_GE(data, 0);
  ASSERT_GT(length, data);
  EXPECT_EQ(recorder.changes[static_cast<std::size_t>(length) - 1].kind, Kind::sync);
  EXPECT_EQ(share.get_length(), 23u);

  recorder.changes.clear();
  // Both writes end below 23, so no length write and no sync may occur.
  share.writev({{3, "x"}, {22, "y"}}, std::nullopt);  // inside the data: the length stays
  EXPECT_EQ(find(is_length), -1);
  EXPECT_EQ(find([](const util::DiskChange& c) { return c.kind == Kind::sync; }), -1);

  // Four leases fill the header slots, so the fifth is the first record in the extra area.
  for (char c : std::string("abcd")) share.add_lease(std::nullopt, lease(c, c, 1000));
  recorder.changes.clear();
  share.add_lease(std::nullopt, lease('e', 'e', 1000));  // the first extra record
  // Exactly three changes, record, then sync, then the count set to 1, so the record is on disk
  // before any count covers it.
  ASSERT_EQ(recorder.changes.size(), 3u);
  EXPECT_EQ(recorder.changes[0].data.size(), MutableShareFile::LEASE_SIZE);
  EXPECT_EQ(recorder.changes[1].kind, Kind::sync);
  EXPECT_EQ(recorder.changes[2].data, be(1, 4));
}

TEST_P(SlotLayout, FirstWriteGrowsContainerAndMovesEmptyExtraBlock) {
  MutableShareFile share = fresh();
  // 10 bytes grow the container to 10 and move the 4-byte extra block to 478, making 482 bytes.
  share.writev({{0, "0123456789"}}, std::nullopt);
  EXPECT_EQ(read_file(path("slot")), slot_bytes(version(), "0123456789", 10, {}));
  EXPECT_EQ(read_file(path("slot")).size(), 482u);
}

TEST_P(SlotLayout, WritePastTheEndFillsTheGapWithZerosEvenOverOldBytes) {
  MutableShareFile share = fresh();
  // The second argument sets the data length to 20 after the write. 200 x's sit on disk, but only
  // 20 count as data, and the container stays at 200.
  share.writev({{0, std::string(200, 'x')}}, 20);  // data length 20, stale x's up to 200
  // Extending to 110 must zero bytes 20..100 instead of exposing the old x's. Bytes 110..200 stay
  // x beyond the length.
  share.writev({{100, "abcdefghij"}}, std::nullopt);
  const std::string expected = std::string(20, 'x') + std::string(80, '\0') + "abcdefghij";
  EXPECT_EQ(share.get_length(), 110u);
  EXPECT_EQ(share.readv({{0, 110}}).at(0), expected);
  EXPECT_EQ(read_file(path("slot")), slot_bytes(version(), expected + std::string(90, 'x'), 200, {}, {}, 110));
}

TEST_P(SlotLayout, NewLengthOnlyShortensAndNeverMovesLeases) {
  MutableShareFile share = fresh();
  // 50 is more than the 10 bytes written, so the length stays at 10: a new length can only shorten
  // the data.
  share.writev({{0, "0123456789"}}, 50);
  EXPECT_EQ(share.get_length(), 10u);
  // An empty write list with length 4 shortens the data, but the container, and with it the lease
  // area, stays at 10.
  share.writev({}, 4);
  EXPECT_EQ(share.get_length(), 4u);
  EXPECT_EQ(share.get_container_size(), 10u);
  // Reads clip at the length of 4: 0..10 gives "0123" and 2..10 gives "23". Offset 4 and a
  // zero-length read give empty strings.
  EXPECT_EQ(share.readv({{0, 10}, {2, 10}, {4, 1}, {100, 0}}),
            (std::vector<std::string>{"0123", "23", "", ""}));
}

TEST_P(SlotLayout, TestVectorsReadLikeReaders) {
  MutableShareFile share = fresh();
  // Each vector is offset, length, operator and specimen. The read is clipped like readv, so an
  // empty share compares equal to "".
  EXPECT_TRUE(share.check_testv({{0, 1, "eq", ""}}));
  share.writev({{0, "hello"}}, std::nullopt);
  EXPECT_TRUE(share.check_testv({{0, 5, "eq", "hello"}, {3, 100, "eq", "lo"}}));
  EXPECT_FALSE(share.check_testv({{0, 1, "eq", ""}}));
  // Evaluation stops at the first failing vector, so the unsupported "lt" after it is never
  // reached and nothing is thrown.
  EXPECT_FALSE(share.check_testv({{0, 5, "eq", "hellx"}, {0, 1, "lt", "z"}}));  // stops first
  EXPECT_THROW(share.check_testv({{0, 5, "lt", "z"}}), UnsupportedTestOperatorError);
  // EmptyShare reads every range as empty.
  EXPECT_TRUE(EmptyShare().check_testv({{0, 1, "eq", ""}, {10, 5, "eq", ""}}));
  EXPECT_FALSE(EmptyShare().check_testv({{0, 1, "eq", "a"}}));
  EXPECT_THROW(EmptyShare().check_testv({{0, 1, "ge", ""}}), UnsupportedTestOperatorError);
}

// A log sink that keeps each record, appending under its mutex.
struct CapturedLog : runtime::LogSink {
  void write(const runtime::LogRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(record);
  }
  std::mutex mutex;
  std::vector<runtime::LogRecord> records;
};

TEST_P(SlotLayout, WrongWriteEnablerNamesTheRecordingNodeAndLogs) {
  const MutableShareFile share = fresh();
  // The recorded enabler passes without error.
  share.check_write_enabler(secret('W'), "si");
  auto log = std::make_shared<CapturedLog>();
  runtime::add_log_sink(log);
  try {
    share.check_write_enabler(secret('X'), "aaaa");
    ADD_FAILURE() << "accepted a wrong write enabler";
  } catch (const BadWriteEnablerError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The write enabler was recorded by nodeid '" + util::nodeid_b2a(nodeid('N')) + "'.");
  }
  runtime::remove_log_sink(log);
  // The wrong enabler yields exactly one WEIRD record under varno.storage, naming the SI and the
  // node that recorded the enabler.
  ASSERT_EQ(log->records.size(), 1u);
  EXPECT_EQ(log->records[0].facility, "varno.storage");
  EXPECT_EQ(log->records[0].level, runtime::Level::WEIRD);
  EXPECT_EQ(log->records[0].message,
            "bad write enabler on SI aaaa, recorded by nodeid " + util::nodeid_b2a(nodeid('N')));
}

TEST_P(SlotLayout, LeasesFillHeaderSlotsThenExtraAreaAndSurviveGrowth) {
  MutableShareFile share = fresh();
  // Six leases: a to d take the header slots in order, and e and f go to the extra area.
  for (char c : {'a', 'b', 'c', 'd', 'e', 'f'}) share.add_lease(std::nullopt, lease(c, c, 1000, c));
  std::vector<std::string> slots, extras;
  for (char c : {'a', 'b', 'c', 'd'}) slots.push_back(record(version(), 1, 1000, secret(c), secret(c), nodeid(c)));
  for (char c : {'e', 'f'}) extras.push_back(record(version(), 1, 1000, secret(c), secret(c), nodeid(c)));
  EXPECT_EQ(read_file(path("slot")), slot_bytes(version(), "", 0, slots, extras));

  // Growth by less than the extra block (2 x 92 + 4 bytes) takes the staged path.
  share.writev({{0, "0123456789"}}, std::nullopt);
  // The 10-byte growth leaves the extra block, 188 bytes for two records plus the count, at 468 +
  // 10 with both records intact.
  EXPECT_EQ(read_file(path("slot")), slot_bytes(version(), "0123456789", 10, slots, extras));
  // Growth by more moves it directly; the old copy turns into zeros inside the data area.
  share.writev({{1000, "z"}}, std::nullopt);
  // The block now sits at 468 + 1001. Its former place at 478 lies inside the data area and must
  // read as zeros.
  const std::string data = "0123456789" + std::string(990, '\0') + "z";
  EXPECT_EQ(read_file(path("slot")), slot_bytes(version(), data, 1001, slots, extras));
  // The extra leases keep their secrets and node ids after both moves.
  const auto leases = share.get_leases();
  ASSERT_EQ(leases.size(), 6u);
  EXPECT_TRUE(leases[5]->is_renew_secret(secret('f')));
  EXPECT_EQ(leases[5]->nodeid(), nodeid('f'));
}

TEST_P(SlotLayout, CancelBlanksSlotsAndDeletesOnlyWhenNoneRemain) {
  MutableShareFile share = fresh();
  share.writev({{0, "data"}}, std::nullopt);
  share.add_lease(std::nullopt, lease('a', 'x', 1000, 'a'));
  share.add_lease(std::nullopt, lease('b', 'y', 1000, 'b'));
  // The size with data and two slot leases. Cancelling a slot lease must not change it.
  const std::uint64_t size = fs::file_size(path("slot"));
  // The not-found message lists the base32 node ids of all current leases.
  try {
    share.cancel_lease(CancelSecret::cleartext(secret('q')));
    FAIL();
  } catch (const LeaseIndexError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to cancel non-existent lease. I have leases accepted by nodeids: '" +
                  util::b2a(nodeid('a')) + "','" + util::b2a(nodeid('b')) + "' .");
  }
  // Cancelling x blanks slot 0 at offset 100 to zeros and frees 0 bytes, since slots take fixed
  // space.
  EXPECT_EQ(share.cancel_lease(CancelSecret::cleartext(secret('x'))), 0u);
  EXPECT_EQ(fs::file_size(path("slot")), size);
  const std::string zeros(32, '\0');
  const std::string blank = record(version(), 0, 0, zeros, zeros, std::string(20, '\0'));
  EXPECT_EQ(read_file(path("slot")).substr(100, 92), blank);
  // The blank slot is reused by the next lease.
  share.add_lease(0, lease('c', 'z', 1000, 'c'));
  EXPECT_EQ(share.get_leases().at(0)->nodeid(), nodeid('c'));
  // Cancelling z blanks slot 0 again. Lease b, now first, is cancelled with the secret it hands
  // out, which deletes the file and returns its whole size.
  share.cancel_lease(CancelSecret::cleartext(secret('z')));
  EXPECT_EQ(share.cancel_lease(share.get_leases().at(0)->cancel_secret()), size);
  EXPECT_FALSE(fs::exists(path("slot")));
}

TEST_P(SlotLayout, RenewAndAddOrRenew) {
  MutableShareFile share = fresh();
  share.add_or_renew_lease(std::nullopt, lease('a', 'x', 1000, 'a'));
  // The same renew secret with no space renews to 2000 instead of adding a lease.
  share.add_or_renew_lease(0, lease('a', 'x', 2000, 'a'));
  EXPECT_EQ(share.get_leases().at(0)->get_expiration_time(), 2000);
  // An earlier time is accepted with no change. Passing true allows moving the expiration earlier.
  share.renew_lease(secret('a'), 1500);
  EXPECT_EQ(share.get_leases().at(0)->get_expiration_time(), 2000);
  share.renew_lease(secret('a'), 1500, true);
  EXPECT_EQ(share.get_leases().at(0)->get_expiration_time(), 1500);
  try {
    share.renew_lease(secret('q'), 3000);
    FAIL();
  } catch (const LeaseIndexError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to renew non-existent lease. I have leases accepted by nodeids: '" +
                  util::b2a(nodeid('a')) + "' .");
  }
  // b, c and d fill slots 1..3 and need no space. e needs a 92-byte extra record, so 91 is refused
  // with the file unchanged, and 92 suffices.
  for (char c : {'b', 'c', 'd'}) share.add_or_renew_lease(0, lease(c, c, 1000));  // header slots
  const std::string before = read_file(path("slot"));
  EXPECT_THROW(share.add_or_renew_lease(91, lease('e', 'e', 1000)), NoSpace);
  EXPECT_EQ(read_file(path("slot")), before);
  share.add_or_renew_lease(92, lease('e', 'e', 1000));
  EXPECT_EQ(share.get_leases().size(), 5u);
}

// The whole request is checked first. A write at MAX_SIZE or at UINT64_MAX is refused, and the
// valid "ok" vector is not applied either.
TEST_P(SlotLayout, TooLargeWritesChangeNothing) {
  MutableShareFile share = fresh();
  const std::string before = read_file(path("slot"));
  EXPECT_THROW(share.writev({{0, "ok"}, {MutableShareFile::MAX_SIZE, "x"}}, std::nullopt),
               DataTooLargeError);
  EXPECT_THROW(share.writev({{UINT64_MAX, "x"}}, std::nullopt), DataTooLargeError);
  EXPECT_EQ(read_file(path("slot")), before);
}

TEST_P(SlotLayout, HandBuiltSlotWithLeasesEverywhereReadsBack) {
  // Built from the format description: leases in slots 0 and 2, one extra lease.
  const std::string data = "share data";
  // 10 bytes of data in a 16-byte container, slots 0 and 2 filled, and one extra lease stored at
  // 468 + 16 + 4.
  write_file(path("hand"),
             slot_bytes(version(), data, 16,
                        {record(version(), 1, 500, secret('a'), secret('b'), nodeid('a')), EMPTY_SLOT,
                         record(version(), 1, 600, secret('c'), secret('d'), nodeid('c'))},
                        {record(version(), 1, 700, secret('e'), secret('f'), nodeid('e'))}));
  MutableShareFile share(path("hand"));
  EXPECT_EQ(share.schema_version(), version());
  EXPECT_EQ(share.get_length(), data.size());
  // Offset 6 for 100 bytes clips at the 10-byte length to "data".
  EXPECT_EQ(share.readv({{6, 100}}).at(0), "data");
  share.check_write_enabler(secret('W'), "si");
  const auto leases = share.get_leases();
  ASSERT_EQ(leases.size(), 3u);
  EXPECT_EQ(leases[2]->get_expiration_time(), 700);
  EXPECT_TRUE(leases[2]->is_cancel_secret(CancelSecret::cleartext(secret('f'))));
  share.renew_lease(secret('e'), 900);
  share.add_lease(std::nullopt, lease('g', 'g', 800, 'g'));  // takes empty slot 1
  const std::string bytes = read_file(path("hand"));
  // Slot 1 starts at 100 + 92. The renewed extra lease keeps cancel 'f' and takes expiration 900
  // in place.
  EXPECT_EQ(bytes.substr(100 + 92, 92), record(version(), 1, 800, secret('g'), secret('g'), nodeid('g')));
  EXPECT_EQ(bytes.substr(468 + 16 + 4, 92), record(version(), 1, 900, secret('e'), secret('f'), nodeid('e')));
}

INSTANTIATE_TEST_SUITE_P(BothVersions, SlotLayout, ::testing::Values(1u, 2u),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

class SlotSchema : public storage_test::TempDirTest {};

TEST_F(SlotSchema, MagicsAreTheDocumentedBytesAndDiffer) {
  // The version-2 magic is 32 bytes, and the newest schema is that same object. A header is valid
  // only with the full magic, extra bytes allowed.
  EXPECT_EQ(mutable_schema_v1().magic, magic(1));
  EXPECT_EQ(mutable_schema_v2().magic, magic(2));
  EXPECT_EQ(magic(2).size(), 32u);
  EXPECT_NE(magic(1), magic(2));
  EXPECT_EQ(&newest_mutable_schema(), &mutable_schema_v2());
  EXPECT_TRUE(MutableShareFile::is_valid_header(magic(1) + "more"));
  EXPECT_FALSE(MutableShareFile::is_valid_header(magic(2).substr(0, 31)));
}

TEST_F(SlotSchema, SecondVersionStoresOnlyHashesAndRefusesTheStoredHashAsSecret) {
  // Built with the default schema. The file holds no cleartext secret, and the stored hash is
  // refused as a renew secret.
  MutableShareFile share = create_mutable_sharefile(path("s"), nodeid('N'), secret('W'));
  share.add_lease(std::nullopt, lease('r', 'c', 1000));
  const std::string bytes = read_file(path("s"));
  EXPECT_EQ(bytes.find(secret('r')), std::string::npos);
  EXPECT_EQ(bytes.find(secret('c')), std::string::npos);
  EXPECT_THROW(share.renew_lease(hash_lease_secret(secret('r')), 2000), LeaseIndexError);
}

// Damaged slots: every operation fails with a clear error, and the file stays as it was.
struct SlotDamage {
  const char* name;
  // Built when the test runs, by calling magic() and slot_bytes() inside the function.
  std::function<std::string()> bytes;
  const char* expected_text;  // what follows "sharefile '<path>' "
};

class SlotDamageTest : public storage_test::TempDirTest,
                       public ::testing::WithParamInterface<SlotDamage> {};

// If the open fails, only its message is checked. Otherwise each operation must throw a
// StorageError with the same text, and the file must keep its bytes.
TEST_P(SlotDamageTest, EveryOperationFailsAndNothingIsWritten) {
  const std::string bytes = GetParam().bytes();
  write_file(path("s"), bytes);
  const std::string expected = "sharefile '" + path("s").string() + "' " + GetParam().expected_text;
  auto expect_failure = [&](const char* what, auto&& operation) {
    try {
      operation();
      ADD_FAILURE() << what << " succeeded";
    } catch (const StorageError& e) {
      EXPECT_EQ(std::string(e.what()), expected) << what;
    }
  };
  std::optional<MutableShareFile> share;
  try {
    share.emplace(path("s"));
  } catch (const StorageError& e) {
    EXPECT_EQ(std::string(e.what()), expected) << "open";
    return;
  }
  expect_failure("get_length", [&] { share->get_length(); });
  expect_failure("readv", [&] { share->readv({{0, 10}}); });
  expect_failure("check_testv", [&] { share->check_testv({{0, 1, "eq", ""}}); });
  expect_failure("check_write_enabler", [&] { share->check_write_enabler(secret('W'), "si"); });
  expect_failure("writev", [&] { share->writev({{0, "new data"}}, std::nullopt); });
  expect_failure("get_leases", [&] { share->get_leases(); });
  expect_failure("add_lease", [&] { share->add_lease(std::nullopt, lease('a', 'a', 1)); });
  expect_failure("renew_lease", [&] { share->renew_lease(secret('a'), 2); });
  expect_failure("cancel_lease", [&] { share->cancel_lease(CancelSecret::cleartext(secret('a'))); });
  EXPECT_EQ(read_file(path("s")), bytes);
}

// Overwrites value.size() bytes at offset with value.
std::string with_field(std::string bytes, std::size_t offset, std::string value) {
  bytes.replace(offset, value.size(), value);
  return bytes;
}

// Field offsets are 92 for the extra-lease offset, 84 for the data length, and 471 = 468 + 3 for
// the extra count after a 3-byte container. The truncated header is 32 + 40 = 72 bytes, and 475 =
// 468 + 3 + 4. Unknown magics show at most their first 32 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlotDamageTest,
    ::testing::Values(
        SlotDamage{"unknown_magic", [] { return "Varno mutable container v3\n" + std::string(445, 'x'); },
                   "had unexpected version b'Varno mutable container v3\\nxxxxx'"},
        SlotDamage{"short_magic", [] { return magic(2).substr(0, 20); },
                   "had unexpected version b'Varno mutable contai'"},
        SlotDamage{"truncated_header", [] { return magic(2) + std::string(40, '\0'); },
                   "is corrupt: the file is 72 bytes long, shorter than its 100-byte header"},
        SlotDamage{"truncated_slots", [] { return slot_bytes(2, "", 0, {}).substr(0, 300); },
                   "is corrupt: extra-lease offset 468 lies beyond the end of the file (300 bytes)"},
        SlotDamage{"extra_offset_inside_header",
                   [] { return with_field(slot_bytes(1, "", 0, {}), 92, be(100, 8)); },
                   "is corrupt: extra-lease offset 100 lies inside the header and lease slots"},
        SlotDamage{"extra_offset_past_end",
                   [] { return with_field(slot_bytes(2, "abc", 3, {}), 92, be(0xffffffffffffff00ULL, 8)); },
                   "is corrupt: extra-lease offset 18446744073709551360 lies beyond the end of the "
                   "file (475 bytes)"},
        SlotDamage{"data_length_beyond_container",
                   [] { return with_field(slot_bytes(2, "abc", 3, {}), 84, be(4, 8)); },
                   "is corrupt: data length 4 is larger than the container (3 bytes)"},
        SlotDamage{"extra_count_past_end",
                   [] { return with_field(slot_bytes(2, "abc", 3, {}), 471, be(1, 4)); },
                   "is corrupt: 1 extra leases at offset 471 reach past the end of the file (475 "
                   "bytes)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferrowind::storage

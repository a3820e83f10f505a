// Immutable containers: layouts of both schema versions, data, leases, damaged files.

#include "ferrowind/storage/immutable.hpp"
#include "storage_test_support.hpp"
#include "support/disk_change_recorder.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ferrowind::storage {
namespace {

namespace fs = std::filesystem;
using storage_test::be;
using storage_test::read_file;
using storage_test::secret;
using storage_test::write_file;

// Builds a cleartext lease with no node id and an owner number that defaults to 0. Its renew and
// cancel secrets come from single letters through secret(), so each test can name a lease by its
// letter.
LeaseInfo lease(char renew, char cancel, double expires, std::uint32_t owner = 0) {
  return LeaseInfo(owner, secret(renew), secret(cancel), expires, std::nullopt);
}

// The 72-byte record as each version stores it.
std::string record(std::uint32_t version, std::uint32_t owner, char renew, char cancel,
                   std::uint32_t expires) {
  // Version 2 stores hash_lease_secret of each secret where version 1 stores the secret itself. In
  // both, the owner and the whole-second expiration frame the secrets as 4-byte big-endian fields.
  const bool hashed = version == 2;
  return be(owner, 4) + (hashed ? hash_lease_secret(secret(renew)) : secret(renew)) +
         (hashed ? hash_lease_secret(secret(cancel)) : secret(cancel)) + be(expires, 4);
}

// Runs each layout test once for each schema version listed in the instantiation below, taking the
// version from the test parameter.
class ImmutableLayout : public storage_test::TempDirTest,
                        public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  // The looked-up schema is dereferenced without a check, so only versions listed in the
  // instantiation may be used as parameters.
  const ImmutableSchema& schema() const { return *immutable_schema_from_version(GetParam()); }
  std::uint32_t version() const { return GetParam(); }
};

TEST_P(ImmutableLayout, CreatedContainerHasHeaderDataAndLeasesAtAllocatedEnd) {
  ShareFile share(path("shares/ab/si/0"), 100, true, schema());
  // A new container is only its 12-byte header: the version, the requested size 100, and a lease
  // count of 0.
  EXPECT_EQ(read_file(path("shares/ab/si/0")), be(version(), 4) + be(100, 4) + be(0, 4));
  share.add_lease(lease('r', 'c', 1000));
  share.write_share_data(0, "hello");
  share.write_share_data(95, "world");
  const std::string bytes = read_file(path("shares/ab/si/0"));
  // Unwritten data reads as zeros because the lease sits at 12 + max_size from the start.
  const std::string data = "hello" + std::string(90, '\0') + "world";
  // The count becomes 1 and the single record starts 12 + 100 bytes into the file, after the full
  // data area, even though only bytes 0..5 and 95..100 were written.
  EXPECT_EQ(bytes, be(version(), 4) + be(100, 4) + be(1, 4) + data + record(version(), 0, 'r', 'c', 1000));

  // Reopening from disk must recover the version and the length from the header bytes alone.
  const ShareFile opened(path("shares/ab/si/0"));
  EXPECT_EQ(opened.schema_version(), version());
  EXPECT_EQ(opened.get_length(), 100u);
  EXPECT_EQ(opened.read_share_data(0, 100), data);
}

// Two leases, with owners 0 and 1 and expirations 500 and 600, follow a 10-byte data area, so
// reading must find them at 12 + 10 and at 12 + 10 + 72.
TEST_P(ImmutableLayout, HandBuiltContainerWithTwoLeasesReadsBack) {
  // Nothing writes version 1 any more: its bytes come from the format description.
  const std::string data = "0123456789";
  write_file(path("s"), be(version(), 4) + be(10, 4) + be(2, 4) + data +
                            record(version(), 0, 'a', 'b', 500) + record(version(), 1, 'c', 'd', 600));
  const ShareFile share(path("s"));
  EXPECT_EQ(share.get_length(), 10u);
  EXPECT_EQ(share.read_share_data(2, 3), "234");
  const auto leases = share.get_leases();
  ASSERT_EQ(leases.size(), 2u);
  EXPECT_EQ(leases[0]->owner_num(), 0u);
  EXPECT_EQ(leases[1]->owner_num(), 1u);
  EXPECT_EQ(leases[1]->get_expiration_time(), 600);
  // Immutable records carry no node id, so a lease read back has none.
  EXPECT_FALSE(leases[1]->nodeid().has_value());
  EXPECT_TRUE(leases[1]->is_renew_secret(secret('c')));
  EXPECT_TRUE(leases[1]->is_cancel_secret(CancelSecret::cleartext(secret('d'))));
  // Only a version-2 lease, whose secrets are stored as hashes, presents its renew secret with the
  // "hash:" prefix.
  EXPECT_EQ(leases[1]->present_renew_secret().rfind("hash:", 0) == 0, version() == 2);
}

// With 10 bytes of data, reads are clipped to what remains: offset 8 asks for 100 bytes and gets
// 2. A read at or past the end gives an empty result instead of an error, including when offset
// plus length would overflow.
TEST_P(ImmutableLayout, ReadsAreCutShortAtTheEndOfTheData) {
  write_file(path("s"), be(version(), 4) + be(10, 4) + be(1, 4) + "0123456789" +
                            record(version(), 0, 'a', 'b', 500));
  const ShareFile share(path("s"));
  EXPECT_EQ(share.read_share_data(8, 100), "89");
  EXPECT_EQ(share.read_share_data(10, 1), "");
  EXPECT_EQ(share.read_share_data(1000, 1), "");
  EXPECT_EQ(share.read_share_data(UINT64_MAX, UINT64_MAX), "");
  EXPECT_EQ(share.read_share_data(0, 0), "");
}

// Offset 5 with 6 bytes ends at 11, one byte past the 10-byte area, and an offset of UINT64_MAX
// would wrap around. Both writes are refused before anything reaches the file.
TEST_P(ImmutableLayout, WritesPastTheDataAreRefusedAndChangeNothing) {
  ShareFile created(path("c"), 10, true, schema());
  created.add_lease(lease('r', 'c', 1000));
  const std::string before = read_file(path("c"));
  EXPECT_THROW(created.write_share_data(5, "123456"), DataTooLargeError);
  EXPECT_THROW(created.write_share_data(UINT64_MAX, "1"), DataTooLargeError);
  EXPECT_EQ(read_file(path("c")), before);
  // A write that ends exactly at byte 10 is allowed.
  created.write_share_data(5, "12345");

  // An opened container's data ends at its leases: no write may reach them.
  ShareFile opened(path("c"));
  // A reopened container takes its limit from the data area that lies before the lease records.
  // The error reports that limit together with the rejected offset and length.
  try {
    opened.write_share_data(9, "xy");
    FAIL();
  } catch (const DataTooLargeError& e) {
    EXPECT_EQ(e.max_size(), 10u);
    EXPECT_EQ(e.offset(), 9u);
    EXPECT_EQ(e.length(), 2u);
  }
  // 9 + 1 = 10 still fits, and the lease record right after the data must be left intact.
  opened.write_share_data(9, "x");
  EXPECT_EQ(opened.get_leases().size(), 1u);
  EXPECT_TRUE(opened.get_leases()[0]->is_renew_secret(secret('r')));
}

// Two leases share renew secret 'r', and only the first one found is renewed. A later expiration
// is kept unless the third argument allows moving it earlier.
TEST_P(ImmutableLayout, RenewMatchesFirstLeaseOnlyAndNeverBackdatesUnlessAsked) {
  ShareFile share(path("s"), 4, true, schema());
  share.add_lease(lease('r', 'c', 1000));
  share.add_lease(lease('r', 'x', 1000, 1));
  share.renew_lease(secret('r'), 2000);
  auto leases = share.get_leases();
  EXPECT_EQ(leases[0]->get_expiration_time(), 2000);
  EXPECT_EQ(leases[1]->get_expiration_time(), 1000);
  share.renew_lease(secret('r'), 1500);  // earlier: accepted, nothing changes
  EXPECT_EQ(share.get_leases()[0]->get_expiration_time(), 2000);
  share.renew_lease(secret('r'), 1500, true);
  EXPECT_EQ(share.get_leases()[0]->get_expiration_time(), 1500);
  // An unknown renew secret throws LeaseIndexError with a fixed message.
  try {
    share.renew_lease(secret('z'), 3000);
    FAIL();
  } catch (const LeaseIndexError& e) {
    EXPECT_STREQ(e.what(), "unable to renew non-existent lease");
  }
}

// The first argument is the space available for a new record. nullopt means there is no limit, and
// renewing an existing lease needs no space at all.
TEST_P(ImmutableLayout, AddOrRenewNeedsSpaceOnlyForANewRecord) {
  ShareFile share(path("s"), 4, true, schema());
  share.add_or_renew_lease(std::nullopt, lease('r', 'c', 1000));  // unknown space: unlimited
  share.add_or_renew_lease(0, lease('r', 'c', 2000));           // renewal needs no room
  EXPECT_EQ(share.get_leases().at(0)->get_expiration_time(), 2000);
  const std::string before = read_file(path("s"));
  // A new lease needs a whole 72-byte record. So 71 bytes is refused with NoSpace and leaves the
  // file byte-for-byte the same, while 72 bytes is exactly enough.
  EXPECT_THROW(share.add_or_renew_lease(71, lease('s', 'd', 1000)), NoSpace);
  EXPECT_EQ(read_file(path("s")), before);
  share.add_or_renew_lease(72, lease('s', 'd', 1000));
  EXPECT_EQ(share.get_leases().size(), 2u);
}

// Leases a and c share cancel secret 'x'. The value cancel_lease returns is the number of bytes
// freed.
TEST_P(ImmutableLayout, CancelRemovesMatchesKeepsOrderAndDeletesWhenNoneRemain) {
  ShareFile share(path("s"), 10, true, schema());
  share.write_share_data(0, "0123456789");
  share.add_lease(lease('a', 'x', 100));
  share.add_lease(lease('b', 'y', 200));
  share.add_lease(lease('c', 'x', 300));
  share.add_lease(lease('d', 'z', 400));
  try {
    share.cancel_lease(CancelSecret::cleartext(secret('q')));
    FAIL();
  } catch (const LeaseIndexError& e) {
    EXPECT_STREQ(e.what(), "unable to find matching lease to cancel");
  }
  // Cancelling 'x' removes two 72-byte records, 144 bytes. It leaves b and then d in their
  // original order and rewrites the count to 2.
  EXPECT_EQ(share.cancel_lease(CancelSecret::cleartext(secret('x'))), 144u);
  EXPECT_EQ(read_file(path("s")), be(version(), 4) + be(10, 4) + be(2, 4) + "0123456789" +
                                      record(version(), 0, 'b', 'y', 200) +
                                      record(version(), 0, 'd', 'z', 400));
  // The crawler cancels with the value the lease itself hands out.
  const LeaseRef first = ShareFile(path("s")).get_leases().at(0);
  // The lease comes from a fresh open. In version 2 its cancel secret is therefore the stored hash
  // marked as such, and it must still match the lease held by the older object.
  EXPECT_EQ(share.cancel_lease(first->cancel_secret()), 72u);
  // Removing the last lease deletes the file, and the freed count is the whole file: a 12-byte
  // header, 10 data bytes and one 72-byte record, 94 bytes.
  EXPECT_EQ(share.cancel_lease(CancelSecret::cleartext(secret('z'))), 12u + 10u + 72u);
  EXPECT_FALSE(fs::exists(path("s")));
}

// The generated test names become v1 and v2.
INSTANTIATE_TEST_SUITE_P(BothVersions, ImmutableLayout, ::testing::Values(1u, 2u),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

class ImmutableContainer : public storage_test::TempDirTest {};

// 5000000000 does not fit the 4-byte size field, so the header stores 4294967295. get_length still
// reports the size that was requested at creation.
TEST_F(ImmutableContainer, NewContainersAreVersionTwoAndCapTheSizeField) {
  ShareFile share(path("big"), 5000000000ULL, true);
  EXPECT_EQ(share.schema_version(), 2u);
  EXPECT_EQ(read_file(path("big")), be(2, 4) + be(4294967295u, 4) + be(0, 4));
  EXPECT_EQ(share.get_length(), 5000000000ULL);
  // Creating onto a path that already exists throws std::system_error.
  EXPECT_THROW(ShareFile(path("big"), 10, true), std::system_error);  // must not exist
}

TEST_F(ImmutableContainer, HeaderValidity) {
  // Only the first four bytes decide: versions 1 and 2 pass with or without trailing bytes, 0 and
  // 3 fail, and fewer than four bytes fail.
  EXPECT_TRUE(ShareFile::is_valid_header(be(1, 4)));
  EXPECT_TRUE(ShareFile::is_valid_header(be(2, 4) + "rest"));
  EXPECT_FALSE(ShareFile::is_valid_header(be(0, 4)));
  EXPECT_FALSE(ShareFile::is_valid_header(be(3, 4)));
  EXPECT_FALSE(ShareFile::is_valid_header(std::string("\0\0", 2)));
}

TEST_F(ImmutableContainer, SecondVersionStoresOnlyHashes) {
  ShareFile share(path("s"), 0, true);
  share.add_lease(lease('r', 'c', 1000));
  const std::string bytes = read_file(path("s"));
  // With the default version 2, neither cleartext secret appears anywhere in the file.
  EXPECT_EQ(bytes.find(secret('r')), std::string::npos);
  EXPECT_EQ(bytes.find(secret('c')), std::string::npos);
  // Presenting the stored hash itself does not renew.
  EXPECT_THROW(share.renew_lease(hash_lease_secret(secret('r')), 2000), LeaseIndexError);
}

// Damaged files: each must fail to open with a clear error naming the file.
struct Damage {
  // Suffix used for the generated test name.
  const char* name;
  // The whole file content written before the open.
  std::string bytes;
  const char* expected_text;  // what follows "sharefile '<path>' "
  // Whether the thrown StorageError must also be an UnknownImmutableContainerVersionError.
  bool unknown_version;
};

class ImmutableDamage : public storage_test::TempDirTest,
                        public ::testing::WithParamInterface<Damage> {};

// The open must throw a StorageError whose text is the quoted path followed by the case's text.
// Its concrete type must also match unknown_version.
TEST_P(ImmutableDamage, OpeningFailsWithAClearError) {
  write_file(path("s"), GetParam().bytes);
  try {
    ShareFile share(path("s"));
    // Reaching this line means the damaged file opened.
    FAIL() << "opened a damaged container";
  } catch (const StorageError& e) {
    EXPECT_EQ(std::string(e.what()),
              "sharefile '" + path("s").string() + "' " + GetParam().expected_text);
    const bool is_version_error =
        dynamic_cast<const UnknownImmutableContainerVersionError*>(&e) != nullptr;
    EXPECT_EQ(is_version_error, GetParam().unknown_version);
  }
}

// The file length is checked before the version: three zero bytes report a short file, not version
// 0. The mutable magic fails as a version because its first four bytes, read big-endian, give
// 1449226862. A count of 2 needs 2 x 72 = 144 bytes, and 4294967295 x 72 = 309237645240.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImmutableDamage,
    ::testing::Values(
        Damage{"empty", "", "is corrupt: the file is 0 bytes long, shorter than its 12-byte header", false},
        Damage{"three_bytes", std::string(3, '\0'),
               "is corrupt: the file is 3 bytes long, shorter than its 12-byte header", false},
        Damage{"header_cut", be(2, 4) + be(0, 4),
               "is corrupt: the file is 8 bytes long, shorter than its 12-byte header", false},
        Damage{"version_zero", be(0, 4) + be(0, 4) + be(0, 4), "had unexpected version 0", true},
        Damage{"version_three", be(3, 4) + be(0, 4) + be(0, 4), "had unexpected version 3", true},
        Damage{"mutable_magic_is_not_immutable", "Varno mutable container v2\n" + std::string(60, 'x'),
               "had unexpected version 1449226862", true},
        Damage{"count_past_end", be(2, 4) + be(0, 4) + be(2, 4) + std::string(100, 'd'),
               "is corrupt: lease count 2 needs 144 bytes of lease records but only 100 bytes "
               "follow the header", false},
        Damage{"huge_count", be(1, 4) + be(0, 4) + be(0xffffffffu, 4),
               "is corrupt: lease count 4294967295 needs 309237645240 bytes of lease records but "
               "only 0 bytes follow the header", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The file has 4 data bytes and one lease, 88 bytes in all. Overwriting bytes 8..12 sets the count
// to 9, which needs 648 bytes of records. Every lease operation rereads the count and throws
// before writing, so the damaged bytes stay as they are.
TEST_F(ImmutableContainer, CountDamagedAfterOpeningIsCaughtBeforeAnyWrite) {
  ShareFile share(path("s"), 4, true);
  share.add_lease(lease('r', 'c', 1000));
  std::string bytes = read_file(path("s"));
  bytes.replace(8, 4, be(9, 4));
  write_file(path("s"), bytes);
  EXPECT_THROW(share.get_leases(), CorruptContainerError);
  EXPECT_THROW(share.add_lease(lease('s', 'd', 1000)), CorruptContainerError);
  EXPECT_THROW(share.renew_lease(secret('r'), 2000), CorruptContainerError);
  EXPECT_THROW(share.cancel_lease(CancelSecret::cleartext(secret('c'))), CorruptContainerError);
  EXPECT_EQ(read_file(path("s")), bytes);
}

TEST_F(ImmutableContainer, FullLeaseCountIsRefusedBeforeWriting) {
  // A count of 2^32 - 1 needs ~309 GB of records; a sparse file provides them.
  write_file(path("s"), be(2, 4) + be(0, 4) + be(0xffffffffu, 4));
  // The sparse file is extended to exactly 12 + 72 x (2^32 - 1) bytes, so the full count passes
  // the check made on open.
  fs::resize_file(path("s"), 12 + 72ULL * 0xffffffffULL);
  ShareFile share(path("s"));
  EXPECT_EQ(share.get_length(), 0u);
  // One more lease would push the count past the 4-byte field's maximum. add_lease therefore
  // throws LeaseValueError, and the file size stays the same.
  EXPECT_THROW(share.add_lease(lease('r', 'c', 1000)), LeaseValueError);
  EXPECT_EQ(fs::file_size(path("s")), 12 + 72ULL * 0xffffffffULL);
}

// ---- crashes while leases change ----

// What a crash can leave of one file whose changes were recorded: every change before the
// last flush that came before the crash, and any subset of the later ones, in order; an
// extending write may also have left only its new length behind (zeros), the file system
// having recorded the size before the bytes.
struct CrashState {
  // The file content as the crash left it.
  std::string bytes;
  // Set when any write in this state left only its new length, zero-filled. Such a state may lose
  // leases but never the data.
  bool length_without_bytes = false;
  // Lists which changes were made, lost or length-only, for the failure trace.
  std::string description;
};

// Replays one recorded change on an in-memory copy. A truncate cuts the copy to its offset. A
// write first grows the copy with zeros up to its end and then, unless length_only, lays its bytes
// over. Any other kind changes nothing.
void apply(std::string& bytes, const util::DiskChange& change, bool length_only) {
  if (change.kind == util::DiskChange::Kind::truncate) {
    bytes.resize(change.offset);
  } else if (change.kind == util::DiskChange::Kind::write) {
    const std::uint64_t end = change.offset + change.data.size();
    if (end > bytes.size()) bytes.resize(end, '\0');
    if (!length_only) bytes.replace(change.offset, change.data.size(), change.data);
  }
}

// For each crash point, from before the first change to after the last, applies in full every
// change up to the last sync before that point. Each later non-sync change gets one of three
// outcomes, read as base-3 digits of a counter, so two pending changes give 3 x 3 = 9 states.
std::vector<CrashState> crash_states(const std::string& before,
                                     const std::vector<util::DiskChange>& changes) {
  std::vector<CrashState> states;
  for (std::size_t crash = 0; crash <= changes.size(); ++crash) {
    std::size_t flushed = 0;
    for (std::size_t i = 0; i < crash; ++i) {
      if (changes[i].kind == util::DiskChange::Kind::sync) flushed = i + 1;
    }
    // Every combination of the same crash point starts from this fully flushed copy.
    std::string base = before;
    for (std::size_t i = 0; i < flushed; ++i) apply(base, changes[i], false);
    std::vector<const util::DiskChange*> pending;
    for (std::size_t i = flushed; i < crash; ++i) {
      if (changes[i].kind != util::DiskChange::Kind::sync) pending.push_back(&changes[i]);
    }
    // Each pending change is lost (0), made (1) or, for a write, only lengthens the file (2).
    std::size_t combinations = 1;
    for (std::size_t i = 0; i < pending.size(); ++i) combinations *= 3;
    for (std::size_t combination = 0; combination < combinations; ++combination) {
      CrashState state{base, false, "crash after change " + std::to_string(crash) + ", pending"};
      std::size_t digits = combination;
      for (const util::DiskChange* change : pending) {
        const std::size_t outcome = digits % 3;
        digits /= 3;
        // Length-only means nothing for a truncate, so that change is skipped, unapplied and
        // unlisted, which repeats the lost case.
        if (outcome == 2 && change->kind != util::DiskChange::Kind::write) continue;
        if (outcome == 0) {
          state.description += " lost";
          continue;
        }
        // Length-only differs from lost only for a write that reaches past the copy's current end.
        // Any other write is skipped under that outcome.
        const bool extends = change->offset + change->data.size() > state.bytes.size();
        if (outcome == 2 && !extends) continue;
        state.length_without_bytes |= outcome == 2;
        state.description += outcome == 1 ? " made" : " length-only";
        apply(state.bytes, *change, outcome == 2);
      }
      states.push_back(std::move(state));
    }
  }
  return states;
}

struct LeaseCrashCase {
  const char* name;
  std::string leases;  // renew secret letters; each lease's cancel secret is its letter too,
  std::string cancels; // except where this gives another letter at the same position
  char add;            // a lease to add ('\0': none)
  char cancel;         // a cancel secret to cancel ('\0': none)
};

// Lets gtest print a case by its name instead of by its raw bytes.
void PrintTo(const LeaseCrashCase& c, std::ostream* out) { *out << c.name; }

class LeaseCrash : public storage_test::TempDirTest,
                   public ::testing::WithParamInterface<LeaseCrashCase> {};

// The share data must read back whole after a crash at any point of a lease change, and the
// lease area must hold every lease that was to stay (and nothing that never was a lease).
TEST_P(LeaseCrash, ShareDataAndKeptLeasesSurviveACrashAtEveryStep) {
  const LeaseCrashCase c = GetParam();
  // 203 bytes cycling through A..Z, so any zeroed or shifted byte changes the readback.
  const std::string data = [] {
    std::string d;
    for (int i = 0; i < 203; ++i) d.push_back(static_cast<char>('A' + i % 26));
    return d;
  }();
  {
    // Created in its own scope, so the object is gone before the before-image is read.
    ShareFile created(path("s"), data.size(), true);
    created.write_share_data(0, data);
    for (std::size_t i = 0; i < c.leases.size(); ++i) {
      // A space, or a position past the end of cancels, means the lease cancels with its own
      // letter. The expirations 1000, 1001, ... keep the records distinct.
      const char cancel = i < c.cancels.size() && c.cancels[i] != ' ' ? c.cancels[i] : c.leases[i];
      created.add_lease(lease(c.leases[i], cancel, 1000 + static_cast<double>(i)));
    }
  }
  const std::string before = read_file(path("s"));
  // must_stay holds every lease whose cancel letter differs from the one being cancelled.
  // may_appear holds every old or added renew letter. Both are multisets because a letter may
  // repeat.
  std::multiset<char> must_stay, may_appear;
  for (std::size_t i = 0; i < c.leases.size(); ++i) {
    const char cancel = i < c.cancels.size() && c.cancels[i] != ' ' ? c.cancels[i] : c.leases[i];
    may_appear.insert(c.leases[i]);
    if (cancel != c.cancel) must_stay.insert(c.leases[i]);
  }
  if (c.add) may_appear.insert(c.add);

  // Records every disk change made while the reopened share adds or cancels a lease.
  testing::DiskChangeRecorder recorder;
  {
    ShareFile share(path("s"));
    if (c.add) share.add_lease(lease(c.add, c.add, 5000));
    if (c.cancel) share.cancel_lease(CancelSecret::cleartext(secret(c.cancel)));
  }
  ASSERT_FALSE(recorder.changes.empty());
  // The last change must be a sync, so a crash after the operation returns cannot lose it.
  EXPECT_EQ(recorder.changes.back().kind, util::DiskChange::Kind::sync) << "the change ends unflushed";

  const std::vector<CrashState> states = crash_states(before, recorder.changes);
  std::string all_made = before;
  // Replaying all changes on the before-image must reproduce the real file, which shows the
  // recording missed nothing.
  for (const auto& change : recorder.changes) apply(all_made, change, false);
  EXPECT_EQ(all_made, read_file(path("s")));
  // Each state must open, return all 203 data bytes and, unless a write left only its length, hold
  // only known leases and every lease that was meant to stay.
  for (const CrashState& state : states) {
    SCOPED_TRACE(state.description);
    write_file(path("crashed"), state.bytes);
    const ShareFile crashed(path("crashed"));
    ASSERT_GE(crashed.get_length(), data.size());
    ASSERT_EQ(crashed.read_share_data(0, data.size()), data);
    const auto leases = crashed.get_leases();
    std::set<char> present;
    for (const LeaseRef& l : leases) {
      // '?' marks a record that matches no known renew secret, such as zeros left by a length-only
      // write.
      char letter = '?';
      for (char candidate : may_appear) {
        if (l->is_renew_secret(secret(candidate))) letter = candidate;
      }
      present.insert(letter);
      if (!state.length_without_bytes) {
        EXPECT_NE(letter, '?') << "a lease that never was";
      }
    }
    if (state.length_without_bytes) continue;  // a lease may then be lost, never the data
    for (char kept : must_stay) EXPECT_TRUE(present.count(kept)) << "lost lease " << kept;
  }
}

// For example, CancelTwoOfThree gives leases a, b and c the cancel letters a, x and x. Cancelling
// x removes b and c, and a must survive.
INSTANTIATE_TEST_SUITE_P(
    Steps, LeaseCrash,
    ::testing::Values(LeaseCrashCase{"AddToNone", "", "", 'n', 0},
                      LeaseCrashCase{"AddToOne", "a", "", 'n', 0},
                      LeaseCrashCase{"AddToThree", "abc", "", 'n', 0},
                      LeaseCrashCase{"CancelOneOfTwo", "ab", "", 0, 'a'},
                      LeaseCrashCase{"CancelOneOfThree", "abc", "", 0, 'b'},
                      LeaseCrashCase{"CancelTwoOfThree", "abc", " xx", 0, 'x'},
                      LeaseCrashCase{"CancelOneOfFour", "abcd", "", 0, 'a'},
                      LeaseCrashCase{"CancelThreeOfFive", "abcde", "x x x", 0, 'x'}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferrowind::storage

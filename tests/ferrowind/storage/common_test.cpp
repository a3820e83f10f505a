// Storage-directory layout and telling container kinds apart.

#include "ferrowind/storage/common.hpp"
#include "ferrowind/storage/immutable.hpp"
#include "ferrowind/storage/mutable.hpp"
#include "ferrowind/storage/shares.hpp"
#include "ferrowind/util/base32.hpp"
#include "storage_test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ferrowind::storage {
namespace {

namespace fs = std::filesystem;
using storage_test::be;
using storage_test::nodeid;
using storage_test::secret;
using storage_test::write_file;

// The length is given explicitly because the first byte is NUL, which would otherwise end the
// literal at zero characters.
const std::string SI = std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);

TEST(StorageLayout, BucketPathsUseTwoCharacterPrefixOfBase32Index) {
  // Sixteen bytes are 128 bits. At five bits per base32 character that is 25.6, rounded up to 26
  // characters.
  const std::string si_s = util::si_b2a(SI);
  ASSERT_EQ(si_s.size(), 26u);
  // A bucket lives under a directory named by the first two characters of the encoded index, then
  // a directory with the full encoding.
  EXPECT_EQ(storage_index_to_dir(SI), fs::path(si_s.substr(0, 2)) / si_s);
  const StoreDir store("/node/storage");
  EXPECT_EQ(store.shares(), fs::path("/node/storage/shares"));
  EXPECT_EQ(store.incoming(), fs::path("/node/storage/shares/incoming"));
  EXPECT_EQ(store.corruption_advisories(), fs::path("/node/storage/corruption-advisories"));
  // The share file's name is its share number in decimal.
  EXPECT_EQ(store.share_file(SI, 3), fs::path("/node/storage/shares") / si_s.substr(0, 2) / si_s / "3");
  EXPECT_EQ(store.incoming_share_file(SI, 12),
            fs::path("/node/storage/shares/incoming") / si_s.substr(0, 2) / si_s / "12");
}

TEST(StorageLayout, OnlyAllDigitNamesAreShares) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> shnum;
  };
  // Leading zeros are accepted ("007" gives 7). 4294967295, the largest uint32, is accepted, and
  // 4294967296, one more, is refused. Empty names, a sign, a space, letters and non-ASCII bytes
  // are all refused.
  for (const Case& c : {Case{"0", 0u}, Case{"9", 9u}, Case{"255", 255u}, Case{"007", 7u},
                        Case{"4294967295", 4294967295u}, Case{"4294967296", std::nullopt},
                        Case{"", std::nullopt}, Case{"1a", std::nullopt}, Case{"-1", std::nullopt},
                        Case{" 1", std::nullopt}, Case{"tmp-3-abc", std::nullopt},
                        Case{"\xd9\xa3", std::nullopt}}) {
    EXPECT_EQ(share_number_from_name(c.name), c.shnum) << c.name;
  }
}

// Each test gets a temporary directory, and path() builds names inside it.
class ListShares : public storage_test::TempDirTest {};

TEST_F(ListShares, IgnoresOtherEntriesAndMissingDirectories) {
  // A missing directory gives an empty list instead of an error.
  EXPECT_TRUE(list_shares(path("missing")).empty());
  write_file(path("bucket/2"), "x");
  write_file(path("bucket/10"), "x");
  write_file(path("bucket/tmp-3-abcdef"), "x");
  write_file(path("bucket/notes.txt"), "x");
  // The temporary file and the text file are skipped. Only the two all-digit names remain.
  const auto shares = list_shares(path("bucket"));
  ASSERT_EQ(shares.size(), 2u);
  // Order is numeric: 2 comes before 10, although text order would put "10" first.
  EXPECT_EQ(shares[0].first, 2u);
  EXPECT_EQ(shares[1].first, 10u);
  EXPECT_EQ(shares[1].second, path("bucket/10"));
}

class GetShareFile : public storage_test::TempDirTest {};

TEST_F(GetShareFile, KindComesFromTheFirstBytesOnly) {
  // Immutable containers of both versions, written by hand: version, size, count, data.
  write_file(path("imm1"), be(1, 4) + be(3, 4) + be(0, 4) + "abc");
  // Each header field is a 4-byte big-endian integer from be(value, 4), with a count of 0 and
  // three data bytes.
  write_file(path("imm2"), be(2, 4) + be(3, 4) + be(0, 4) + "abc");
  // Without a schema argument the mutable container is version 2. mut1 passes the v1 schema
  // explicitly.
  create_mutable_sharefile(path("mut2"), nodeid('n'), secret('w'));
  create_mutable_sharefile(path("mut1"), nodeid('n'), secret('w'), mutable_schema_v1());
  struct Case {
    const char* name;
    std::string_view sharetype;
    std::uint32_t version;
  };
  for (const Case& c : {Case{"imm1", "immutable", 1}, Case{"imm2", "immutable", 2},
                        Case{"mut1", "mutable", 1}, Case{"mut2", "mutable", 2}}) {
    const auto share = get_share_file(path(c.name));
    // The kind is read from the file's first bytes, not from its name.
    EXPECT_EQ(share->sharetype(), c.sharetype) << c.name;
    EXPECT_EQ(share->schema_version(), c.version) << c.name;
  }
}

TEST_F(GetShareFile, NeitherKindFailsWithTheImmutableVersionError) {
  // Version 3 followed by 40 bytes matches neither a mutable container nor an immutable version 1
  // or 2. The error reports it as an immutable version.
  write_file(path("junk"), be(3, 4) + std::string(40, 'j'));
  try {
    get_share_file(path("junk"));
    FAIL();
  } catch (const UnknownImmutableContainerVersionError& e) {
    EXPECT_EQ(std::string(e.what()),
              "sharefile '" + path("junk").string() + "' had unexpected version 3");
    EXPECT_EQ(e.version(), 3u);
  }
  write_file(path("tiny"), std::string(2, '\0'));
  // Two bytes are too short to hold a version field, so the file is corrupt rather than of an
  // unknown version.
  EXPECT_THROW(get_share_file(path("tiny")), CorruptContainerError);
  // A file that does not exist surfaces as the system error from opening it.
  EXPECT_THROW(get_share_file(path("absent")), std::system_error);
}

TEST_F(GetShareFile, SpecialFilesUnderAShareNameAreRefusedWithoutBlocking) {
  // A FIFO would block open() for reading until a writer came; the refusal must be immediate.
  ASSERT_EQ(::mkfifo(path("3").c_str(), 0600), 0);
  // The immutable opener, the mutable opener and the generic ShareFile constructor are each
  // checked against a non-regular file.
  EXPECT_THROW(get_share_file(path("3")), std::system_error);
  EXPECT_THROW(MutableShareFile{path("3")}, std::system_error);
  fs::create_directories(path("4"));
  // A directory under a share name is refused in the same way as the FIFO.
  EXPECT_THROW(ShareFile{path("4")}, std::system_error);
}

}  // namespace
}  // namespace ferrowind::storage

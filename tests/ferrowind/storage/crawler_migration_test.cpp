// Conversion of the older binary crawler files: the pickle reader on its own, the converters,
// and the converted files loaded by the crawlers.

#include "ferrowind/storage/bucket_counter.hpp"
#include "ferrowind/storage/crawler_migration.hpp"
#include "ferrowind/storage/crawler_state.hpp"
#include "ferrowind/storage/expirer.hpp"
#include "ferrowind/storage/pickle_reader.hpp"
#include "runtime/clock.hpp"
#include "storage_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ferrowind::storage;
using namespace storage_test;
using nlohmann::json;

// Written by the reference serialiser, protocol 2, from the state and history below:
//   {"version": 1, "last-cycle-finished": 3, "current-cycle": 4, "last-complete-prefix": "ab",
//    "last-complete-bucket": None, "current-cycle-start-time": 1700000000.5,
//    "cycle-to-date": {"corrupt-shares": [("a" * 26, 3)],
//      "space-recovered": {"examined-shares": 5, "actual-shares": 0},
//      "lease-age-histogram": {(0, 86400): 2, (86400, 172800): 1},
//      "leases-per-share-histogram": {1: 3}}}
//   {3: {"cycle-start-finish-times": (1.0, 2.5), "expiration-enabled": False,
//        "configured-expiration-mode": ("age", None, None, ("mutable", "immutable")),
//        "lease-age-histogram": {(0, 86400): 2}, "leases-per-share-histogram": {1: 2},
//        "corrupt-shares": [], "space-recovered": {"examined-buckets": 2}}}
const std::string kLeaseCheckerStateV2(
    "\x80\x02\x7d\x71\x00\x28\x58\x07\x00\x00\x00\x76\x65\x72\x73\x69\x6f\x6e\x71\x01"
    "\x4b\x01\x58\x13\x00\x00\x00\x6c\x61\x73\x74\x2d\x63\x79\x63\x6c\x65\x2d\x66\x69"
    "\x6e\x69\x73\x68\x65\x64\x71\x02\x4b\x03\x58\x0d\x00\x00\x00\x63\x75\x72\x72\x65"
    "\x6e\x74\x2d\x63\x79\x63\x6c\x65\x71\x03\x4b\x04\x58\x14\x00\x00\x00\x6c\x61\x73"
    "\x74\x2d\x63\x6f\x6d\x70\x6c\x65\x74\x65\x2d\x70\x72\x65\x66\x69\x78\x71\x04\x58"
    "\x02\x00\x00\x00\x61\x62\x71\x05\x58\x14\x00\x00\x00\x6c\x61\x73\x74\x2d\x63\x6f"
    "\x6d\x70\x6c\x65\x74\x65\x2d\x62\x75\x63\x6b\x65\x74\x71\x06\x4e\x58\x18\x00\x00"
    "\x00\x63\x75\x72\x72\x65\x6e\x74\x2d\x63\x79\x63\x6c\x65\x2d\x73\x74\x61\x72\x74"
    "\x2d\x74\x69\x6d\x65\x71\x07\x47\x41\xd9\x54\xfc\x40\x20\x00\x00\x58\x0d\x00\x00"
    "\x00\x63\x79\x63\x6c\x65\x2d\x74\x6f\x2d\x64\x61\x74\x65\x71\x08\x7d\x71\x09\x28"
    "\x58\x0e\x00\x00\x00\x63\x6f\x72\x72\x75\x70\x74\x2d\x73\x68\x61\x72\x65\x73\x71"
    "\x0a\x5d\x71\x0b\x58\x1a\x00\x00\x00\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61"
    "\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x71\x0c\x4b\x03\x86"
    "\x71\x0d\x61\x58\x0f\x00\x00\x00\x73\x70\x61\x63\x65\x2d\x72\x65\x63\x6f\x76\x65"
    "\x72\x65\x64\x71\x0e\x7d\x71\x0f\x28\x58\x0f\x00\x00\x00\x65\x78\x61\x6d\x69\x6e"
    "\x65\x64\x2d\x73\x68\x61\x72\x65\x73\x71\x10\x4b\x05\x58\x0d\x00\x00\x00\x61\x63"
    "\x74\x75\x61\x6c\x2d\x73\x68\x61\x72\x65\x73\x71\x11\x4b\x00\x75\x58\x13\x00\x00"
    "\x00\x6c\x65\x61\x73\x65\x2d\x61\x67\x65\x2d\x68\x69\x73\x74\x6f\x67\x72\x61\x6d"
    "\x71\x12\x7d\x71\x13\x28\x4b\x00\x4a\x80\x51\x01\x00\x86\x71\x14\x4b\x02\x4a\x80"
    "\x51\x01\x00\x4a\x00\xa3\x02\x00\x86\x71\x15\x4b\x01\x75\x58\x1a\x00\x00\x00\x6c"
    "\x65\x61\x73\x65\x73\x2d\x70\x65\x72\x2d\x73\x68\x61\x72\x65\x2d\x68\x69\x73\x74"
    "\x6f\x67\x72\x61\x6d\x71\x16\x7d\x71\x17\x4b\x01\x4b\x03\x73\x75\x75\x2e"
    , 438);
// The explicit length 332 is needed because the data contains NUL bytes. This table is read with
// the history converter, not the state converter.
const std::string kHistoryV2(
    "\x80\x02\x7d\x71\x00\x4b\x03\x7d\x71\x01\x28\x58\x18\x00\x00\x00\x63\x79\x63\x6c"
    "\x65\x2d\x73\x74\x61\x72\x74\x2d\x66\x69\x6e\x69\x73\x68\x2d\x74\x69\x6d\x65\x73"
    "\x71\x02\x47\x3f\xf0\x00\x00\x00\x00\x00\x00\x47\x40\x04\x00\x00\x00\x00\x00\x00"
    "\x86\x71\x03\x58\x12\x00\x00\x00\x65\x78\x70\x69\x72\x61\x74\x69\x6f\x6e\x2d\x65"
    "\x6e\x61\x62\x6c\x65\x64\x71\x04\x89\x58\x1a\x00\x00\x00\x63\x6f\x6e\x66\x69\x67"
    "\x75\x72\x65\x64\x2d\x65\x78\x70\x69\x72\x61\x74\x69\x6f\x6e\x2d\x6d\x6f\x64\x65"
    "\x71\x05\x28\x58\x03\x00\x00\x00\x61\x67\x65\x71\x06\x4e\x4e\x58\x07\x00\x00\x00"
    "\x6d\x75\x74\x61\x62\x6c\x65\x71\x07\x58\x09\x00\x00\x00\x69\x6d\x6d\x75\x74\x61"
    "\x62\x6c\x65\x71\x08\x86\x71\x09\x74\x71\x0a\x58\x13\x00\x00\x00\x6c\x65\x61\x73"
    "\x65\x2d\x61\x67\x65\x2d\x68\x69\x73\x74\x6f\x67\x72\x61\x6d\x71\x0b\x7d\x71\x0c"
    "\x4b\x00\x4a\x80\x51\x01\x00\x86\x71\x0d\x4b\x02\x73\x58\x1a\x00\x00\x00\x6c\x65"
    "\x61\x73\x65\x73\x2d\x70\x65\x72\x2d\x73\x68\x61\x72\x65\x2d\x68\x69\x73\x74\x6f"
    "\x67\x72\x61\x6d\x71\x0e\x7d\x71\x0f\x4b\x01\x4b\x02\x73\x58\x0e\x00\x00\x00\x63"
    "\x6f\x72\x72\x75\x70\x74\x2d\x73\x68\x61\x72\x65\x73\x71\x10\x5d\x71\x11\x58\x0f"
    "\x00\x00\x00\x73\x70\x61\x63\x65\x2d\x72\x65\x63\x6f\x76\x65\x72\x65\x64\x71\x12"
    "\x7d\x71\x13\x58\x10\x00\x00\x00\x65\x78\x61\x6d\x69\x6e\x65\x64\x2d\x62\x75\x63"
    "\x6b\x65\x74\x73\x71\x14\x4b\x02\x73\x75\x73\x2e"
    , 332);

// A bucket-counter state in protocol 0 as the older release wrote it (byte strings, memo
// references, a tuple holding a list).
const std::string kBucketCounterStateV0 =
    "(dp0\nS'version'\np1\nI1\nsS'last-cycle-finished'\np2\nI0\nsS'current-cycle'\np3\nNs"
    "S'last-complete-prefix'\np4\nNsS'last-complete-bucket'\np5\nNs"
    "S'current-cycle-start-time'\np6\nF1700000000.25\nsS'bucket-counts'\np7\n(dp8\nI0\n(dp9\n"
    "S'22'\np10\nI3\nsssS'last-complete-bucket-count'\np11\nI3\nsS'storage-index-samples'\n"
    "p12\n(dp13\ng10\n(I0\n(lp14\nS'22aaa'\np15\naS'22bbb'\np16\natp17\nss.";

// Reads the pickle and converts it as a crawler state. Conversion errors and read errors are
// thrown as different types, as checked further down.
json convert_state(const std::string& bytes) {
  return convert_pickle_state_to_json(*read_pickle(bytes));
}

TEST(PickleReader, ReadsProtocolZeroAndTwoIntoTheJsonForms) {
  json state = convert_state(kLeaseCheckerStateV2);
  EXPECT_EQ(state["current-cycle"], 4);
  EXPECT_EQ(state["last-complete-prefix"], "ab");
  EXPECT_TRUE(state["last-complete-bucket"].is_null());
  EXPECT_DOUBLE_EQ(state["current-cycle-start-time"].get<double>(), 1700000000.5);
  // A tuple key such as (0, 86400) becomes the text key "0,86400". An integer key such as 1
  // becomes "1".
  EXPECT_EQ(state["cycle-to-date"]["lease-age-histogram"],
            json::parse(R"({"0,86400": 2, "86400,172800": 1})"));
  // The tuple inside the list becomes a nested JSON array.
  EXPECT_EQ(state["cycle-to-date"]["corrupt-shares"],
            json::parse(R"([["aaaaaaaaaaaaaaaaaaaaaaaaaa", 3]])"));
  EXPECT_EQ(state["cycle-to-date"]["leases-per-share-histogram"], json::parse(R"({"1": 3})"));

  // The history's integer key 3 becomes the text key "3".
  json history = convert_pickle_history_to_json(*read_pickle(kHistoryV2));
  ASSERT_TRUE(history.contains("3"));
  // None becomes null, and nested tuples become nested arrays.
  EXPECT_EQ(history["3"]["configured-expiration-mode"],
            json::parse(R"(["age", null, null, ["mutable", "immutable"]])"));
  EXPECT_EQ(history["3"]["cycle-start-finish-times"], json::parse("[1.0, 2.5]"));
  EXPECT_EQ(history["3"]["expiration-enabled"], false);

  // Protocol 0 is read by the same reader as protocol 2.
  json counter = convert_state(kBucketCounterStateV0);
  EXPECT_EQ(counter["bucket-counts"], json::parse(R"({"0": {"22": 3}})"));
  // The samples key is written as a memo reference to the earlier '22' string and still comes out
  // as "22". The tuple holding a list becomes an array holding an array.
  EXPECT_EQ(counter["storage-index-samples"], json::parse(R"({"22": [0, ["22aaa", "22bbb"]]})"));
  EXPECT_DOUBLE_EQ(counter["current-cycle-start-time"].get<double>(), 1700000000.25);
}

TEST(PickleReader, ReadsTheSmallerIntegerAndStringForms) {
  // LONG1 -2, BININT2 513, negative BININT, SHORT_BINUNICODE, escaped protocol-0 string and
  // unicode, True/False in both forms, in a tuple.
  const std::string data = std::string("\x80\x02(\x8a\x01\xfe", 6) + "M\x01\x02" +
                           std::string("J\xff\xff\xff\xff", 5) + "\x8c\x02hi" +
                           "S'a\\'b\\x41\\n'\n" + "V\\u00e9x\n" + "I01\n" + "\x89" + "t.";
  // With its protocol header and stop, the data reads as a single tuple.
  ASSERT_EQ(read_pickle(data)->kind, PickleValue::Kind::tuple);
  // substr(2, size - 3) drops the two header bytes and the final stop byte. The remaining tuple
  // becomes the value of key 'x' in a dictionary, because the state converter accepts only a
  // dictionary.
  json converted = convert_pickle_state_to_json(*read_pickle("}(S'x'\n" + data.substr(2, data.size() - 3) + "u."));
  // The expected values follow the order of the tuple: LONG1 gives -2, BININT2 gives 513, and the
  // four 0xff bytes of BININT give -1.
  EXPECT_EQ(converted["x"], json::parse(R"([-2, 513, -1, "hi", "a'bA\n", "\u00e9x", true, false])"));
}

TEST(PickleReader, RefusesMalformedAndCodeNamingInput) {
  const std::vector<std::string> bad = {
      "",
      kLeaseCheckerStateV2.substr(0, kLeaseCheckerStateV2.size() - 5),  // truncated
      kBucketCounterStateV0 + "extra",                                   // trailing bytes
      "cos\nsystem\n(S'true'\ntR.",                                     // names a function
      "\x80\x02X\xff\xff\xff\x7f.",                                      // length past the end
      "h\x05.",                                                          // unknown memo
      "(.",                                                              // mark left open
      "s.",                                                              // stack underflow
      "S'unterminated\n.",
      "]K\x01s.",                                                        // set item on a list
  };
  for (const auto& data : bad) {
    // Prints the offending input when a case does not throw.
    SCOPED_TRACE(::testing::PrintToString(data));
    EXPECT_THROW(read_pickle(data), PickleFormatError);
  }
  // Parsable but not a state: a list, and a key with no text form.
  EXPECT_THROW(convert_state("]."), CrawlerMigrationError);
  EXPECT_THROW(convert_state("}]K\x01s."), CrawlerMigrationError);
}

TEST(PickleReader, SharedValuesCannotExpandWithoutBound) {
  // Each level holds the previous one twice through the memo: 2^40 leaves if expanded.
  auto byte = [](int i) { return std::string(1, static_cast<char>(i)); };
  // Level 0 is an empty list stored in memo slot 0. The trailing "0" pops it from the stack.
  std::string data = std::string("]q\x00", 3) + "0";
  // Level i is a list of two references to level i-1, stored in slot i. The memo index is one
  // byte, so the 40 levels stay within range.
  for (int i = 1; i <= 40; ++i) data += "(h" + byte(i - 1) + "h" + byte(i - 1) + "lq" + byte(i) + "0";
  // The top level is wrapped as the value of key 'k', so that the state converter gets the
  // dictionary it expects.
  data = "}" + data + "(S'k'\nh" + byte(40) + "u.";
  auto v = read_pickle(data);  // sharing keeps reading cheap
  // Converting to JSON would copy every shared list. The converter must refuse with an error
  // instead of building 2^40 leaves.
  EXPECT_THROW(convert_pickle_state_to_json(*v), CrawlerMigrationError);
}

class CrawlerMigration : public TempDirTest {
 protected:
  // The same fixed manual clock is passed to both crawlers.
  runtime::ManualClock clock_{1700000100};
};

TEST_F(CrawlerMigration, ConvertedFilesReplaceTheOldOnesAndLoadIntoTheCrawlers) {
  write_file(path("lease_checker.state"), kLeaseCheckerStateV2);
  write_file(path("lease_checker.history"), kHistoryV2);
  write_file(path("bucket_counter.state"), kBucketCounterStateV0);
  // While the old pickle files are still present, the check refuses to go on.
  EXPECT_THROW(refuse_unmigrated_crawler_state(dir_), MigratePickleFileError);

  // The converted file is written next to the old one, with ".json" appended to its name. The
  // returned path is that new name.
  EXPECT_EQ(upgrade_pickle_to_json(path("lease_checker.state"), convert_pickle_state_to_json),
            path("lease_checker.state.json"));
  upgrade_pickle_to_json(path("lease_checker.history"), convert_pickle_history_to_json);
  upgrade_pickle_to_json(path("bucket_counter.state"), convert_pickle_state_to_json);
  // A successful conversion removes the old file.
  EXPECT_FALSE(fs::exists(path("lease_checker.state")));
  // Once all three files are converted, the check passes.
  EXPECT_NO_THROW(refuse_unmigrated_crawler_state(dir_));

  // The crawlers are given the old names. They load the converted .json files beside them.
  LeaseCheckingCrawler checker(clock_, dir_, path("lease_checker.state"),
                               path("lease_checker.history"), ExpirationPolicy{});
  json state = checker.get_state();
  EXPECT_EQ(state["current-cycle"], 4);
  EXPECT_EQ(state["last-complete-prefix"], "ab");
  // The crawler presents the histogram as [low, high, count] triples, not as the "low,high" keyed
  // object the converter writes (compare the PickleReader test).
  EXPECT_EQ(state["cycle-to-date"]["lease-age-histogram"],
            json::parse("[[0, 86400, 2], [86400, 172800, 1]]"));
  EXPECT_EQ(state["cycle-to-date"]["space-recovered"]["examined-shares"], 5);
  // The converted history appears inside the crawler's state under "history".
  EXPECT_EQ(state["history"]["3"]["space-recovered"]["examined-buckets"], 2);

  BucketCountingCrawler counter(clock_, dir_, path("bucket_counter.state"));
  // The count of 3 comes from the converted bucket counter file.
  EXPECT_EQ(counter.last_complete_bucket_count(), 3u);
  EXPECT_EQ(counter.get_state()["last-cycle-finished"], 0);
}

TEST_F(CrawlerMigration, UnreadableOldFileIsLeftInPlaceAndMissingOneIsNoOp) {
  write_file(path("bucket_counter.state"), "garbage");
  // The garbage is not a pickle. Conversion throws before anything is written.
  EXPECT_THROW(upgrade_pickle_to_json(path("bucket_counter.state"), convert_pickle_state_to_json),
               CrawlerMigrationError);
  // On failure the old file stays and no .json file is created, so the conversion can be retried.
  EXPECT_TRUE(fs::exists(path("bucket_counter.state")));
  EXPECT_FALSE(fs::exists(path("bucket_counter.state.json")));
  // With no old file, the expected .json path is still returned, but no file is created.
  EXPECT_EQ(upgrade_pickle_to_json(path("lease_checker.history"), convert_pickle_history_to_json),
            path("lease_checker.history.json"));
  EXPECT_FALSE(fs::exists(path("lease_checker.history.json")));
}

}  // namespace

// `varno admin migrate-crawler`, run as the real binary over a node directory.

#include "scripts_test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace ferrowind::scripts {
namespace {

using testing::run_varno;
using testing::ScratchDir;
using testing::slurp;

// A bucket-counter state in the older binary form (protocol 0).
const std::string kOldBucketCounterState =
    "(dp0\nS'version'\np1\nI1\nsS'last-cycle-finished'\np2\nI0\nsS'current-cycle'\np3\nNs"
    "S'last-complete-prefix'\np4\nNsS'last-complete-bucket'\np5\nNs"
    "S'current-cycle-start-time'\np6\nF1700000000.25\nsS'bucket-counts'\np7\n(dp8\nI0\n(dp9\n"
    "S'22'\np10\nI3\nsssS'last-complete-bucket-count'\np11\nI3\ns.";

// The two files are set up so one run meets all three outcomes. The report always lists
// lease_checker.state.json, bucket_counter.state and lease_checker.history in that order, each
// path built from the storage directory.
TEST(MigrateCrawler, ConvertsReportsAndIsIdempotent) {
  ScratchDir node;
  const std::string storage = (node.path() / "storage").string();
  node.write("storage/bucket_counter.state", kOldBucketCounterState);
  node.write("storage/lease_checker.state.json", "{\"version\": 1}");

  // The node directory is given as a plain argument, not through -d.
  auto first = run_varno({"admin", "migrate-crawler", node.path().string()});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "Already converted: '" + storage + "/lease_checker.state.json'\n" +
                           "Converted '" + storage + "/bucket_counter.state' to '" + storage +
                           "/bucket_counter.state.json'\n" + "Not found: '" + storage +
                           "/lease_checker.history'\n");
  EXPECT_EQ(first.err, "");
  // The old file is removed once converted, and its counts reappear as JSON in the new file.
  EXPECT_FALSE(std::filesystem::exists(node.path() / "storage/bucket_counter.state"));
  auto converted = nlohmann::json::parse(slurp(node.path() / "storage/bucket_counter.state.json"));
  EXPECT_EQ(converted["last-complete-bucket-count"], 3);
  EXPECT_EQ(converted["bucket-counts"], nlohmann::json::parse(R"({"0": {"22": 3}})"));

  // A second run converts nothing and still exits 0. It now reports the bucket counter as already
  // converted.
  auto second = run_varno({"admin", "migrate-crawler", node.path().string()});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "Already converted: '" + storage + "/lease_checker.state.json'\n" +
                            "Already converted: '" + storage + "/bucket_counter.state.json'\n" +
                            "Not found: '" + storage + "/lease_checker.history'\n");
}

// A file that cannot be read in the older format is left in place, no .json file appears beside
// it, and the exit status is 1.
TEST(MigrateCrawler, UnconvertibleFileIsReportedKeptAndFailsTheCommand) {
  ScratchDir node;
  node.write("storage/lease_checker.history", "not the older format");
  auto result = run_varno({"admin", "migrate-crawler", node.path().string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("Cannot convert '" + (node.path() / "storage/lease_checker.history").string() + "'"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(std::filesystem::exists(node.path() / "storage/lease_checker.history"));
  EXPECT_FALSE(std::filesystem::exists(node.path() / "storage/lease_checker.history.json"));
}

// Only the directory message reaches standard error, with no per-file lines. The missing directory
// is not created.
TEST(MigrateCrawler, MissingNodeDirectoryIsSaidAndFailsTheCommand) {
  ScratchDir home;
  const std::string missing = (home.path() / "no-node").string();
  auto result = run_varno({"admin", "migrate-crawler", missing});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("The node directory '" + missing + "' does not exist.\n"))
      << result.err;
  EXPECT_EQ(result.err.find("Not found"), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace ferrowind::scripts

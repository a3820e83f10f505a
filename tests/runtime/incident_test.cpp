/*
 * Tests the incident recorder, which keeps a short history of log records and, once a record at or
 * above its trigger level arrives, writes a JSON report into a directory. Further tests cover rate
 * limiting, the cap on how many reports are kept, and the check that a file name is a report name.
 * The fixture gives each test a fresh directory and numbers the records it builds with increasing
 * ids.
 */
#include "runtime/incident.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using runtime::Level;
using runtime::LogRecord;

class Incidents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test programs out of each other's directory, and removing it
    // first clears whatever an earlier run left behind.
    dir = fs::temp_directory_path() / ("varno-incidents-" + std::to_string(getpid()));
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Each call takes the next id (1, 2, 3, …) for this fixture, with no parent and a fixed
  // facility.
  LogRecord record(Level level, double time, std::string message) {
    return LogRecord{++id, std::nullopt, time, "varno.test", level, std::move(message)};
  }
  nlohmann::json read(const std::string& name) {
    std::ifstream in(dir / name);
    return nlohmann::json::parse(in);
  }

  fs::path dir;
  runtime::MessageId id = 0;
};

TEST_F(Incidents, WeirdRecordSavesTheHistoryLeadingUpToIt) {
  runtime::IncidentRecorder recorder(dir, "varno-pelm/test", {.history_size = 3});
  // Five records, at times 100 to 104, all below the trigger level.
  for (int i = 0; i < 5; ++i) recorder.write(record(Level::OPERATIONAL, 100 + i, "step"));
  EXPECT_TRUE(runtime::list_incidents(dir).empty()) << "no report below the trigger level";
  recorder.write(record(Level::WEIRD, 200, "it broke"));
  auto names = runtime::list_incidents(dir);
  ASSERT_EQ(names.size(), 1u);
  nlohmann::json report = read(names[0]);
  EXPECT_EQ(report["trigger"]["message"], "it broke");
  EXPECT_EQ(report["trigger"]["level"], 30);
  EXPECT_EQ(report["version"], "varno-pelm/test");
  // The three events are the history size: two earlier steps plus the trigger, which is stored
  // last.
  ASSERT_EQ(report["events"].size(), 3u);
  EXPECT_EQ(report["events"].back()["message"], "it broke");
}

TEST_F(Incidents, ReportsAreRateLimitedAndTheOldestRemoved) {
  runtime::IncidentRecorder recorder(dir, "v", {.min_interval = 10, .max_files = 2});
  recorder.write(record(Level::BAD, 1000, "first"));
  // 1005 is only 5 after the report written at 1000, under the interval of 10, so no report is
  // written.
  recorder.write(record(Level::BAD, 1005, "too soon"));
  EXPECT_EQ(runtime::list_incidents(dir).size(), 1u);
  recorder.write(record(Level::BAD, 2000, "second"));
  recorder.write(record(Level::BAD, 3000, "third"));
  // Three reports have been written by now, but max_files 2 keeps only the newest two, listed
  // oldest first.
  auto names = runtime::list_incidents(dir);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(read(names[0])["trigger"]["message"], "second");
  EXPECT_EQ(read(names[1])["trigger"]["message"], "third");
}

TEST(IncidentNames, OnlyReportNamesInsideTheDirectoryAreAccepted) {
  EXPECT_TRUE(runtime::is_incident_name("incident-2026-12-15--093012Z-7.json"));
  // The names are rejected for these reasons, in order: a parent-directory path, an empty middle
  // part, a slash, a wrong extension, a wrong prefix and a trailing newline.
  for (const char* bad : {"../incident-x.json", "incident-.json", "incident-a/b.json",
                          "incident-x.txt", "other.json", "incident-x.json\n"}) {
    EXPECT_FALSE(runtime::is_incident_name(bad)) << bad;
  }
}

}  // namespace

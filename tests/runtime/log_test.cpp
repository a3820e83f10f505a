/*
 * Tests the logging layers. These are UTC timestamp formatting, text sinks that filter by level
 * and tag lines with the facility, per-class instance numbers in PrefixLogger, and structured
 * actions and messages with task ids and task levels. They also cover parsing of destination
 * descriptions, file rotation, and the service that copies facility log records into a file.
 * StructuredLogTest adds a capturing destination to the process-wide StructuredLog before each
 * test and removes it after, so each test sees only its own records.
 */
#include "runtime/log.hpp"
#include "runtime/log_destination.hpp"
#include "runtime/logging_service.hpp"
#include "runtime/structured_log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CaptureDestination : public runtime::LogDestination {
 public:
  // Each record is parsed as JSON, so output that is not JSON throws and fails the test.
  void write(std::string_view record) override { records.push_back(json::parse(record)); }
  std::vector<json> records;
};

// Registers a capturing destination for the life of a test.
class StructuredLogTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime::StructuredLog::instance().add_destination(capture); }
  void TearDown() override { runtime::StructuredLog::instance().remove_destination(capture); }
  // The same pointer is passed to add and to remove.
  std::shared_ptr<CaptureDestination> capture = std::make_shared<CaptureDestination>();
};

fs::path fresh_dir(const std::string& name) {
  // The process id in the name keeps parallel runs apart, and any leftover directory is removed
  // first.
  fs::path dir = fs::temp_directory_path() / ("varno-log-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  return dir;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(FacilityLog, TimestampsAreUtcWithTruncatedMilliseconds) {
  EXPECT_EQ(runtime::format_log_timestamp(0), "1970-01-01 00:00:00.000Z");
  // The .9999 fraction becomes .999 and does not round up into the next second.
  EXPECT_EQ(runtime::format_log_timestamp(1700000000.9999), "2023-11-14 22:13:20.999Z");
  // 86400.5 is exactly one day plus half a second.
  EXPECT_EQ(runtime::format_log_timestamp(86400.5), "1970-01-02 00:00:00.500Z");
}

TEST(FacilityLog, TextSinkFiltersByLevelAndShowsFacility) {
  std::ostringstream out;
  // With the threshold UNUSUAL, the OPERATIONAL record below is dropped while WEIRD and BAD pass.
  auto sink = std::make_shared<runtime::TextLogSink>(out, runtime::Level::UNUSUAL);
  runtime::add_log_sink(sink);
  runtime::log_msg("too quiet", runtime::Level::OPERATIONAL, "varno.storage");
  // log_msg returns the record's id, which the next call takes as its parent.
  auto parent = runtime::log_msg("disk is full", runtime::Level::WEIRD, "varno.storage");
  runtime::log_msg("child", runtime::Level::BAD, "varno.storage", parent);
  runtime::remove_log_sink(sink);
  // Once the sink is removed, nothing more reaches its stream.
  runtime::log_msg("after removal", runtime::Level::BAD);

  std::string text = out.str();
  EXPECT_EQ(text.find("too quiet"), std::string::npos);
  EXPECT_NE(text.find("[varno.storage] WEIRD: disk is full\n"), std::string::npos);
  EXPECT_NE(text.find("BAD: child\n"), std::string::npos);
  EXPECT_EQ(text.find("after removal"), std::string::npos);
}

TEST(FacilityLog, PrefixLoggerNumbersInstancesPerClass) {
  // Instances are counted per class name, so this test relies on no other PrefixLogger using
  // "PrefixProbe" earlier in the process.
  runtime::PrefixLogger first("varno.test", "PrefixProbe", "si=abc");
  runtime::PrefixLogger second("varno.test", "PrefixProbe");
  EXPECT_EQ(first.prefix(), "PrefixProbe(1): [si=abc] ");
  EXPECT_EQ(second.prefix(), "PrefixProbe(2): ");
}

// UPLOAD takes an integer field at start and an integer field on success.
const runtime::ActionType UPLOAD("test:upload", {{"size", runtime::FieldType::Integer}},
                                 {{"shares", runtime::FieldType::Integer}});
const runtime::ActionType STEP("test:step", {}, {});
const runtime::MessageType NOTE("test:note", {{"text", runtime::FieldType::Text}});

TEST_F(StructuredLogTest, ActionRecordsShareATaskAndCountLevels) {
  {
    auto action = UPLOAD.start({{"size", 1024}});
    NOTE.log({{"text", "inside"}}, &action);
    {
      auto child = STEP.start({}, &action);
      child.finish();
    }
    action.add_success_fields({{"shares", 10}});
    action.finish();
  }
  // There are five records: the action's start, the note, the child's start and end, and the
  // action's success. Their task levels count up within a level (1, 2, 4), and the child's records
  // go one level deeper under 3 as 3,1 and 3,2.
  ASSERT_EQ(capture->records.size(), 5u);
  const auto& r = capture->records;
  EXPECT_EQ(r[0]["action_status"], "started");
  EXPECT_EQ(r[0]["size"], 1024);
  EXPECT_EQ(r[0]["task_level"], json::array({1}));
  EXPECT_EQ(r[1]["message_type"], "test:note");
  EXPECT_EQ(r[1]["task_level"], json::array({2}));
  EXPECT_EQ(r[2]["action_type"], "test:step");
  EXPECT_EQ(r[2]["task_level"], json::array({3, 1}));
  EXPECT_EQ(r[3]["task_level"], json::array({3, 2}));
  EXPECT_EQ(r[4]["action_status"], "succeeded");
  EXPECT_EQ(r[4]["shares"], 10);
  EXPECT_EQ(r[4]["task_level"], json::array({4}));
  // The note and the child action join the parent's task, so every record has the first record's
  // task id.
  for (const auto& record : r) {
    EXPECT_EQ(record["task_uuid"], r[0]["task_uuid"]);
    EXPECT_TRUE(record["timestamp"].is_number());
  }
}

TEST_F(StructuredLogTest, UnfinishedActionIsLoggedAsFailed) {
  { auto action = STEP.start(); }
  { auto action = STEP.start(); action.fail("NoSpace", "disk full"); }
  // Each action gives a start and an end record. One destroyed without finish() ends as failed
  // with the exception "abandoned", and fail() records the given exception name and reason.
  ASSERT_EQ(capture->records.size(), 4u);
  EXPECT_EQ(capture->records[1]["action_status"], "failed");
  EXPECT_EQ(capture->records[1]["exception"], "abandoned");
  EXPECT_EQ(capture->records[3]["exception"], "NoSpace");
  EXPECT_EQ(capture->records[3]["reason"], "disk full");
  // Two separate top-level actions get different task ids.
  EXPECT_NE(capture->records[0]["task_uuid"], capture->records[2]["task_uuid"]);
}

TEST(LogDestination, MalformedDescriptionsAreRefused) {
  // These are refused: empty, no colon, empty path, unknown kind, a non-numeric or zero length, a
  // negative count, an unknown option, and a length with a unit.
  for (const char* bad : {"", "file", "file:", "syslog:x", "file:x,rotate_length=abc",
                          "file:x,rotate_length=0", "file:x,max_rotated_files=-1",
                          "file:x,colour=blue", "file:x,rotate_length=12kb"}) {
    EXPECT_THROW(runtime::open_log_destination(bad), runtime::BadLogDestination) << bad;
  }
}

TEST(LogDestination, HelpNamesTheFileForm) {
  std::string help = runtime::log_destinations_help();
  // rfind at position 0 tests only that the text starts with this prefix.
  EXPECT_EQ(help.rfind("Available destinations:\n\tfile:<path>", 0), 0u);
}

TEST(LogDestination, FileRotatesAndKeepsAtMostMaxRotatedFiles) {
  fs::path dir = fresh_dir("rotate");
  // The "sub" directory does not exist yet, and the file is expected to be created anyway.
  fs::path file = dir / "sub" / "eliot.json";
  auto destination = runtime::open_log_destination(
      "file:" + file.string() + ",rotate_length=100,max_rotated_files=2");
  std::string record(49, 'x');  // 50 bytes a line with the newline: two lines fill a file
  // The nine records start with the digits 0 to 8, two to a file. After the last rotation, record
  // 8 is alone in the live file, 6 and 7 are in .1, and no file beyond .2 is kept.
  for (int i = 0; i < 9; ++i) destination->write("\"" + std::to_string(i) + record.substr(2) + "\"");
  // Closing the destination before the files are read.
  destination.reset();

  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(file.string() + ".1"));
  EXPECT_TRUE(fs::exists(file.string() + ".2"));
  EXPECT_FALSE(fs::exists(file.string() + ".3"));
  EXPECT_EQ(lines_of(file).size(), 1u);  // record 8
  EXPECT_EQ(lines_of(file.string() + ".1").size(), 2u);  // records 6, 7
  EXPECT_EQ(lines_of(file.string() + ".1")[0].substr(0, 2), "\"6");
  fs::remove_all(dir);
}

TEST(LoggingService, CopiesOperationalFacilityRecordsIntoTheFile) {
  fs::path dir = fresh_dir("service");
  fs::path file = dir / "log.json";
  {
    runtime::LoggingService service({"file:" + file.string()});
    service.attach();
    // NOISY is below OPERATIONAL, so this line is not copied.
    runtime::log_msg("chatter", runtime::Level::NOISY, "varno.test");
    runtime::log_msg("node started", runtime::Level::OPERATIONAL, "varno.test");
    service.detach();
    // Logged after detach(), so it must not reach the file.
    runtime::log_msg("after stop", runtime::Level::BAD, "varno.test");
  }
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 1u);
  json record = json::parse(lines[0]);
  // A copied record becomes a structured message carrying the text, the level name as a string,
  // and the facility.
  EXPECT_EQ(record["message_type"], "varno:log");
  EXPECT_EQ(record["message"], "node started");
  EXPECT_EQ(record["level"], "OPERATIONAL");
  EXPECT_EQ(record["facility"], "varno.test");
  fs::remove_all(dir);
}

}  // namespace

#pragma once
// Incident reports: when something weird happens, the recent log history is saved to a file
// so that an operator (or a log gatherer, through the node's log port) can see what led up
// to it.
//
// IncidentRecorder is a facility-log sink. It keeps the last `history_size` records; a record
// at or above `trigger_level` writes "incident-<UTC time>-<record id>.json" into the incident
// directory. Bounded on every side, since peers can provoke weird log lines: at most one
// report per `min_interval` seconds (later triggers within it only join the history), at most
// `max_files` reports kept (the oldest are removed), at most `history_size` records a report.
//
// Report file (JSON): {"trigger": RECORD, "pid": N, "version": TEXT, "events": [RECORD ...]}
// with RECORD = {"id", "parent" (id or null), "time" (seconds since the epoch), "facility",
// "level" (number), "level_name", "message"}; "events" is oldest first and ends with the
// trigger.

#include "runtime/log.hpp"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace runtime {

struct IncidentOptions {
  Level trigger_level = Level::WEIRD;
  std::size_t history_size = 1000;
  double min_interval = 10;
  std::size_t max_files = 100;
};

// Records in this facility are reports an operator asked for (the web page's "report an
// incident"): each is saved, whatever the rate limit, which exists because peers can provoke
// weird log lines at will. The report count limit still bounds the disk they take.
inline constexpr std::string_view OPERATOR_REPORT_FACILITY = "varno.incident-report";

class IncidentRecorder final : public LogSink {
 public:
  IncidentRecorder(std::filesystem::path directory, std::string version,
                   IncidentOptions options = {});

  void write(const LogRecord& record) override;

  const std::filesystem::path& directory() const { return directory_; }

 private:
  void save(const LogRecord& trigger);
  void remove_oldest_reports();

  std::filesystem::path directory_;
  std::string version_;
  IncidentOptions options_;
  std::deque<LogRecord> history_;
  std::optional<double> last_report_time_;
};

// A report name is "incident-" followed by letters, digits, '-', '.' or '_' and ".json",
// at most 200 characters: the only names the log port serves.
bool is_incident_name(std::string_view name);

// Report names in the directory, oldest first (names sort by time); none when it is missing.
std::vector<std::string> list_incidents(const std::filesystem::path& directory);

}  // namespace runtime

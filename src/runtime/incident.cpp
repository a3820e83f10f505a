/*
 * Keeps a bounded history of recent log records and writes it out as a JSON incident report when a
 * serious enough record arrives. `write` appends to the history and decides whether to report,
 * throttling automatic reports by `min_interval` while operator-requested ones always go through.
 * `save` serialises the history, trigger, process id and version into a file named by the
 * trigger's time and id. After a successful write, `remove_oldest_reports` prunes by sorted name
 * down to `max_files`. `is_incident_name` and `list_incidents` limit every listing and removal to
 * files matching the report naming pattern.
 */
#include "runtime/incident.hpp"

#include "ferrowind/util/durable_file.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace runtime {

namespace {

nlohmann::json record_json(const LogRecord& record) {
  return {
      {"id", record.id},
      {"parent", record.parent ? nlohmann::json(*record.parent) : nlohmann::json(nullptr)},
      {"time", record.time},
      {"facility", record.facility},
      {"level", static_cast<int>(record.level)},
      {"level_name", std::string(level_name(record.level))},
      {"message", record.message},
  };
}

// "2026-12-15--093012Z": sorts by time, safe in a file name.
std::string file_time(double seconds_since_epoch) {
  std::time_t t = static_cast<std::time_t>(seconds_since_epoch);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d--%H%M%SZ", &utc);
  return text;
}

}  // namespace

bool is_incident_name(std::string_view name) {
  constexpr std::string_view prefix = "incident-", suffix = ".json";
  // Rejects names over 200 characters, and names with nothing between prefix and suffix:
  // "incident-.json" is exactly 14 characters and fails. The character whitelist excludes path
  // separators.
  if (name.size() > 200 || name.size() <= prefix.size() + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_';
  });
}

std::vector<std::string> list_incidents(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // A directory that cannot be read yields an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    std::string name = entry.path().filename().string();
    if (is_incident_name(name) && entry.is_regular_file(error)) names.push_back(name);
  }
  // Names start with the prefix and then the UTC time stamp, so lexicographic order follows
  // trigger time down to the second, oldest first.
  std::sort(names.begin(), names.end());
  return names;
}

IncidentRecorder::IncidentRecorder(std::filesystem::path directory, std::string version,
                                   IncidentOptions options)
    : directory_(std::move(directory)), version_(std::move(version)), options_(options) {}

void IncidentRecorder::write(const LogRecord& record) {
  // The record is added before the trigger check, so a report's events end with the triggering
  // record itself.
  history_.push_back(record);
  while (history_.size() > options_.history_size) history_.pop_front();
  if (record.level < options_.trigger_level) return;
  const bool asked_for = record.facility == OPERATOR_REPORT_FACILITY;
  // The throttle applies only when time has moved forward. With `min_interval` 60 and a last
  // report at 1000, records at 1030 are skipped, 1070 reports, and 900 reports because it lies
  // before the last report.
  if (!asked_for && last_report_time_ && record.time - *last_report_time_ < options_.min_interval &&
      record.time >= *last_report_time_) {
    return;
  }
  // The time is recorded before `save`, so a report that fails to write still counts towards the
  // interval.
  last_report_time_ = record.time;
  save(record);
}

// Called with the facility log's lock held, so it reports nothing through the log: a report
// that cannot be written is lost, and the node goes on.
void IncidentRecorder::save(const LogRecord& trigger) {
  nlohmann::json events = nlohmann::json::array();
  for (const LogRecord& record : history_) events.push_back(record_json(record));
  nlohmann::json report = {{"trigger", record_json(trigger)},
                           {"pid", static_cast<long>(getpid())},
                           {"version", version_},
                           {"events", std::move(events)}};
  // The record id keeps names distinct when two triggers fall in the same second.
  std::string name =
      "incident-" + file_time(trigger.time) + "-" + std::to_string(trigger.id) + ".json";
  try {
    ferrowind::util::create_directories_durably(directory_);
    ferrowind::util::write_file_durably(
        directory_ / name,
        report.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  } catch (const std::exception&) {
    return;
  }
  remove_oldest_reports();
}

void IncidentRecorder::remove_oldest_reports() {
  std::vector<std::string> names = list_incidents(directory_);
  std::error_code error;
  // Writing `i + max_files < size` avoids unsigned underflow when fewer files exist than allowed.
  // With 7 names and `max_files` 5, the loop removes indices 0 and 1, the two oldest.
  for (std::size_t i = 0; i + options_.max_files < names.size(); ++i) {
    std::filesystem::remove(directory_ / names[i], error);
  }
}

}  // namespace runtime

/*
 * Keeps one process-wide facility log. log_msg stamps each message with the next id and the
 * wall-clock time, then hands the record to every sink registered with add_log_sink, all under one
 * mutex, so sinks see records one at a time in id order. TextLogSink turns records into single
 * text lines, and PrefixLogger builds a per-instance prefix once and sends every message through
 * log_msg.
 */
#include "runtime/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

namespace runtime {

namespace {

// Shared by every thread: lock guards both the sink list and next_id, and ids start at 1.
struct FacilityLog {
  std::mutex lock;
  std::vector<std::shared_ptr<LogSink>> sinks;
  MessageId next_id = 1;
};

FacilityLog& facility_log() {
  static FacilityLog log;
  return log;
}

double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::NOISY: return "NOISY";
    case Level::OPERATIONAL: return "OPERATIONAL";
    case Level::UNUSUAL: return "UNUSUAL";
    case Level::INFREQUENT: return "INFREQUENT";
    case Level::CURIOUS: return "CURIOUS";
    case Level::WEIRD: return "WEIRD";
    case Level::SCARY: return "SCARY";
    case Level::BAD: return "BAD";
  }
  // Reached only for a value outside the enumerators, such as an int cast to Level.
  return "UNKNOWN";
}

MessageId log_msg(std::string_view message, Level level, std::string_view facility,
                  std::optional<MessageId> parent) {
  FacilityLog& log = facility_log();
  // The lock stays held through the sink calls, which is why a sink must not log.
  std::lock_guard guard(log.lock);
  LogRecord record;
  record.id = log.next_id++;
  record.parent = parent;
  record.time = wall_clock_now();
  record.facility = facility;
  record.level = level;
  record.message = message;
  for (const auto& sink : log.sinks) sink->write(record);
  return record.id;
}

void add_log_sink(std::shared_ptr<LogSink> sink) {
  FacilityLog& log = facility_log();
  std::lock_guard guard(log.lock);
  log.sinks.push_back(std::move(sink));
}

void remove_log_sink(const std::shared_ptr<LogSink>& sink) {
  FacilityLog& log = facility_log();
  std::lock_guard guard(log.lock);
  std::erase(log.sinks, sink);
}

std::string format_log_timestamp(double seconds_since_epoch) {
  double whole = std::floor(seconds_since_epoch);
  // Truncates rather than rounds: 12.9996 gives whole 12 and 999 milliseconds, and the clamp keeps
  // floating-point error within three digits.
  auto millis = static_cast<int>((seconds_since_epoch - whole) * 1000.0);
  millis = std::clamp(millis, 0, 999);
  std::time_t t = static_cast<std::time_t>(whole);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &utc);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buffer, millis);
  return out;
}

TextLogSink::TextLogSink(std::ostream& out, Level minimum) : out_(out), minimum_(minimum) {}

void TextLogSink::write(const LogRecord& record) {
  // A sink whose stream has failed stays silent from then on.
  if (failed_ || record.level < minimum_) return;
  out_ << format_log_timestamp(record.time) << " [" << record.facility << "] "
       << level_name(record.level) << ": " << record.message << '\n';
  out_.flush();
  if (!out_) failed_ = true;
}

namespace {

// Instance numbers count per class name, so "Uploader(3)" is the third uploader.
unsigned next_instance_number(std::string_view class_name) {
  static std::mutex lock;
  static std::map<std::string, unsigned, std::less<>> counters;
  std::lock_guard guard(lock);
  auto it = counters.find(class_name);
  // Counters start at 0 and are never removed, so the first instance of a class gets 1 and numbers
  // are not reused in the process. std::less<> lets find take the string_view without building a
  // string.
  if (it == counters.end()) it = counters.emplace(std::string(class_name), 0).first;
  return ++it->second;
}

}  // namespace

PrefixLogger::PrefixLogger(std::string facility, std::string_view class_name, std::string context)
    : facility_(std::move(facility)) {
  // The prefix is built once, so the instance number is fixed for the logger's life: the second
  // "Uploader" with context "x" gets "Uploader(2): [x] ".
  prefix_ = std::string(class_name) + "(" + std::to_string(next_instance_number(class_name)) + "): ";
  if (!context.empty()) prefix_ += "[" + context + "] ";
}

MessageId PrefixLogger::log(std::string_view message, Level level,
                            std::optional<MessageId> parent) const {
  return log_msg(prefix_ + std::string(message), level, facility_, parent);
}

}  // namespace runtime

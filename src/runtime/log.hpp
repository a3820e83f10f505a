#pragma once
// The facility log: human-oriented messages with a facility, a level and an optional parent.
//
// Facilities are dotted names beginning "varno." ("varno.storage", "varno.sftp", ...).
// Records go to every registered sink; with none, they are dropped. The log is process-wide
// and safe to use from the worker thread as well as the event loop.
//
// Contract for callers: never put a secret, capability, swissnum, voucher, token or pass
// into a message. Describe the object (its storage index, its kind) instead.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace runtime {

enum class Level : int {
  NOISY = 10,
  OPERATIONAL = 20,
  UNUSUAL = 23,
  INFREQUENT = 25,
  CURIOUS = 27,
  WEIRD = 30,
  SCARY = 35,
  BAD = 40,
};

std::string_view level_name(Level level);

using MessageId = std::uint64_t;

struct LogRecord {
  MessageId id = 0;
  std::optional<MessageId> parent;
  double time = 0;  // seconds since the epoch
  std::string facility;
  Level level = Level::OPERATIONAL;
  std::string message;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called with the log's lock held: must not log.
  virtual void write(const LogRecord& record) = 0;
};

// Records a message and returns its id, which later messages may name as their parent.
MessageId log_msg(std::string_view message, Level level = Level::OPERATIONAL,
                  std::string_view facility = "varno", std::optional<MessageId> parent = {});

void add_log_sink(std::shared_ptr<LogSink> sink);
void remove_log_sink(const std::shared_ptr<LogSink>& sink);

// "YYYY-MM-DD HH:MM:SS.mmmZ" in UTC, milliseconds truncated.
std::string format_log_timestamp(double seconds_since_epoch);

// Writes "<timestamp> [<facility>] <LEVEL>: <message>" lines at or above a minimum level.
// A sink whose stream fails (a closed pipe, a full disk) stops writing: the node goes on.
class TextLogSink final : public LogSink {
 public:
  TextLogSink(std::ostream& out, Level minimum = Level::OPERATIONAL);
  void write(const LogRecord& record) override;
  bool failed() const { return failed_; }

 private:
  std::ostream& out_;
  Level minimum_;
  bool failed_ = false;
};

// For objects that log often: prefixes each message with "<Class>(<instance>): [<context>] ".
class PrefixLogger {
 public:
  PrefixLogger(std::string facility, std::string_view class_name, std::string context = "");
  MessageId log(std::string_view message, Level level = Level::OPERATIONAL,
                std::optional<MessageId> parent = {}) const;
  const std::string& prefix() const { return prefix_; }

 private:
  std::string facility_;
  std::string prefix_;
};

}  // namespace runtime

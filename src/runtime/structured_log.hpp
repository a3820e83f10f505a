#pragma once
// The structured log: actions and messages with typed fields, each record one JSON object.
//
// A record of a message has "message_type"; records of an action have "action_type" and
// "action_status" ("started", then "succeeded" or "failed"). Every record has "timestamp"
// (seconds since the epoch), "task_uuid" (shared by an action, its messages and its child
// actions) and "task_level" (the record's position within its task, a list of integers).
//
// Types declare their fields; logging a record whose fields do not match its declaration is
// a programming fault (asserted in debug builds). With no destination registered, records
// are not even built. Contract for callers: never put a capability, secret, voucher, token or
// pass into a field: log a storage index, a count or a kind instead.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

// Where structured records go. write() receives one serialised JSON object, no newline.
class LogDestination {
 public:
  virtual ~LogDestination() = default;
  virtual void write(std::string_view record) = 0;
};

class StructuredLog {
 public:
  // The process-wide log.
  static StructuredLog& instance();

  void add_destination(std::shared_ptr<LogDestination> destination);
  void remove_destination(const std::shared_ptr<LogDestination>& destination);
  bool enabled() const;
  // Adds the timestamp and sends the record to every destination.
  void write(nlohmann::json record);

 private:
  struct Impl;
  StructuredLog();
  std::shared_ptr<Impl> impl_;
};

enum class FieldType { Text, Integer, Number, Boolean, List, Object, Any };

struct FieldSpec {
  std::string name;
  FieldType type;
};

class Action;

class MessageType {
 public:
  MessageType(std::string type, std::vector<FieldSpec> fields, std::string description = "");
  // Logs a message, inside `parent` when given, else as a task of its own.
  void log(nlohmann::json fields = nlohmann::json::object(), Action* parent = nullptr) const;
  const std::string& type() const { return type_; }

 private:
  std::string type_;
  std::vector<FieldSpec> fields_;
  std::string description_;
};

class ActionType {
 public:
  ActionType(std::string type, std::vector<FieldSpec> start_fields,
             std::vector<FieldSpec> success_fields, std::string description = "");
  Action start(nlohmann::json fields = nlohmann::json::object(), Action* parent = nullptr) const;
  const std::string& type() const { return type_; }

 private:
  friend class Action;
  std::string type_;
  std::vector<FieldSpec> start_fields_;
  std::vector<FieldSpec> success_fields_;
  std::string description_;
};

// One running action. finish() or fail() ends it; an action destroyed without either is
// logged as failed with the reason "abandoned" (so a coroutine cancelled mid-way shows up).
class Action {
 public:
  Action(Action&&) noexcept;
  Action& operator=(Action&&) = delete;
  ~Action();

  void add_success_fields(nlohmann::json fields);
  void finish();
  void fail(std::string_view exception, std::string_view reason);
  bool finished() const { return finished_; }

 private:
  friend class ActionType;
  friend class MessageType;
  Action(const ActionType* type, std::string task_uuid, std::vector<int> level_prefix);
  // The task level of the next record inside this action.
  std::vector<int> next_level();
  void end(nlohmann::json record);

  const ActionType* type_;
  std::string task_uuid_;
  std::vector<int> prefix_;
  int counter_ = 1;
  bool finished_ = false;
  nlohmann::json success_fields_ = nlohmann::json::object();
};

}  // namespace runtime

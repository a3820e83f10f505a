/*
 * Writes JSON records, one per line, to the registered destinations and checks the fields against
 * declared message and action types. Each record carries a task_uuid and a task_level path.
 * Without a parent, a message or action starts a new task; with a parent Action, it takes that
 * action's uuid and the next level of the action's counter. An Action logs a "started" record when
 * it is created and at most one end record: "succeeded" from finish, or "failed" from fail or its
 * destructor.
 */
#include "runtime/structured_log.hpp"

#include "ferrowind/util/assert.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace runtime {

namespace {

double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string new_task_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Task ids only correlate records; a weak fallback is harmless here.
    for (auto& byte : b) byte = static_cast<unsigned char>(std::rand());
  }
  // Sets the version-4 and variant bits of a random UUID. The 36 characters plus the terminator
  // fit in out[37].
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

bool has_type(const nlohmann::json& value, FieldType type) {
  switch (type) {
    case FieldType::Text: return value.is_string();
    case FieldType::Integer: return value.is_number_integer();
    // Number accepts integers as well as floating values, while Integer accepts only integers.
    case FieldType::Number: return value.is_number();
    case FieldType::Boolean: return value.is_boolean();
    case FieldType::List: return value.is_array();
    case FieldType::Object: return value.is_object();
    case FieldType::Any: return true;
  }
  return false;
}

// Fields must be exactly the declared ones, each of its declared type.
bool fields_match(const nlohmann::json& fields, const std::vector<FieldSpec>& specs) {
  if (fields.is_null()) return specs.empty();
  // Comparing sizes as well as looking up each spec rejects extra fields: spec {a: Text} against
  // {"a": "x", "b": 1} fails. Null fields stand for an empty object.
  if (!fields.is_object() || fields.size() != specs.size()) return false;
  return std::all_of(specs.begin(), specs.end(), [&](const FieldSpec& wanted) {
    auto it = fields.find(wanted.name);
    return it != fields.end() && has_type(*it, wanted.type);
  });
}

nlohmann::json level_json(const std::vector<int>& level) { return nlohmann::json(level); }

}  // namespace

struct StructuredLog::Impl {
  mutable std::mutex lock;
  std::vector<std::shared_ptr<LogDestination>> destinations;
};

StructuredLog::StructuredLog() : impl_(std::make_shared<Impl>()) {}

StructuredLog& StructuredLog::instance() {
  static StructuredLog log;
  return log;
}

void StructuredLog::add_destination(std::shared_ptr<LogDestination> destination) {
  std::lock_guard guard(impl_->lock);
  impl_->destinations.push_back(std::move(destination));
}

void StructuredLog::remove_destination(const std::shared_ptr<LogDestination>& destination) {
  std::lock_guard guard(impl_->lock);
  std::erase(impl_->destinations, destination);
}

bool StructuredLog::enabled() const {
  std::lock_guard guard(impl_->lock);
  return !impl_->destinations.empty();
}

void StructuredLog::write(nlohmann::json record) {
  std::lock_guard guard(impl_->lock);
  // The lock is held across every destination write, so records from different threads come out
  // whole and in the same order in each destination. The timestamp set here replaces any caller
  // field of that name.
  if (impl_->destinations.empty()) return;
  record["timestamp"] = wall_clock_now();
  // Invalid UTF-8 in a field is replaced rather than aborting the process.
  std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (const auto& destination : impl_->destinations) destination->write(text);
}

MessageType::MessageType(std::string type, std::vector<FieldSpec> fields, std::string description)
    : type_(std::move(type)), fields_(std::move(fields)), description_(std::move(description)) {}

void MessageType::log(nlohmann::json fields, Action* parent) const {
  FERROWIND_ASSERT(fields_match(fields, fields_));
  StructuredLog& log = StructuredLog::instance();
  if (!log.enabled()) return;
  nlohmann::json record = fields.is_null() ? nlohmann::json::object() : std::move(fields);
  record["message_type"] = type_;
  if (parent != nullptr) {
    record["task_uuid"] = parent->task_uuid_;
    // Taking the parent's next level uses up a slot of its counter: with prefix [2] and the
    // counter at 1, the message gets [2, 1] and the parent's next record gets [2, 2].
    record["task_level"] = level_json(parent->next_level());
  } else {
    record["task_uuid"] = new_task_uuid();
    record["task_level"] = nlohmann::json::array({1});
  }
  log.write(std::move(record));
}

ActionType::ActionType(std::string type, std::vector<FieldSpec> start_fields,
                       std::vector<FieldSpec> success_fields, std::string description)
    : type_(std::move(type)),
      start_fields_(std::move(start_fields)),
      success_fields_(std::move(success_fields)),
      description_(std::move(description)) {}

Action ActionType::start(nlohmann::json fields, Action* parent) const {
  FERROWIND_ASSERT(fields_match(fields, start_fields_));
  std::string uuid = parent != nullptr ? parent->task_uuid_ : new_task_uuid();
  // Computed even when nothing is logged, so the action can still hand a uuid and levels to its
  // children.
  std::vector<int> prefix = parent != nullptr ? parent->next_level() : std::vector<int>{};
  Action action(this, std::move(uuid), std::move(prefix));
  StructuredLog& log = StructuredLog::instance();
  if (log.enabled()) {
    nlohmann::json record = fields.is_null() ? nlohmann::json::object() : std::move(fields);
    record["action_type"] = type_;
    record["action_status"] = "started";
    record["task_uuid"] = action.task_uuid_;
    // The started record takes the first level of the action's own counter, so the end record,
    // taken later in end(), comes after it and after every child's record.
    record["task_level"] = level_json(action.next_level());
    log.write(std::move(record));
  }
  return action;
}

Action::Action(const ActionType* type, std::string task_uuid, std::vector<int> level_prefix)
    : type_(type), task_uuid_(std::move(task_uuid)), prefix_(std::move(level_prefix)) {}

Action::Action(Action&& other) noexcept
    : type_(other.type_),
      task_uuid_(std::move(other.task_uuid_)),
      prefix_(std::move(other.prefix_)),
      counter_(other.counter_),
      finished_(other.finished_),
      success_fields_(std::move(other.success_fields_)) {
  // Marking the source finished keeps its destructor from logging an abandoned failure for the
  // action that moved away.
  other.finished_ = true;
}

Action::~Action() {
  // An action dropped without finish or fail is recorded as failed, with exception "abandoned".
  if (!finished_) fail("abandoned", "the action ended without finishing");
}

std::vector<int> Action::next_level() {
  std::vector<int> level = prefix_;
  level.push_back(counter_++);
  return level;
}

void Action::add_success_fields(nlohmann::json fields) {
  // Merges key by key, and a later value for a key replaces the earlier one. finish checks the
  // merged set against the declared success fields.
  for (auto& [key, value] : fields.items()) success_fields_[key] = value;
}

void Action::end(nlohmann::json record) {
  // Set before the enabled check, so an action ended while logging is off still counts as finished
  // and its destructor stays quiet.
  finished_ = true;
  StructuredLog& log = StructuredLog::instance();
  if (!log.enabled()) return;
  record["action_type"] = type_->type_;
  record["task_uuid"] = task_uuid_;
  record["task_level"] = level_json(next_level());
  log.write(std::move(record));
}

void Action::finish() {
  if (finished_) return;
  FERROWIND_ASSERT(fields_match(success_fields_, type_->success_fields_));
  nlohmann::json record = std::move(success_fields_);
  record["action_status"] = "succeeded";
  end(std::move(record));
}

void Action::fail(std::string_view exception, std::string_view reason) {
  // After finish or an earlier fail this does nothing, so only the first end is recorded.
  if (finished_) return;
  end({{"action_status", "failed"}, {"exception", exception}, {"reason", reason}});
}

}  // namespace runtime

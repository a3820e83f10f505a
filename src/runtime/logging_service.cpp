/*
 * While attached, connects the command-line destinations to the structured log and copies
 * facility-log records into it through a sink.
 */
#include "runtime/logging_service.hpp"

#include "runtime/log_destination.hpp"

namespace runtime {

namespace {

const MessageType FACILITY_LOG_MESSAGE(
    "varno:log",
    {{"facility", FieldType::Text}, {"level", FieldType::Text}, {"message", FieldType::Text}},
    "A message of the facility log, copied into the structured log.");

class StructuredLogBridge final : public LogSink {
 public:
  void write(const LogRecord& record) override {
    // NOISY records are dropped. This runs under the facility log's lock, but it writes to the
    // structured log, which has its own lock, so it never re-enters the facility log.
    if (record.level < Level::OPERATIONAL) return;
    FACILITY_LOG_MESSAGE.log({{"facility", record.facility},
                              {"level", std::string(level_name(record.level))},
                              {"message", record.message}});
  }
};

}  // namespace

LoggingService::LoggingService(const std::vector<std::string>& descriptions)
    : Service("logging"), bridge_(std::make_shared<StructuredLogBridge>()) {
  for (const auto& description : descriptions) {
    // Opened eagerly, so a failure throws from the constructor before anything is attached.
    destinations_.push_back(open_log_destination(description));
  }
}

LoggingService::~LoggingService() { detach(); }

void LoggingService::attach() {
  if (attached_) return;
  for (const auto& destination : destinations_) {
    // Destinations are added before the bridge, so the first bridged record already has somewhere
    // to go. detach undoes the two steps in reverse order.
    StructuredLog::instance().add_destination(destination);
  }
  add_log_sink(bridge_);
  attached_ = true;
}

void LoggingService::detach() {
  if (!attached_) return;
  remove_log_sink(bridge_);
  for (const auto& destination : destinations_) {
    StructuredLog::instance().remove_destination(destination);
  }
  attached_ = false;
}

boost::asio::awaitable<void> LoggingService::on_start() {
  attach();
  co_return;
}

boost::asio::awaitable<void> LoggingService::on_stop() {
  detach();
  co_return;
}

}  // namespace runtime

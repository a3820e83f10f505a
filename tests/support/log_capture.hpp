#pragma once
// Collects the messages the process logs, for tests that look for a log line or show that
// a secret never reaches the log. Thread-safe: nodes log from their loop and worker threads.

#include "runtime/log.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace varno_test {

class LogCapture final : public runtime::LogSink {
 public:
  void write(const runtime::LogRecord& record) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(record.message);
  }

  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  // Every message, one per line.
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string joined;
    for (const auto& message : messages_) joined += message + "\n";
    return joined;
  }

  bool contains(const std::string& part) const {
    std::lock_guard lock(mutex_);
    return std::any_of(messages_.begin(), messages_.end(),
                       [&](const std::string& message) { return message.find(part) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace varno_test

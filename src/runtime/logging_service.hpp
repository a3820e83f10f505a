#pragma once
// The logging service of the command line: while it runs, the given destinations receive
// the structured log, and facility-log records of OPERATIONAL level and above are copied
// into it as "varno:log" messages.

#include "runtime/log.hpp"
#include "runtime/service.hpp"
#include "runtime/structured_log.hpp"

#include <memory>
#include <string>
#include <vector>

namespace runtime {

class LoggingService final : public Service {
 public:
  // Opens every destination now, so that a bad description fails before anything runs
  // (see open_log_destination for the failures).
  explicit LoggingService(const std::vector<std::string>& descriptions);
  ~LoggingService() override;

  // Synchronous forms of start/stop for the command-line entry, which starts logging before
  // the event loop runs and stops it after the loop has shut down.
  void attach();
  void detach();

 protected:
  boost::asio::awaitable<void> on_start() override;
  boost::asio::awaitable<void> on_stop() override;

 private:
  std::vector<std::shared_ptr<LogDestination>> destinations_;
  std::shared_ptr<LogSink> bridge_;
  bool attached_ = false;
};

}  // namespace runtime

#pragma once
// The log port: a node's logging reached over the remote-object protocol.
//
// A node serves one LogPort on a listener of its own (bound to the loopback interface); its
// furl is kept in the node's private directory like every other secret. Whoever holds the
// furl can read the node's incident reports and follow its log as it is written. A node can
// also hand its log port to log gatherers: for each gatherer furl it keeps a connection and
// calls the gatherer's `logport(nodeid, port)` after every (re)connection.
//
// Interfaces (all bounds named below):
//   RILogPort      get_versions() -> {text: text}
//                  get_pid() -> integer
//                  list_incidents() -> [name], oldest first, at most MAX_LISTED_INCIDENTS
//                  get_incident(name) -> text (the report, at most MAX_INCIDENT_BYTES)
//                  subscribe_to_all(observer) -> none: every later record goes to observer
//                  unsubscribe(observer) -> none
//   RILogObserver  msg(record) -> none, record = {"id", "parent", "time", "facility",
//                  "level", "message"}
//   RILogGatherer  logport(nodeid: 20 bytes, port: RILogPort) -> none

#include "remote/referenceable.hpp"
#include "remote/remote_reference.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace remote {

class InterfaceSchema;
class Tub;
class Reconnector;

inline constexpr std::size_t MAX_LISTED_INCIDENTS = 1000;
inline constexpr std::size_t MAX_INCIDENT_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t MAX_LOG_SUBSCRIBERS = 16;
// Records waiting for one slow observer; beyond it new records are dropped (and counted).
inline constexpr std::size_t MAX_QUEUED_LOG_RECORDS = 10000;

const InterfaceSchema& log_port_schema();
const InterfaceSchema& log_observer_schema();
const InterfaceSchema& log_gatherer_schema();

class LogPort final : public Referenceable {
 public:
  // `versions` is what get_versions answers; incident reports are read from
  // `incident_directory`.
  LogPort(boost::asio::any_io_executor executor, std::map<std::string, std::string> versions,
          std::filesystem::path incident_directory);
  ~LogPort() override;

  std::size_t subscriber_count() const;

  struct Subscription;

 private:
  void subscribe(RemoteReference observer);
  void unsubscribe(const RemoteReference& observer);

  boost::asio::any_io_executor executor_;
  std::map<std::string, std::string> versions_;
  std::filesystem::path incident_directory_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
};

// Keeps the log port known to each log gatherer: one reconnector per gatherer furl, calling
// `logport(nodeid, port)` on every connection. Stops with its destruction.
class LogGathererClients {
 public:
  LogGathererClients(Tub& tub, std::string nodeid, std::shared_ptr<LogPort> port,
                     const std::vector<std::string>& gatherer_furls);
  ~LogGathererClients();

  std::size_t size() const { return reconnectors_.size(); }

 private:
  std::vector<std::unique_ptr<Reconnector>> reconnectors_;
};

}  // namespace remote

#pragma once
// The base service of client and introducer nodes: the node's configuration, its main
// remote-object listener ("tub", identity kept in private/node.pem) and its node id.
//
// Construction reads nothing but what it is given and writes only `my_nodeid` (and, through
// the port rules, the port-number file); children start and stop with the node.

#include "ferrowind/config/config.hpp"
#include "ferrowind/node/i2p_provider.hpp"
#include "ferrowind/node/tor_provider.hpp"
#include "remote/log_port.hpp"
#include "remote/tub.hpp"
#include "runtime/clock.hpp"
#include "runtime/incident.hpp"
#include "runtime/service.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferrowind::node {

// "node.pem": the main listener's key and certificate in the private directory.
inline constexpr const char* CERTFILE = "node.pem";

// A listener with no certificate file: a fresh identity that lasts as long as the process.
std::unique_ptr<remote::Tub> create_ephemeral_tub(const config::Config& config,
                                                  boost::asio::any_io_executor executor,
                                                  runtime::Clock& clock);

// The outgoing connection handler of each hint type: [connections]tcp and the handlers the
// providers offer (either provider may be null: no such handler). A hint type whose handler
// is not available gets none. Throws the failures of create_default_connection_handlers.
std::map<std::string, remote::ConnectionHandler> create_connection_handlers(
    const config::Config& config, const TorProvider* tor, const I2pProvider* i2p);

// The node's main listener: identity from private/node.pem (created on first use, so the node
// id stays the same), time-outs from [node]timeout.*, listening on every tub.port entry and
// advertising tub.location (see tub_portlocation). "listen:tor" listens on the onion
// service's local port, "listen:i2p" on the node's I2P destination. With both "disabled"
// it does not listen. Failures: the configuration failures of tub_portlocation and
// create_tub_options, ConfigValueError for "listen:tor"/"listen:i2p" without the provider
// set up for it, std::invalid_argument or boost::system::system_error when an endpoint
// cannot be bound.
std::unique_ptr<remote::Tub> create_main_tub(const config::Config& config,
                                             boost::asio::any_io_executor executor,
                                             runtime::Clock& clock,
                                             const TorProvider* tor = nullptr,
                                             const I2pProvider* i2p = nullptr);

// The log listener: a listener of its own on a free loopback port, advertised as
// "localhost:<port>", serving the node's log port (see remote/log_port.hpp).
std::unique_ptr<remote::Tub> create_log_tub(const config::Config& config,
                                            boost::asio::any_io_executor executor,
                                            runtime::Clock& clock);

// Log gatherer furls: [node]log_gatherer.furl, then each line of the file
// "log_gatherer.furl" in the node directory (blank lines and "#" comments skipped).
std::vector<std::string> log_gatherer_furls(const config::Config& config);

class Node : public runtime::MultiService {
 public:
  // `nodetype` is the node kind's word ("client", "introducer"). Builds the log listener
  // (its furl kept in private/logport.furl, incident reports in logs/incidents) and the main
  // listener (both children of the node), writes my_nodeid, raises the open-file limit and
  // logs "Node constructed. <version>".
  // Before the main listener it makes the Tor and I2P providers (children too, so they start
  // before the listener and stop after it) and the connection handlers ([connections]).
  Node(config::Config config, std::string nodetype, boost::asio::any_io_executor executor,
       runtime::Clock& clock);
  ~Node() override;

  const config::Config& config() const { return config_; }
  const std::string& nickname() const { return config_.nickname(); }
  const std::string& nodetype() const { return nodetype_; }
  // The main listener. It always exists; it accepts connections only when listening().
  remote::Tub* tub() const { return tub_; }
  // False when tub.port and tub.location are both "disabled".
  bool listening() const { return listening_; }
  // The 20 bytes of the listener's identity and the first 8 characters of its base-32 form;
  // absent without a listener.
  const std::optional<std::string>& nodeid() const { return nodeid_; }
  const std::optional<std::string>& short_nodeid() const { return short_nodeid_; }
  TorProvider& tor_provider() const { return *tor_; }
  I2pProvider& i2p_provider() const { return *i2p_; }
  // The handler of each hint type for outgoing connections (the main listener has them).
  const std::map<std::string, remote::ConnectionHandler>& connection_handlers() const {
    return handlers_;
  }
  // The log listener and the log port it serves.
  remote::Tub& log_tub() const { return *log_tub_; }
  const std::shared_ptr<remote::LogPort>& log_port() const { return log_port_; }
  // Connections to log gatherers, made at start (none before).
  std::size_t log_gatherer_count() const { return gatherers_ ? gatherers_->size() : 0; }

  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;
  // Same as stop(): completes when every child has stopped.
  boost::asio::awaitable<void> shutdown() { co_await stop(); }

 private:
  void set_up_logging();

  config::Config config_;
  std::string nodetype_;
  remote::Tub* log_tub_ = nullptr;
  std::shared_ptr<remote::LogPort> log_port_;
  std::shared_ptr<runtime::IncidentRecorder> incidents_;
  std::unique_ptr<remote::LogGathererClients> gatherers_;
  TorProvider* tor_ = nullptr;
  I2pProvider* i2p_ = nullptr;
  std::map<std::string, remote::ConnectionHandler> handlers_;
  remote::Tub* tub_ = nullptr;
  bool listening_ = false;
  std::optional<std::string> nodeid_;
  std::optional<std::string> short_nodeid_;
};

// Lifts the soft open-file limit when it is below 1024 (to the hard limit when that is
// positive and below 1000000, else to unlimited or at least 3200). A refusal is logged.
void increase_rlimits();

}  // namespace ferrowind::node

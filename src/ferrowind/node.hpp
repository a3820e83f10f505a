#pragma once
// The base service of client and introducer nodes: the node's configuration, its main
// remote-object listener ("tub", identity kept in private/node.pem) and its node id.
//
// Construction reads nothing but what it is given and writes only `my_nodeid` (and, through
// the port rules, the port-number file); children start and stop with the node.

#include "ferrowind/config.hpp"
#include "remote/tub.hpp"
#include "runtime/clock.hpp"
#include "runtime/service.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>

namespace ferrowind {

// "node.pem": the main listener's key and certificate in the private directory.
inline constexpr const char* CERTFILE = "node.pem";

// A listener with no certificate file: a fresh identity that lasts as long as the process.
std::unique_ptr<remote::Tub> create_ephemeral_tub(const Config& config,
                                                  boost::asio::any_io_executor executor,
                                                  runtime::Clock& clock);

// The node's main listener: identity from private/node.pem (created on first use, so the node
// id stays the same), time-outs from [node]timeout.*, listening on every tub.port entry and
// advertising tub.location (see tub_portlocation). With both "disabled" it does not listen.
// Failures: the configuration failures of tub_portlocation and create_tub_options,
// ConfigValueError for "listen:tor"/"listen:i2p" (this build has no Tor or I2P provider),
// std::invalid_argument or boost::system::system_error when an endpoint cannot be bound.
std::unique_ptr<remote::Tub> create_main_tub(const Config& config,
                                             boost::asio::any_io_executor executor,
                                             runtime::Clock& clock);

class Node : public runtime::MultiService {
 public:
  // `nodetype` is the node kind's word ("client", "introducer"). Builds the main listener
  // (a child of the node), writes my_nodeid, raises the open-file limit and logs
  // "Node constructed. <version>".
  Node(Config config, std::string nodetype, boost::asio::any_io_executor executor,
       runtime::Clock& clock);
  ~Node() override;

  const Config& config() const { return config_; }
  const std::string& nickname() const { return config_.nickname(); }
  const std::string& nodetype() const { return nodetype_; }
  // The main listener, or nullptr when the node does not listen.
  remote::Tub* tub() const { return tub_; }
  // The 20 bytes of the listener's identity and the first 8 characters of its base-32 form;
  // absent without a listener.
  const std::optional<std::string>& nodeid() const { return nodeid_; }
  const std::optional<std::string>& short_nodeid() const { return short_nodeid_; }

  boost::asio::awaitable<void> start() override;
  // Same as stop(): completes when every child has stopped.
  boost::asio::awaitable<void> shutdown() { co_await stop(); }

 private:
  Config config_;
  std::string nodetype_;
  remote::Tub* tub_ = nullptr;
  std::optional<std::string> nodeid_;
  std::optional<std::string> short_nodeid_;
};

// Lifts the soft open-file limit when it is below 1024 (to the hard limit when that is
// positive and below 1000000, else to unlimited or at least 3200). A refusal is logged.
void increase_rlimits();

}  // namespace ferrowind

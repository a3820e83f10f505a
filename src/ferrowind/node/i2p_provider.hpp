#pragma once
// The node's way to I2P, as the [i2p] section asks: one SAM stream session on the
// configured router (made on first need, with the node's destination key when
// [i2p]dest.private_key_file names one, else a transient destination), through which
// "i2p:" hints are dialled, and from which "listen:i2p" accepts streams.
//
// The destination key stays inside the SAM layer: nothing here logs or reports it.

#include "ferrowind/config/config.hpp"
#include "ferrowind/config/i2p_config.hpp"
#include "i2p/sam.hpp"
#include "remote/connector.hpp"
#include "runtime/service.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace runtime {
class Clock;
}

namespace ferrowind::node {

// The SAM port of a local router when nothing else is configured.
inline constexpr const char* DEFAULT_SAM_PORT = "tcp:127.0.0.1:7656";

class I2pAccess;

class I2pProvider : public runtime::Service {
 public:
  // Reads the [i2p] section; throws its configuration failures.
  I2pProvider(const config::Config& config, boost::asio::any_io_executor executor,
              runtime::Clock& clock, bool i2p_supported, i2p::SamOptions options = {});
  ~I2pProvider() override;

  // The handler for "i2p" hints (and "tcp" ones under [connections]tcp = i2p); absent
  // when I2P is disabled, not supported, or would need a router that we cannot launch.
  std::optional<remote::ConnectionHandler> connection_handler() const;
  // The listener for "listen:i2p": streams accepted on the node's destination. Throws
  // ConfigValueError when [i2p]dest is not set up.
  std::shared_ptr<remote::StreamListener> listener() const;
  const config::I2pClientPlan& plan() const { return plan_; }

 protected:
  // Ends the session (the router forgets the destination's streams).
  boost::asio::awaitable<void> on_stop() override;

 private:
  config::I2pClientPlan plan_;
  bool dest_ = false;
  std::shared_ptr<I2pAccess> access_;
};

// The destination of an "i2p:ADDRESS" or "i2p:ADDRESS:PORT" hint (a base64 destination or
// a name ending in ".i2p"); for "tcp" hints sent through I2P, their host. nullopt for a
// malformed hint.
std::optional<std::string> i2p_destination(const std::string& hint);

}  // namespace ferrowind::node

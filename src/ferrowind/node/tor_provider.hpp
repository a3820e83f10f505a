#pragma once
// The node's way to Tor, as the [tor] section asks: outgoing connections through Tor's
// SOCKS port (of a Tor process the node launches on first need, of a configured SOCKS or
// control port, or Tor's default SOCKS port), and the onion service of the node's
// listener, published when the node starts and withdrawn when it stops.
//
// Secrets (the control-port cookie, the onion key) stay inside the Tor layer: nothing here
// logs or reports them.

#include "ferrowind/config/config.hpp"
#include "ferrowind/config/tor_config.hpp"
#include "remote/connector.hpp"
#include "runtime/service.hpp"
#include "tor/control_client.hpp"
#include "tor/launcher.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace runtime {
class Clock;
}

namespace ferrowind::node {

// Tor's SOCKS port when nothing else is configured.
inline constexpr const char* DEFAULT_TOR_SOCKS = "tcp:127.0.0.1:9050";

struct TorProviderOptions {
  tor::ControlOptions control;
  double launch_timeout = 120;  // until a launched Tor's control port answers
};

class TorAccess;

class TorProvider : public runtime::Service {
 public:
  // Reads the [tor] section; throws its configuration failures
  // ("[tor] onion = true, but ...").
  TorProvider(const config::Config& config, boost::asio::any_io_executor executor,
              runtime::Clock& clock, bool tor_supported, TorProviderOptions options = {});
  ~TorProvider() override;

  // The handler for "tor" hints (and "tcp" ones under [connections]tcp = tor); absent when
  // Tor is disabled or not supported.
  std::optional<remote::ConnectionHandler> connection_handler() const;
  // The listener behind the onion service ("listen:tor"): a TCP endpoint on 127.0.0.1.
  std::string listener_description() const;
  // The onion host name ("<id>.onion") while the service is published.
  const std::optional<std::string>& onion_address() const { return onion_address_; }
  const config::TorClientPlan& plan() const { return plan_; }

 protected:
  // Publishes the onion service (when [tor]onion): failures end the node's start.
  boost::asio::awaitable<void> on_start() override;
  // Withdraws it and stops a launched Tor.
  boost::asio::awaitable<void> on_stop() override;

 private:
  config::TorClientPlan plan_;
  std::string listener_;
  std::string advertised_location_;
  std::filesystem::path onion_key_file_;
  double launch_timeout_;
  std::optional<config::OnionServicePlan> onion_;
  // The way to Tor of the onion service (and of outgoing connections, when they take the
  // same way); the outgoing connections' own way when it differs.
  std::shared_ptr<TorAccess> access_;
  std::shared_ptr<TorAccess> client_access_;
  std::optional<std::string> onion_address_;
};

// The host and port of a "tor:HOST:PORT", "tcp:HOST:PORT" or "HOST:PORT" hint; nullopt
// for anything else.
std::optional<std::pair<std::string, std::uint16_t>> proxied_destination(const std::string& hint);

}  // namespace ferrowind::node

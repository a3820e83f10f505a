/*
 * Asks Tor or an I2P SAM bridge to make a new onion service key or I2P destination for a node
 * being created, writes that private key under the node's `private/` directory, and returns a
 * PrivacyListener holding the "varno.cfg" port, location and section settings that describe it.
 * Both functions follow the same order: check that support is built in, connect (or, for Tor,
 * optionally launch), allocate the address, write the key, let go of the connection, then fill the
 * listener. Progress and each failed connection attempt are written to `out` as they happen.
 */
#include "ferrowind/scripts/privacy_listeners.hpp"

#include "ferrowind/config/local_network.hpp"
#include "ferrowind/scripts/common.hpp"
#include "ferrowind/scripts/node_options.hpp"
#include "ferrowind/scripts/option_level.hpp"
#include "i2p/sam.hpp"
#include "runtime/clock.hpp"
#include "tor/control_client.hpp"
#include "tor/launcher.hpp"

#include <filesystem>
#include <memory>
#include <ostream>

namespace ferrowind::scripts {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The onion service's port, and the I2P destination's.
constexpr const char* EXTERNAL_PORT = "3457";
// Tried in this order when --tor-control-port is not given: the Unix control socket first, then
// two loopback TCP ports.
const char* const DEFAULT_TOR_CONTROL_PORTS[] = {"unix:/var/run/tor/control", "tcp:127.0.0.1:9051",
                                                 "tcp:127.0.0.1:9151"};
constexpr const char* DEFAULT_SAM_PORT = "tcp:127.0.0.1:7656";
// Relative to the node directory: the key is written to basedir joined with this name, but the
// settings record the relative name.
constexpr const char* ONION_KEY_FILE = "private/tor_onion.privkey";
constexpr const char* I2P_KEY_FILE = "private/i2p_dest.privkey";

// The first control port (of `ports`) that answers and accepts our authentication.
asio::awaitable<std::unique_ptr<tor::ControlClient>> reach_tor(const std::vector<std::string>& ports,
                                                               std::string& reached, std::ostream& out,
                                                               asio::io_context& io,
                                                               runtime::Clock& clock) {
  // For each port, connecting and authenticating are attempted in turn, and a failure of either
  // moves on to the next port, so the order of `ports` decides which Tor is used.
  for (const std::string& port : ports) {
    std::unique_ptr<tor::ControlClient> control;
    std::string failure;
    try {
      control = co_await tor::ControlClient::connect(io.get_executor(), clock, port);
      co_await control->authenticate();
    } catch (const std::exception& e) {
      // An authentication failure leaves a connected client here; resetting it makes the port
      // count as unreached.
      control.reset();
      failure = e.what();
    }
    if (control) {
      reached = port;
      co_return control;
    }
    // Every failed port gets its own line, so the user sees why each one was skipped.
    out << "Unable to reach Tor at '" << port << "': " << failure << "\n";
  }
  // Reached only when no port succeeded, and also when `ports` is empty.
  throw VarnoError("unable to reach any default Tor control port");
}

}  // namespace

asio::awaitable<PrivacyListener> create_onion_listener(const OptionLevel& options,
                                                       const std::string& basedir, std::ostream& out,
                                                       asio::io_context& io) {
  if (!tor_support_installed()) {
    throw VarnoError("Cannot create an onion service: this build of varno has no Tor support.");
  }
  // The real clock on the I/O executor, passed to the Tor launcher or control client.
  runtime::RealClock clock(io.get_executor());
  PrivacyListener listener;
  std::unique_ptr<tor::LaunchedTor> launched;
  std::unique_ptr<tor::ControlClient> connected;
  // Points into whichever of `launched` or `connected` this branch fills; that owner stays alive
  // until the key has been written.
  tor::ControlClient* control = nullptr;
  if (options.flag("tor-launch")) {
    listener.settings.emplace_back("launch", "true");
    tor::LaunchOptions launch;
    if (auto executable = options.param("tor-executable")) {
      listener.settings.emplace_back("tor.executable", *executable);
      launch.executable = *executable;
    }
    // The launched Tor keeps its state and control socket under `private/`, next to the node's
    // keys.
    launch.state_dir = fs::path(basedir) / "private" / "tor-statedir";
    launch.control_socket = fs::path(basedir) / "private" / "tor.control";
    out << "launching Tor (to allocate .onion address)..\n" << std::flush;
    launched = co_await tor::LaunchedTor::launch(io.get_executor(), clock, launch);
    out << "Tor launched\n";
    control = &launched->control();
  } else {
    out << "connecting to Tor (to allocate .onion address)..\n" << std::flush;
    std::vector<std::string> ports;
    // An explicit port replaces the default list, so only that one port is tried.
    if (auto port = options.param("tor-control-port")) {
      ports.push_back(*port);
    } else {
      ports.assign(std::begin(DEFAULT_TOR_CONTROL_PORTS), std::end(DEFAULT_TOR_CONTROL_PORTS));
    }
    std::string reached;
    connected = co_await reach_tor(ports, reached, out, io, clock);
    listener.settings.emplace_back("control.port", reached);
    out << "Tor connection established\n";
    control = connected.get();
  }

  // The local port the onion service forwards to; the node listens on it, on loopback only.
  const std::uint16_t local_port = config::allocate_tcp_port();
  out << "allocating .onion address (takes ~40s)..\n" << std::flush;
  // A temporary service: Tor makes the key, which the node uses to publish the service
  // whenever it runs.
  tor::OnionService service = co_await control->add_onion(std::nullopt, 3457, local_port);
  // The service is removed right after it was made; only its key is kept.
  co_await control->del_onion(service.service_id);
  out << ".onion address allocated\n";
  tor::write_onion_key(fs::path(basedir) / ONION_KEY_FILE, *service.key);
  // Only one of `launched` and `connected` is set, so exactly one of these two lines takes effect.
  if (launched) co_await launched->stop();
  if (connected) connected->close();

  listener.port = "tcp:" + std::to_string(local_port) + ":interface=127.0.0.1";
  listener.location = "tor:" + service.service_id + ".onion:" + EXTERNAL_PORT;
  listener.settings.emplace_back("onion", "true");
  listener.settings.emplace_back("onion.local_port", std::to_string(local_port));
  listener.settings.emplace_back("onion.external_port", EXTERNAL_PORT);
  listener.settings.emplace_back("onion.private_key_file", ONION_KEY_FILE);
  co_return listener;
}

asio::awaitable<PrivacyListener> create_i2p_listener(const OptionLevel& options,
                                                     const std::string& basedir, std::ostream& out,
                                                     asio::io_context& io) {
  if (!i2p_support_installed()) {
    throw VarnoError("Cannot create an I2P destination: this build of varno has no I2P support.");
  }
  runtime::RealClock clock(io.get_executor());
  out << "connecting to I2P (to allocate .i2p address)..\n" << std::flush;
  // Unlike Tor, I2P has a single candidate: the given SAM port or the default one.
  const std::string sam_port = options.param("i2p-sam-port").value_or(DEFAULT_SAM_PORT);
  std::unique_ptr<i2p::SamConnection> sam;
  std::string failure;
  try {
    sam = co_await i2p::SamConnection::open(io.get_executor(), clock, sam_port);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // `sam` is still empty only when opening threw, and `failure` then holds its message.
  if (!sam) {
    out << "Unable to reach I2P SAM API at '" << sam_port << "': " << failure << "\n";
    throw VarnoError("unable to reach any default I2P SAM port");
  }
  out << "I2P connection established\n";
  PrivacyListener listener;
  listener.settings.emplace_back("sam.port", sam_port);
  out << "allocating .i2p address...\n" << std::flush;
  i2p::GeneratedDestination destination = co_await sam->generate_destination();
  i2p::write_private_key(fs::path(basedir) / I2P_KEY_FILE, destination.private_key);
  out << ".i2p address allocated\n";
  // Unlike the onion listener, no local TCP port is allocated: the port entry is "listen:i2p".
  listener.port = "listen:i2p";
  // The location is the destination's b32 address followed by the same external port as the onion
  // service.
  listener.location = "i2p:" + i2p::b32_address(destination.public_destination) + ":" + EXTERNAL_PORT;
  listener.settings.emplace_back("dest", "true");
  listener.settings.emplace_back("dest.port", EXTERNAL_PORT);
  listener.settings.emplace_back("dest.private_key_file", I2P_KEY_FILE);
  co_return listener;
}

}  // namespace ferrowind::scripts

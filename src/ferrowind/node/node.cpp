/*
 * Builds a node's services: a loopback log listener, the Tor and I2P providers, and the main
 * listener with its identity, connection handlers, listening ports and advertised location. Node
 * adds them as children in that order. It also publishes the log port's furl, records incidents
 * through a log sink, writes my_nodeid, and at start connects to any configured log gatherers.
 */
#include "ferrowind/node/node.hpp"

#include "ferrowind/config/config_errors.hpp"
#include "ferrowind/config/connection_handlers.hpp"
#include "ferrowind/config/privacy_support.hpp"
#include "ferrowind/config/tub_options.hpp"
#include "ferrowind/config/tub_portlocation.hpp"
#include "ferrowind/util/version.hpp"
#include "remote/identity.hpp"
#include "runtime/log.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace ferrowind::node {

namespace {

constexpr const char* FACILITY = "varno.node";

void log(const std::string& message, runtime::Level level = runtime::Level::OPERATIONAL) {
  runtime::log_msg(message, level, FACILITY);
}

// Trims spaces, tabs and line breaks at both ends: "  disabled \n" becomes "disabled", and an
// all-blank text becomes "".
std::string strip_blanks(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

remote::TubOptions remote_options(const config::Config& config) {
  config::TubOptions options = config::create_tub_options(config);
  remote::TubOptions result;
  // Only the time-outs that are configured are set. The others keep the remote library's defaults.
  if (options.keepalive_timeout) result.keepalive = static_cast<double>(*options.keepalive_timeout);
  if (options.disconnect_timeout) {
    result.disconnect_timeout = static_cast<double>(*options.disconnect_timeout);
  }
  return result;
}

}  // namespace

std::unique_ptr<remote::Tub> create_ephemeral_tub(const config::Config& config,
                                                  boost::asio::any_io_executor executor,
                                                  runtime::Clock& clock) {
  return std::make_unique<remote::Tub>(std::move(executor), clock, remote::Identity::ephemeral(),
                                       remote_options(config));
}

std::map<std::string, remote::ConnectionHandler> create_connection_handlers(
    const config::Config& config, const TorProvider* tor, const I2pProvider* i2p) {
  // "tcp" is always available, with an empty connector. Tor and I2P are added only when their
  // provider offers a handler.
  std::map<std::string, remote::ConnectionHandler> by_name{{"tcp", {"tcp", {}}}};
  if (tor) {
    if (auto handler = tor->connection_handler()) by_name["tor"] = *handler;
  }
  if (i2p) {
    if (auto handler = i2p->connection_handler()) by_name["i2p"] = *handler;
  }
  std::set<std::string> available;
  for (const auto& [name, handler] : by_name) available.insert(name);
  std::map<std::string, remote::ConnectionHandler> handlers;
  for (const auto& [type, name] : config::create_default_connection_handlers(config, available)) {
    auto handler = by_name.find(name);
    // A hint type mapped to a handler name that is not in by_name gets no entry.
    if (handler != by_name.end()) handlers[type] = handler->second;
  }
  return handlers;
}

std::unique_ptr<remote::Tub> create_main_tub(const config::Config& config,
                                             boost::asio::any_io_executor executor,
                                             runtime::Clock& clock, const TorProvider* tor,
                                             const I2pProvider* i2p) {
  std::optional<config::TubPortLocation> portlocation = config::tub_portlocation(config);
  auto identity = remote::Identity::load_or_create(config.get_private_path(CERTFILE));
  auto tub = std::make_unique<remote::Tub>(std::move(executor), clock, std::move(identity),
                                           remote_options(config));
  // Handlers are set before any port is listened on, and they are set even when the tub does not
  // listen.
  tub->set_connection_handlers(create_connection_handlers(config, tor, i2p));
  if (!portlocation) {
    log("Tub is not listening");
    return tub;
  }
  for (const std::string& port : portlocation->ports) {
    if (port == "listen:tor") {
      if (!tor) throw config::ConfigValueError("tub.port uses 'listen:tor', but there is no Tor provider");
      tub->listen_on(tor->listener_description());
    } else if (port == "listen:i2p") {
      if (!i2p) throw config::ConfigValueError("tub.port uses 'listen:i2p', but there is no I2P provider");
      // listener() throws ConfigValueError when [i2p]dest is not set up.
      tub->listen_with(i2p->listener());
    } else {
      tub->listen_on(port);
    }
  }
  tub->set_location(portlocation->hints);
  return tub;
}

std::unique_ptr<remote::Tub> create_log_tub(const config::Config& config,
                                            boost::asio::any_io_executor executor,
                                            runtime::Clock& clock) {
  auto tub = create_ephemeral_tub(config, std::move(executor), clock);
  // Port 0 lets the system pick a free port, bound to loopback only.
  std::uint16_t port = tub->listen_on("tcp:0:interface=127.0.0.1");
  tub->set_location("localhost:" + std::to_string(port));
  log("log listener on port " + std::to_string(port));
  return tub;
}

std::vector<std::string> log_gatherer_furls(const config::Config& config) {
  std::vector<std::string> furls;
  if (auto furl = config.try_get_config("node", "log_gatherer.furl"); furl && !furl->empty()) {
    furls.push_back(*furl);
  }
  if (auto text = config.get_config_from_file("log_gatherer.furl")) {
    std::size_t start = 0;
    // "<=" lets the last line be read even without a trailing newline. A trailing newline yields a
    // final empty line, which is skipped. For example, "a\n\n#x\n b \n" gives "a" and "b".
    while (start <= text->size()) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      std::string line = text->substr(start, end - start);
      line.erase(0, line.find_first_not_of(" \t\r"));
      // On an all-blank line the first erase empties it, and npos + 1 wraps to 0, so this erase
      // does nothing.
      line.erase(line.find_last_not_of(" \t\r") + 1);
      if (!line.empty() && line[0] != '#') furls.push_back(line);
      start = end + 1;
    }
  }
  return furls;
}

void increase_rlimits() {
  rlimit current{};
  if (getrlimit(RLIMIT_NOFILE, &current) != 0 || current.rlim_cur >= 1024) return;
  rlimit wanted = current;
  // A hard limit of 4096 with a soft limit of 256 raises the soft limit to 4096. A hard limit that
  // is unlimited, or at least 1000000, first tries unlimited for both.
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max > 0 && current.rlim_max < 1000000) {
    wanted.rlim_cur = current.rlim_max;
  } else {
    wanted.rlim_cur = RLIM_INFINITY;
    wanted.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_NOFILE, &wanted) == 0) return;
    wanted = current;
    // If unlimited is refused, the fallback is 3200 or the hard limit, whichever is lower.
    wanted.rlim_cur = std::min<rlim_t>(3200, current.rlim_max);
  }
  if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    log("unable to set RLIMIT_NOFILE: current value " + std::to_string(current.rlim_cur),
        runtime::Level::UNUSUAL);
  }
}

Node::Node(config::Config config, std::string nodetype, boost::asio::any_io_executor executor,
           runtime::Clock& clock)
    : MultiService("node"), config_(std::move(config)), nodetype_(std::move(nodetype)) {
  // The log listener comes first, because set_up_logging registers the log port on it.
  log_tub_ = &add_service(create_log_tub(config_, executor, clock));
  log_port_ = std::make_shared<remote::LogPort>(
      executor, std::map<std::string, std::string>{{"varno", util::version_string()}},
      config_.get_config_path("logs", "incidents"));
  set_up_logging();

  config::PrivacySupport support = config::privacy_support();
  tor_ = &add_service(std::make_unique<TorProvider>(config_, executor, clock, support.tor));
  i2p_ = &add_service(std::make_unique<I2pProvider>(config_, executor, clock, support.i2p));
  // This copy is kept for connection_handlers(). create_main_tub builds its own copy from the same
  // configuration.
  handlers_ = create_connection_handlers(config_, tor_, i2p_);
  std::unique_ptr<remote::Tub> tub = create_main_tub(config_, executor, clock, tor_, i2p_);
  // create_main_tub refused a lone "disabled"; both mean no listener.
  std::optional<std::string> port = config_.try_get_config("node", "tub.port");
  // Only a tub.port that is exactly "disabled" after trimming clears the flag. A missing tub.port
  // counts as listening.
  listening_ = !(port && strip_blanks(*port) == "disabled");
  nodeid_ = tub->identity().node_id();
  short_nodeid_ = tub->tub_id().substr(0, 8);
  config_.write_config_file("my_nodeid", tub->tub_id() + "\n");
  // The main tub is added after the providers, so it starts after them and stops before them.
  tub_ = &add_service(std::move(tub));

  log("Node constructed. " + util::version_string());
  increase_rlimits();
}

Node::~Node() {
  // Unregisters the sink so logging no longer reaches a recorder owned by a destroyed node.
  if (incidents_) runtime::remove_log_sink(incidents_);
}

void Node::set_up_logging() {
  // A log-port reference left by an earlier run names a listener that no longer exists.
  std::error_code ignored;
  // Errors are ignored, so a missing file is not a failure.
  std::filesystem::remove(config_.get_private_path("logport.furl"), ignored);
  std::string furl = log_tub_->register_reference(log_port_);
  config_.write_private_config("logport.furl", furl + "\n");
  incidents_ = std::make_shared<runtime::IncidentRecorder>(
      config_.get_config_path("logs", "incidents"), util::version_string());
  runtime::add_log_sink(incidents_);
}

boost::asio::awaitable<void> Node::start() {
  // Starting a running service does nothing (the runner's tree may ask twice).
  if (running()) co_return;
  log("Node.startService pid " + std::to_string(getpid()));
  co_await MultiService::start();
  std::vector<std::string> gatherers = log_gatherer_furls(config_);
  // Gatherer clients are made only after every child has started, so the log tub is running when
  // they connect.
  if (!gatherers.empty()) {
    gatherers_ = std::make_unique<remote::LogGathererClients>(
        *log_tub_, nodeid_.value_or(log_tub_->identity().node_id()), log_port_, gatherers);
  }
  log(nodetype_ + " running");
}

boost::asio::awaitable<void> Node::stop() {
  // Gatherer connections are dropped before the children, including the log tub, stop.
  gatherers_.reset();
  co_await MultiService::stop();
}

}  // namespace ferrowind::node

/*
 * Builds the node's remote listeners from its configuration and constructs the Node service.
 * remote_options turns the configured time-outs into listener options. create_main_tub loads or
 * creates the persistent identity, listens on each comma-separated tub.port entry and advertises
 * tub.location. The Node constructor clears a stale log-port file, builds the main listener,
 * records its ids in my_nodeid, hands it to the service tree and then raises the open-file limit.
 */
#include "ferrowind/node.hpp"

#include "ferrowind/config_errors.hpp"
#include "ferrowind/tub_options.hpp"
#include "ferrowind/tub_portlocation.hpp"
#include "ferrowind/util/version.hpp"
#include "remote/identity.hpp"
#include "runtime/log.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

namespace ferrowind {

namespace {

constexpr const char* FACILITY = "varno.node";

void log(const std::string& message, runtime::Level level = runtime::Level::OPERATIONAL) {
  runtime::log_msg(message, level, FACILITY);
}

// Splits on every comma and keeps empty pieces: "a,,b" gives ["a", "", "b"], and "" gives [""].
// The last piece is taken with npos as its length, so it runs to the end of the text.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

remote::TubOptions remote_options(const Config& config) {
  TubOptions options = create_tub_options(config);
  remote::TubOptions result;
  // Only time-outs that are configured are copied; the others keep remote::TubOptions' defaults.
  if (options.keepalive_timeout) result.keepalive = static_cast<double>(*options.keepalive_timeout);
  if (options.disconnect_timeout) {
    result.disconnect_timeout = static_cast<double>(*options.disconnect_timeout);
  }
  return result;
}

}  // namespace

std::unique_ptr<remote::Tub> create_ephemeral_tub(const Config& config,
                                                  boost::asio::any_io_executor executor,
                                                  runtime::Clock& clock) {
  return std::make_unique<remote::Tub>(std::move(executor), clock, remote::Identity::ephemeral(),
                                       remote_options(config));
}

std::unique_ptr<remote::Tub> create_main_tub(const Config& config,
                                             boost::asio::any_io_executor executor,
                                             runtime::Clock& clock) {
  std::optional<TubPortLocation> portlocation = tub_portlocation(config);
  auto identity = remote::Identity::load_or_create(config.get_private_path(CERTFILE));
  auto tub = std::make_unique<remote::Tub>(std::move(executor), clock, std::move(identity),
                                           remote_options(config));
  if (!portlocation) {
    log("Tub is not listening");
    return tub;
  }
  for (const std::string& port : split_commas(portlocation->port)) {
    // Checked per entry before that entry is bound, so entries listed earlier may already be
    // listening when this throws.
    if (port == "listen:tor" || port == "listen:i2p") {
      throw ConfigValueError("tub.port uses '" + port +
                             "', but this build of varno has no Tor or I2P support");
    }
    tub->listen_on(port);
  }
  tub->set_location(portlocation->location);
  return tub;
}

void increase_rlimits() {
  rlimit current{};
  // Nothing changes when the limit cannot be read or the soft limit is already 1024 or more.
  if (getrlimit(RLIMIT_NOFILE, &current) != 0 || current.rlim_cur >= 1024) return;
  rlimit wanted = current;
  // Example: soft 256 and hard 4096 set the soft limit to 4096.
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max > 0 && current.rlim_max < 1000000) {
    wanted.rlim_cur = current.rlim_max;
  } else {
    wanted.rlim_cur = RLIM_INFINITY;
    wanted.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_NOFILE, &wanted) == 0) return;
    wanted = current;
    // After unlimited is refused, the soft limit falls to 3200 or the hard limit, whichever is
    // lower; an infinite hard limit gives 3200.
    wanted.rlim_cur = std::min<rlim_t>(3200, current.rlim_max);
  }
  if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    log("unable to set RLIMIT_NOFILE: current value " + std::to_string(current.rlim_cur),
        runtime::Level::UNUSUAL);
  }
}

Node::Node(Config config, std::string nodetype, boost::asio::any_io_executor executor,
           runtime::Clock& clock)
    : MultiService("node"), config_(std::move(config)), nodetype_(std::move(nodetype)) {
  // A log-port reference left by an earlier run names a listener that no longer exists.
  std::error_code ignored;
  // The error_code overload makes a missing file a no-op instead of an exception.
  std::filesystem::remove(config_.get_private_path("logport.furl"), ignored);

  std::unique_ptr<remote::Tub> tub = create_main_tub(config_, executor, clock);
  nodeid_ = tub->identity().node_id();
  short_nodeid_ = tub->tub_id().substr(0, 8);
  config_.write_config_file("my_nodeid", tub->tub_id() + "\n");
  // The ids are read before this line because the unique_ptr is moved into add_service here; tub_
  // is a non-owning pointer into the service tree.
  tub_ = &add_service(std::move(tub));

  log("Node constructed. " + util::version_string());
  increase_rlimits();
}

Node::~Node() = default;

boost::asio::awaitable<void> Node::start() {
  log("Node.startService pid " + std::to_string(getpid()));
  co_await MultiService::start();
  log(nodetype_ + " running");
}

}  // namespace ferrowind

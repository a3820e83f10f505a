/*
 * Builds the node's Tor access from the [tor] settings and turns it into two things: a connection
 * handler for outgoing hints, and an onion service for the node's listener. The constructor
 * chooses one or two TorAccess objects. Each one launches Tor or opens a control connection on
 * first need, through SharedSetup makers that hold it only weakly, and a CommandLock lets only one
 * control command run at a time. An outgoing connection goes from hint to proxied_destination,
 * then socks_endpoint, then a SOCKS5 connect, and ends as a bare TCP socket. on_start publishes
 * the onion service; on_stop withdraws it and then shuts down every access.
 */
#include "ferrowind/node/tor_provider.hpp"

#include "ferrowind/config/config_errors.hpp"
#include "ferrowind/config/config_values.hpp"
#include "ferrowind/node/shared_setup.hpp"
#include "ferrowind/node/stream_socket.hpp"
#include "remote/furl.hpp"
#include "runtime/clock.hpp"
#include "runtime/event.hpp"
#include "runtime/log.hpp"
#include "tor/socks5.hpp"

namespace ferrowind::node {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* FACILITY = "varno.node.tor";

void log(const std::string& message, runtime::Level level = runtime::Level::OPERATIONAL) {
  runtime::log_msg(message, level, FACILITY);
}

// A parse failure is turned into port 0, so a non-number like "abc" and an out-of-range value like
// "0" or "70000" give the same ConfigValueError naming the key.
std::uint16_t port_setting(const std::string& key, const std::string& value) {
  std::int64_t port = 0;
  try {
    port = config::parse_integer(value);
  } catch (const std::exception&) {
    port = 0;
  }
  if (port < 1 || port > 65535) {
    throw config::ConfigValueError("[tor] " + key + "= must be a port number, not '" + value + "'");
  }
  return static_cast<std::uint16_t>(port);
}

// One command at a time on a control connection.
class CommandLock {
 public:
  explicit CommandLock(asio::any_io_executor executor) : free_(std::move(executor)) {}
  asio::awaitable<void> acquire() {
    while (held_) co_await free_.wait();
    held_ = true;
  }
  // Nothing records who holds the lock, so every acquire must be paired with exactly one release,
  // even when the command fails.
  void release() {
    held_ = false;
    free_.notify_all();
  }

 private:
  runtime::Event free_;
  bool held_ = false;
};

}  // namespace

// Only one "tor:" prefix is removed, then "tcp:" is added if missing: "tor:abc.onion:80" becomes
// "tcp:abc.onion:80" before parsing, while "tcp:h:1" is parsed as given.
std::optional<std::pair<std::string, std::uint16_t>> proxied_destination(const std::string& hint) {
  std::string_view text = hint;
  if (text.starts_with("tor:")) text.remove_prefix(4);
  std::string as_tcp = text.starts_with("tcp:") ? std::string(text) : "tcp:" + std::string(text);
  auto parsed = remote::parse_tcp_hint(as_tcp);
  if (!parsed) return std::nullopt;
  return std::make_pair(parsed->host, parsed->port);
}

// What the connection handler and the onion service share: the way to Tor, made on first
// need. It outlives the provider while a connection through it is being made.
class TorAccess : public std::enable_shared_from_this<TorAccess> {
 public:
  TorAccess(asio::any_io_executor executor, runtime::Clock& clock, config::TorClientPlan plan,
            tor::LaunchOptions launch, TorProviderOptions options)
      : executor_(executor),
        clock_(clock),
        plan_(std::move(plan)),
        launch_options_(std::move(launch)),
        options_(std::move(options)),
        lock_(executor),
        launched_(executor, {}),
        control_(executor, {}) {}

  // Separate from the constructor: the makers hold the access weakly.
  void init() {
    // Capturing a shared_ptr instead would let the access own itself through its setups, so it
    // would never be freed.
    std::weak_ptr<TorAccess> weak = weak_from_this();
    launched_ = SharedSetup<tor::LaunchedTor>(executor_, [weak] { return launch(weak); });
    control_ = SharedSetup<tor::ControlClient>(executor_, [weak] { return open_control(weak); });
  }

  runtime::Clock& clock() { return clock_; }
  asio::any_io_executor executor() { return executor_; }

  asio::awaitable<std::string> socks_endpoint(double timeout) {
    // Keeps the access alive across the suspensions below, even if every caller lets go of it
    // meanwhile.
    auto self = shared_from_this();
    switch (plan_.kind) {
      case config::TorClientPlan::Kind::launch: {
        auto tor = co_await launched_.get(timeout, "the Tor process");
        co_return tor->socks_endpoint();
      }
      case config::TorClientPlan::Kind::socks_port:
        co_return plan_.endpoint;
      case config::TorClientPlan::Kind::control_port: {
        // Only a successful query is cached; after a failure the next call asks the control port
        // again.
        if (socks_) co_return *socks_;
        tor::ControlClient* control = co_await control_client(timeout);
        co_await lock_.acquire();
        std::string socks;
        // The failure is held rather than thrown at once so that release() runs on both paths; a
        // lock left held would block every later control command.
        std::exception_ptr failure;
        try {
          socks = co_await control->socks_endpoint();
        } catch (...) {
          failure = std::current_exception();
        }
        lock_.release();
        if (failure) std::rethrow_exception(failure);
        socks_ = socks;
        co_return socks;
      }
      case config::TorClientPlan::Kind::default_socks:
        co_return DEFAULT_TOR_SOCKS;
      // A plan with no Tor falls through to the throw below.
      case config::TorClientPlan::Kind::none:
        break;
    }
    throw std::runtime_error("Tor is not enabled");
  }

  // The control connection: the launched Tor's, or one to [tor]control.port.
  // Valid until shutdown().
  asio::awaitable<tor::ControlClient*> control_client(double timeout) {
    auto self = shared_from_this();
    if (plan_.kind == config::TorClientPlan::Kind::launch) {
      auto tor = co_await launched_.get(timeout, "the Tor process");
      co_return &tor->control();
    }
    auto control = co_await control_.get(timeout, "the Tor control connection");
    co_return control.get();
  }

  CommandLock& lock() { return lock_; }

  asio::awaitable<void> shutdown() {
    auto self = shared_from_this();
    // reset() gives back only what was actually made, so nothing is launched or connected just to
    // be shut down. The control connection is closed before a launched Tor is stopped.
    if (auto control = control_.reset()) control->close();
    if (auto tor = launched_.reset()) co_await tor->stop();
  }

 private:
  // Static, so the maker captures no `this`. A maker that runs after the access is gone refuses to
  // start a Tor process that nobody owns.
  static asio::awaitable<std::shared_ptr<tor::LaunchedTor>> launch(std::weak_ptr<TorAccess> weak) {
    auto self = weak.lock();
    if (!self) throw std::runtime_error("the node is stopping");
    log("launching Tor");
    std::shared_ptr<tor::LaunchedTor> tor =
        co_await tor::LaunchedTor::launch(self->executor_, self->clock_, self->launch_options_);
    log("Tor launched (pid " + std::to_string(tor->pid()) + ")");
    co_return tor;
  }

  static asio::awaitable<std::shared_ptr<tor::ControlClient>> open_control(
      std::weak_ptr<TorAccess> weak) {
    auto self = weak.lock();
    if (!self) throw std::runtime_error("the node is stopping");
    std::shared_ptr<tor::ControlClient> control;
    try {
      control = co_await tor::ControlClient::connect(self->executor_, self->clock_,
                                                     self->plan_.endpoint, self->options_.control);
    } catch (const std::exception& e) {
      // Only a connect failure is reworded with the endpoint; an authentication failure passes
      // through unchanged.
      throw std::runtime_error("cannot reach Tor's control port at '" + self->plan_.endpoint +
                               "': " + e.what());
    }
    co_await control->authenticate();
    log("connected to Tor's control port");
    co_return control;
  }

  asio::any_io_executor executor_;
  runtime::Clock& clock_;
  config::TorClientPlan plan_;
  tor::LaunchOptions launch_options_;
  TorProviderOptions options_;
  CommandLock lock_;
  SharedSetup<tor::LaunchedTor> launched_;
  SharedSetup<tor::ControlClient> control_;
  std::optional<std::string> socks_;
};

namespace {

asio::awaitable<tcp::socket> connect_via_tor(std::shared_ptr<TorAccess> access, std::string hint,
                                             double timeout) {
  auto destination = proxied_destination(hint);
  if (!destination) throw std::runtime_error("malformed hint");
  runtime::Clock& clock = access->clock();
  // One deadline covers both steps. For example, with timeout 30, if getting the SOCKS endpoint
  // takes 12 s, the SOCKS5 connect gets the remaining 18 s; if it takes all 30, the call fails
  // before connecting.
  const double deadline = clock.monotonic() + timeout;
  std::string socks = co_await access->socks_endpoint(timeout);
  double left = deadline - clock.monotonic();
  if (left <= 0) throw std::runtime_error("Tor was not ready in time");
  auto stream = co_await tor::socks5_connect(access->executor(), clock, socks, destination->first,
                                             destination->second, left);
  // The bare socket is handed on, so the remote-object protocol can run TLS on it.
  co_return take_tcp_socket(std::move(stream), access->executor());
}

remote::HintConnector tor_connector(std::shared_ptr<TorAccess> access) {
  return [access](std::string hint, double timeout) {
    return connect_via_tor(access, std::move(hint), timeout);
  };
}

}  // namespace

TorProvider::TorProvider(const config::Config& config, asio::any_io_executor executor,
                         runtime::Clock& clock, bool tor_supported, TorProviderOptions options)
    : Service("tor_provider"),
      plan_(config::tor_client_plan(config, tor_supported)),
      advertised_location_(config.get_config("node", "tub.location", "")),
      launch_timeout_(options.launch_timeout) {
  onion_ = config::check_onion_config(config, tor_supported);
  if (onion_) {
    // The results are discarded: these calls only make a bad port fail at construction rather than
    // at start.
    port_setting("onion.local_port", onion_->local_port);
    port_setting("onion.external_port", onion_->external_port);
    listener_ = config::tor_listener_description(config);
    onion_key_file_ = config.get_config_path(onion_->private_key_file);
  }
  tor::LaunchOptions launch;
  if (plan_.tor_executable) launch.executable = *plan_.tor_executable;
  launch.state_dir = config.get_private_path("tor-statedir");
  launch.control_socket = config.get_private_path("tor.control");
  launch.start_timeout = options.launch_timeout;
  launch.control = options.control;
  // [tor]onion with launch=true needs a Tor process even when outgoing connections do not
  // use Tor: the plan says how to reach it.
  config::TorClientPlan access_plan = plan_;
  // With launch=true the onion service gets a launched Tor. Otherwise it uses [tor]control.port,
  // unless the client plan is already a control-port plan; that plan is reused unchanged so the
  // two compare equal and share one access.
  if (onion_ && config.get_config_bool("tor", "launch", false)) {
    access_plan.kind = config::TorClientPlan::Kind::launch;
  } else if (onion_) {
    access_plan = {config::TorClientPlan::Kind::control_port,
                   config.get_config("tor", "control.port"), std::nullopt};
    if (plan_.kind == config::TorClientPlan::Kind::control_port) access_plan = plan_;
  }
  // access_ exists whenever outgoing connections use Tor or an onion service is configured.
  if (plan_.kind != config::TorClientPlan::Kind::none || onion_) {
    access_ = std::make_shared<TorAccess>(executor, clock, access_plan, std::move(launch), options);
    access_->init();
  }
  // Outgoing connections follow the client plan; when it differs from the onion's way to
  // Tor, they get a way of their own.
  if (plan_.kind != config::TorClientPlan::Kind::none && !(access_plan == plan_)) {
    client_access_ = std::make_shared<TorAccess>(executor, clock, plan_, tor::LaunchOptions{},
                                                 options);
    client_access_->init();
  }
}

TorProvider::~TorProvider() = default;

std::optional<remote::ConnectionHandler> TorProvider::connection_handler() const {
  if (plan_.kind == config::TorClientPlan::Kind::none) return std::nullopt;
  // When client_access_ is absent, access_ follows the client plan itself, because the two plans
  // compared equal.
  return remote::ConnectionHandler{"tor", tor_connector(client_access_ ? client_access_ : access_)};
}

std::string TorProvider::listener_description() const {
  if (!onion_) {
    throw config::ConfigValueError("tub.port uses 'listen:tor', but [tor]onion is not true");
  }
  return listener_;
}

asio::awaitable<void> TorProvider::on_start() {
  if (!onion_) co_return;
  tor::OnionKey key;
  try {
    // The key is read before anything talks to Tor, so an unusable key file fails the start
    // without launching Tor.
    key = tor::read_onion_key(onion_key_file_);
  } catch (const std::exception& e) {
    throw config::ConfigValueError("[tor] onion.private_key_file cannot be used: " +
                                   std::string(e.what()));
  }
  std::uint16_t local = port_setting("onion.local_port", onion_->local_port);
  std::uint16_t external = port_setting("onion.external_port", onion_->external_port);
  auto access = access_;
  // The launch timeout applies here because the first control_client call may have to start Tor.
  tor::ControlClient* control = co_await access->control_client(launch_timeout_);
  co_await access->lock().acquire();
  tor::OnionService service;
  std::exception_ptr failure;
  try {
    service = co_await control->add_onion(key, external, local);
  } catch (...) {
    failure = std::current_exception();
  }
  access->lock().release();
  if (failure) std::rethrow_exception(failure);
  // The address is set only after ADD_ONION succeeded, so on_stop withdraws only a service that
  // was really published.
  onion_address_ = service.service_id + ".onion";
  log("onion service published: " + *onion_address_ + ":" + std::to_string(external));
  // A plain substring check on tub.location: a missing address is only warned about and does not
  // stop the start.
  if (advertised_location_.find(*onion_address_) == std::string::npos) {
    log("tub.location does not advertise " + *onion_address_ +
            ": peers will not find the node there",
        runtime::Level::UNUSUAL);
  }
}

asio::awaitable<void> TorProvider::on_stop() {
  auto access = access_;
  if (onion_address_ && access) {
    // Removes the 6-character ".onion" suffix to get the service id: "abc.onion" gives "abc".
    std::string service_id = onion_address_->substr(0, onion_address_->size() - 6);
    // Cleared before the attempt, so a failed withdrawal is not tried again and onion_address()
    // stops reporting the service.
    onion_address_.reset();
    try {
      // A fixed 10-second limit, not the launch timeout, for reaching the control connection while
      // stopping.
      tor::ControlClient* control = co_await access->control_client(10);
      co_await access->lock().acquire();
      std::exception_ptr failure;
      try {
        co_await control->del_onion(service_id);
      } catch (...) {
        failure = std::current_exception();
      }
      access->lock().release();
      if (failure) std::rethrow_exception(failure);
      log("onion service withdrawn");
    } catch (const std::exception& e) {
      log(std::string("could not withdraw the onion service: ") + e.what(), runtime::Level::UNUSUAL);
    }
  }
  if (access) co_await access->shutdown();
  if (client_access_) co_await client_access_->shutdown();
}

}  // namespace ferrowind::node

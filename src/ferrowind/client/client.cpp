/*
 * Builds the client node and wires its parts together. The constructor reads the configuration and
 * creates the introducer clients, the storage broker, statistics, secrets, the uploader, the node
 * maker and the web server. finish_construction must then run exactly once, as create_client does:
 * it builds plugin storage servers and the anonymous storage server, announces storage, and only
 * then hands the introducer clients and the broker to the service tree. Raw pointers such as
 * storage_broker_, uploader_ and stats_provider_ point at objects owned by the service tree or by
 * members. stop() stops the web service and the uploader before the rest of the tree.
 */
#include "ferrowind/client/client.hpp"

#include "ferrowind/web/grid_client.hpp"
#include "ferrowind/web/webish_server.hpp"

#include "ferrowind/client/exit_trigger.hpp"
#include "ferrowind/config/config_values.hpp"
#include "ferrowind/config/valid_configuration.hpp"
#include "ferrowind/storage/remote_storage_server.hpp"
#include "ferrowind/storage/storage_server.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/durable_file.hpp"
#include "ferrowind/util/version.hpp"
#include "runtime/log.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

namespace ferrowind::client {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Facility tag for every line this file writes through log().
constexpr const char* FACILITY = "varno.client";
// Largest private/servers.yaml read.
constexpr std::uint64_t MAX_SERVERS_YAML_SIZE = 16 * 1024 * 1024;

// Logs at OPERATIONAL level unless the caller asks for another.
void log(const std::string& message, runtime::Level level = runtime::Level::OPERATIONAL) {
  runtime::log_msg(message, level, FACILITY);
}

// Storage is on unless [storage]enabled says otherwise: a missing key counts as true.
bool storage_enabled(const config::Config& config) { return config.get_config_bool("storage", "enabled", true); }

// Anonymous storage needs storage itself enabled as well; both default to true, so a config
// without a [storage] section serves anonymous storage.
bool anonymous_storage_enabled(const config::Config& config) {
  return storage_enabled(config) && config.get_config_bool("storage", "anonymous", true);
}

// Reads a [client] integer, parsing the default text with the same parser. A parse failure is
// rethrown with the section and key in front, e.g. "[client]shares.needed: ..."; errors of any
// other type pass through unchanged.
std::int64_t integer_setting(const config::Config& config, const char* key, const char* default_value) {
  try {
    return config::parse_integer(config.get_config("client", key, default_value));
  } catch (const config::ConfigValueError& e) {
    throw config::ConfigValueError(std::string("[client]") + key + ": " + e.what());
  }
}

// Asks the process to stop as a SIGTERM does: the runner's signal handling then stops the
// service tree in order and ends the event loop. (Stopping the loop from here would leave
// the tree running, and nobody to stop it.)
void request_process_stop() { ::kill(::getpid(), SIGTERM); }

}  // namespace

// The storage server's counters, into the node's statistics.
class StorageStatsSink final : public storage::StatsSink {
 public:
  explicit StorageStatsSink(StatsProvider& stats) : stats_(stats) {}
  void count(const std::string& name, std::int64_t amount) override { stats_.count(name, amount); }

 private:
  // Held by reference: the provider must outlive this sink, which the destructor's rule about
  // stopping before destruction relies on.
  StatsProvider& stats_;
};

Client::Client(config::Config config, asio::any_io_executor executor, runtime::Clock& clock, StoragePlugins plugins)
    : node::Node(std::move(config), NODETYPE, executor, clock),
      executor_(executor),
      clock_(clock),
      plugins_(std::move(plugins)),
      started_timestamp_(clock.now()),
      started_monotonic_(clock.monotonic()),
      encoding_parameters_(DEFAULT_ENCODING_PARAMETERS),
      shut_down_(request_process_stop) {
  const config::Config& cfg = this->config();
  // The introducers and the broker they feed (they become children last).
  pending_introducer_clients_ = grid::create_introducer_clients(
      cfg, *tub(), util::version_string(), announcement_sequencer(cfg.get_config_path("announcement-seqnum")));
  // The broker stays owned by pending_broker_ until finish_construction moves it into the service
  // tree; storage_broker_ points at the object itself, so it stays valid after that move.
  pending_broker_ = std::make_unique<grid::StorageFarmBroker>(executor_, clock_,
                                                              grid::StorageClientConfig::from_node_config(cfg),
                                                              grid::node_listener_settings(*this, executor_, clock_));
  storage_broker_ = pending_broker_.get();
  // Each introducer's address is kept for later publishing and status queries, and the broker is
  // subscribed to it before any introducer is running.
  for (const auto& introducer : pending_introducer_clients_) {
    introducer_clients_.push_back(introducer.get());
    storage_broker_->use_introducer(*introducer);
  }

  // add_service answers a reference to the added child, whose address is kept. Registering as a
  // producer makes the provider poll get_stats; the destructor undoes it.
  stats_provider_ = &add_service(std::make_unique<StatsProvider>(clock_));
  stats_provider_->register_producer(*this);
  // Made after the provider because the sink binds to it by reference.
  storage_stats_ = std::make_unique<StorageStatsSink>(*stats_provider_);

  // Secrets and the node key are loaded or, at first start, created; they must exist before
  // init_client_parts, which dereferences secret_holder_.
  secret_holder_.emplace(load_or_create_secrets(cfg));
  node_key_.emplace(load_or_create_node_key(cfg));

  key_generator_ = std::make_unique<KeyGenerator>(worker_);
  // Only the presence of this setting matters: it is logged and its value is never read.
  if (cfg.try_get_config("client", "key_generator.furl")) {
    log("[client]key_generator.furl= is now ignored, see #2783", runtime::Level::UNUSUAL);
  }

  // The order is needed: init_client_parts uses the broker, stats provider and secrets set above,
  // and init_web_settings uses the node maker, uploader and auth token that init_client_parts
  // sets. refuse_services_not_built throws ConfigError, which fails construction.
  init_client_parts();
  init_static_servers();
  refuse_services_not_built();
  init_exit_trigger();
  init_web_settings();
}

Client::~Client() {
  // The storage server's counters go to a sink that is a member, and members go before the
  // children: a client must be stopped (which ends every upload) before it is destroyed.
  FERROWIND_ASSERT_MSG(!running(), "a client node is destroyed while it runs");
  // Undoes the registration made in the constructor, so the provider no longer calls get_stats on
  // this object.
  if (stats_provider_) stats_provider_->unregister_producer(*this);
}

// Tries every stop even when one fails; the first failure is kept and rethrown only after
// Node::stop has run, so a failing web stop still lets the rest of the tree stop. Later failures
// are dropped.
asio::awaitable<void> Client::stop() {
  std::exception_ptr failure;
  if (running()) {
    // The web service stops first, so it no longer hands requests to the uploader while that
    // stops. Either may be null (no web service when web.port is empty) and is then skipped.
    for (runtime::Service* first : {get_web_service(), static_cast<runtime::Service*>(uploader_)}) {
      if (!first) continue;
      try {
        co_await first->stop();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
  }
  co_await node::Node::stop();
  if (failure) std::rethrow_exception(failure);
}

void Client::init_client_parts() {
  const config::Config& cfg = config();
  // An empty helper.furl (the default) gives no helper.
  const std::optional<std::string> helper_furl = upload::helper_furl_setting(cfg.get_config("client", "helper.furl", ""));
  // Defaults k=3, n=10, happy=7 overwrite the defaults copied in the constructor. The node maker
  // keeps a pointer to this member, so these values must be set before it is built.
  encoding_parameters_["k"] = integer_setting(cfg, "shares.needed", "3");
  encoding_parameters_["n"] = integer_setting(cfg, "shares.total", "10");
  encoding_parameters_["happy"] = integer_setting(cfg, "shares.happy", "7");
  auth_token_ = create_api_auth_token(cfg);
  history_ = std::make_unique<History>(stats_provider_);
  terminator_ = &add_service(std::make_unique<Terminator>());
  // The uploader gets the tub only when a helper furl is configured, and null otherwise.
  uploader_ = &add_service(std::make_unique<upload::Uploader>(
      executor_, clock_, *storage_broker_, *secret_holder_, worker_, encoding_parameters_, history_.get(),
      upload::SelectionOptions{}, helper_furl, helper_furl ? tub() : nullptr));
  blacklist_ = std::make_unique<nodemaker::Blacklist>(cfg.get_config_path(nodemaker::BLACKLIST_FILE_NAME));
  nodemaker::NodeMaker::Parts parts;
  parts.executor = executor_;
  parts.storage_broker = storage_broker_;
  parts.secret_holder = &*secret_holder_;
  parts.worker = &worker_;
  parts.download_terminator = terminator_;
  parts.download_history = history_.get();
  // The lambda captures the provider's address instead of this.
  StatsProvider* stats = stats_provider_;
  parts.count = [stats](const std::string& name, std::int64_t amount) { stats->count(name, amount); };
  parts.uploader = uploader_;
  parts.history = history_.get();
  parts.terminator = terminator_;
  parts.key_generator = key_generator_.get();
  parts.encoding_parameters = &encoding_parameters_;
  // The mutable file format defaults to SDMF.
  parts.mutable_file_default = nodemaker::mutable_format_setting(cfg.get_config("client", "mutable.format", "SDMF"));
  parts.blacklist = blacklist_.get();
  // Built last, once every part above is set.
  nodemaker_ = std::make_unique<nodemaker::NodeMaker>(parts);
}

void Client::init_static_servers() {
  // A missing file means no static servers; one that cannot be read or parsed is ignored,
  // with a line saying why (parse_static_servers logs what it refuses).
  const fs::path path = config().get_private_path("servers.yaml");
  std::optional<std::string> text;
  try {
    // A missing file gives nullopt; files above 16 MiB and read errors end up in the catch below.
    text = util::read_file_if_exists(path, MAX_SERVERS_YAML_SIZE);
  } catch (const std::exception& e) {
    log(std::string("private/servers.yaml cannot be read, ignored: ") + e.what(), runtime::Level::WEIRD);
    return;
  }
  if (!text) return;
  // A refused file gives nullopt, and the broker then keeps no static servers.
  const auto servers = grid::parse_static_servers(*text);
  if (!servers) return;
  storage_broker_->set_static_servers(*servers);
  log("found " + std::to_string(servers->size()) + " static servers in private/servers.yaml");
}

void Client::refuse_services_not_built() {
  // Running without a service the operator enabled would look like success: refuse.
  if (config().get_config_bool("helper", "enabled", false)) {
    throw config::ConfigError(
        "[helper]enabled = true, but this build of varno has no upload helper; the node does not "
        "start without it");
  }
  if (config().get_config_bool("sftpd", "enabled", false)) {
    throw config::ConfigError(
        "[sftpd]enabled = true, but this build of varno has no SFTP server; the node does not start "
        "without it");
  }
}

// The trigger exists only if the file is present at start; the error_code overload of exists does
// not throw, and an error counts as absent.
void Client::init_exit_trigger() {
  const fs::path file = config().get_config_path("exit_trigger");
  std::error_code error;
  if (!fs::exists(file, error)) return;
  add_service(std::make_unique<ExitTrigger>(file, clock_, [this] {
    // shut_down_ is request_process_stop, so the trigger ends the process through its own SIGTERM
    // handling.
    if (shut_down_) shut_down_();
  }));
}

void Client::init_web_settings() {
  const config::Config& cfg = config();
  const std::optional<std::string> port = cfg.try_get_config("node", "web.port");
  // A missing or empty web.port means no web service at all; get_web_service then stays null.
  if (!port || port->empty()) return;
  WebSettings settings;
  settings.port = *port;
  // The tempdir is resolved inside the node directory and created durably before the server
  // starts.
  settings.tempdir = cfg.get_config_path(cfg.get_config("node", "tempdir", "tmp"));
  util::create_directories_durably(settings.tempdir);
  settings.node_url = cfg.get_config_path("node.url");
  settings.static_dir = cfg.get_config_path(cfg.get_config("node", "web.static", "public_html"));
  web_settings_ = std::move(settings);
  web::GridWebClientParts parts;
  parts.nodemaker = nodemaker_.get();
  parts.broker = storage_broker_;
  parts.uploader = uploader_;
  // Captures this: the web client calls back into the Client, which must outlive it.
  parts.introducer_statuses = [this] { return introducer_connection_statuses(); };
  parts.nickname = nickname();
  parts.nodeid = get_long_nodeid();
  parts.tubid = get_long_tubid();
  parts.auth_token = auth_token_;
  parts.storage_running = storage_enabled(cfg);
  // Shares are accepted only when storage is enabled and not read-only.
  parts.accepting_shares = storage_enabled(cfg) && !cfg.get_config_bool("storage", "readonly", false);
  web::WebishOptions options;
  options.port = web_settings_->port;
  options.node_url_file = web_settings_->node_url;
  options.tempdir = web_settings_->tempdir;
  std::optional<fs::path> static_dir;
  std::error_code error;
  // The static directory is passed only if it is an existing directory; an error counts as absent.
  if (fs::is_directory(web_settings_->static_dir, error)) static_dir = web_settings_->static_dir;
  add_web_service(std::make_unique<web::WebishServer>(executor_, std::make_unique<web::GridWebClient>(std::move(parts)),
                                                      clock_, std::move(options), std::move(static_dir)));
}

void Client::add_web_service(std::unique_ptr<runtime::Service> web) {
  // Only one service named "webish" may be added.
  FERROWIND_ASSERT(web != nullptr && web->name() == "webish");
  FERROWIND_ASSERT(get_web_service() == nullptr);
  add_service(std::move(web));
}

void Client::finish_construction() {
  // A second call is a programming fault.
  FERROWIND_ASSERT(!finished_);
  finished_ = true;
  std::vector<AnnounceableStorageServer> announceable;
  for (const auto& plugin : enabled_storage_plugins(config(), plugins_)) {
    const config::Config::Items items = config().items("storageserver.plugins." + plugin->name(), {});
    const std::map<std::string, std::string> options(items.begin(), items.end());
    // Lets a plugin reuse the anonymous storage server; get_anonymous_storage_server creates it at
    // most once.
    const std::function<storage::StorageServer&()> anonymous = [this]() -> storage::StorageServer& {
      return get_anonymous_storage_server();
    };
    AnnounceableStorageServer server = plugin->get_storage_server(options, anonymous);
    // The name is written into the announcement so init_storage can read it back to name the
    // plugin's furl file.
    server.announcement["name"] = plugin->name();
    announceable.push_back(std::move(server));
  }
  init_storage(std::move(announceable));
  // The Tor and I2P providers are children of the node base already (they start before
  // the main listener needs them).
  for (auto& introducer : pending_introducer_clients_) add_service(std::move(introducer));
  // The moved-from entries are cleared.
  pending_introducer_clients_.clear();
  add_service(std::move(pending_broker_));
}

storage::StorageServer& Client::get_anonymous_storage_server() {
  // Cached: the first call builds the server and later calls answer the same one.
  if (storage_server_) return *storage_server_;
  const config::Config& cfg = config();
  storage::StorageServerOptions options;
  if (const std::optional<std::string> reserved = cfg.try_get_config("storage", "reserved_space")) {
    try {
      // A size that parses to nothing reserves 0 bytes; an unparseable one is logged and rethrown,
      // failing start-up.
      options.reserved_space = config::parse_abbreviated_size(*reserved).value_or(0);
    } catch (const config::ConfigValueError&) {
      log("[storage]reserved_space= contains unparseable value " + *reserved, runtime::Level::WEIRD);
      throw;
    }
  }
  options.discard_storage = cfg.get_config_bool("storage", "debug_discard", false);
  options.readonly_storage = cfg.get_config_bool("storage", "readonly", false);
  options.application_version = util::version_string();
  options.stats_sink = storage_stats_.get();
  storage::ExpirationSettings& expiration = options.expiration;
  expiration.enabled = cfg.get_config_bool("storage", "expire.enabled", false);
  // With expiration enabled, expire.mode is read without a default; disabled, it falls back to
  // "age".
  expiration.mode = expiration.enabled ? cfg.get_config("storage", "expire.mode")
                                       : cfg.get_config("storage", "expire.mode", "age");
  if (const auto duration = cfg.try_get_config("storage", "expire.override_lease_duration")) {
    expiration.override_lease_duration = static_cast<double>(config::parse_duration(*duration));
  }
  // Only cutoff-date mode reads expire.cutoff_date.
  if (expiration.mode == "cutoff-date") {
    expiration.cutoff_date = static_cast<double>(config::parse_date(cfg.get_config("storage", "expire.cutoff_date")));
  }
  // Both share types expire by default; turning both off leaves the set empty.
  expiration.sharetypes.clear();
  if (cfg.get_config_bool("storage", "expire.immutable", true)) expiration.sharetypes.insert("immutable");
  if (cfg.get_config_bool("storage", "expire.mutable", true)) expiration.sharetypes.insert("mutable");
  const fs::path storedir = cfg.get_config_path(cfg.get_config("storage", "storage_dir", "storage"));
  // The server becomes a child service and its address is cached for later calls.
  storage_server_ = &add_service(std::make_unique<storage::StorageServer>(storedir, *nodeid(), clock_, options));
  return *storage_server_;
}

void Client::init_storage(std::vector<AnnounceableStorageServer> announceable_servers) {
  const config::Config& cfg = config();
  // With storage disabled there is no server, no storage furl and no announcement.
  if (!storage_enabled(cfg)) return;
  if (!listening()) {
    throw config::ConfigError("config error: storage is enabled, but tub is not listening ('tub.port=' is empty)");
  }
  storage::StorageServer& server = get_anonymous_storage_server();
  grid::Announcement announcement = grid::Announcement::object();
  // The seed depends on whether the server already holds shares.
  announcement["permutation-seed-base32"] =
      init_permutation_seed(cfg, server.have_shares(), *nodeid(), public_key_string());
  if (anonymous_storage_enabled(cfg)) {
    // The anonymous furl is registered persistently and saved in private/storage.furl; without
    // anonymous storage the announcement carries no anonymous-storage-FURL.
    storage_furl_ = tub()->register_persistent_reference(std::make_shared<storage::RemoteStorageServer>(server),
                                                         cfg.get_private_path("storage.furl"));
    announcement["anonymous-storage-FURL"] = *storage_furl_;
  }
  grid::Announcement options = grid::Announcement::array();
  for (AnnounceableStorageServer& plugin_server : announceable_servers) {
    const std::string name = plugin_server.announcement.at("name").get<std::string>();
    // The name comes from an installed plugin, never from outside; it names a file.
    FERROWIND_ASSERT(!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..");
    const std::string furl = tub()->register_persistent_reference(
        plugin_server.storage_server, cfg.get_private_path("storage-plugin." + name + ".furl"));
    plugin_server.announcement["storage-server-FURL"] = furl;
    options.push_back(plugin_server.announcement);
  }
  // storage-options appears only when at least one plugin is enabled.
  if (!options.empty()) announcement["storage-options"] = options;
  for (grid::IntroducerClient* introducer : introducer_clients_) {
    // The same announcement goes to every introducer, signed with the node's signing key.
    introducer->publish("storage", announcement, signing_key());
  }
  storage_announcement_ = std::move(announcement);
  log("storage server announced through " + std::to_string(introducer_clients_.size()) + " introducer(s)" +
      (storage_furl_ ? "; its reference is kept in private/storage.furl" : "; no anonymous storage"));
}

// These create and upload calls forward to the node maker or the uploader unchanged.
nodemaker::NodePtr Client::create_node_from_uri(const nodemaker::CapText& write_uri,
                                                const nodemaker::CapText& read_uri, bool deep_immutable,
                                                std::string_view name) {
  return nodemaker_->create_from_cap(write_uri, read_uri, deep_immutable, name);
}

asio::awaitable<nodemaker::NodePtr> Client::create_dirnode(nodemaker::Children initial_children,
                                                           std::optional<int> version) {
  co_return co_await nodemaker_->create_new_mutable_directory(std::move(initial_children), version);
}

asio::awaitable<nodemaker::NodePtr> Client::create_immutable_dirnode(nodemaker::Children children,
                                                                     std::optional<std::string> convergence) {
  co_return co_await nodemaker_->create_immutable_directory(std::move(children), std::move(convergence));
}

asio::awaitable<nodemaker::NodePtr> Client::create_mutable_file(std::optional<std::string> contents,
                                                                std::optional<int> version) {
  co_return co_await nodemaker_->create_mutable_file(std::move(contents), version);
}

asio::awaitable<std::shared_ptr<upload::UploadResults>> Client::upload(std::shared_ptr<upload::Uploadable> uploadable) {
  co_return co_await uploader_->upload(std::move(uploadable));
}

// One status per introducer, in the order the introducer clients were created.
std::vector<grid::ConnectionStatus> Client::introducer_connection_statuses() const {
  std::vector<grid::ConnectionStatus> statuses;
  for (const grid::IntroducerClient* introducer : introducer_clients_) {
    statuses.push_back(introducer->connection_status());
  }
  return statuses;
}

// True as soon as any one introducer is connected.
bool Client::connected_to_introducer() const {
  for (const grid::IntroducerClient* introducer : introducer_clients_) {
    if (introducer->connected_to_introducer()) return true;
  }
  return false;
}

// public_key_string() without its first four characters.
std::string Client::get_long_nodeid() const { return public_key_string().substr(4); }

// Base-32 of the binary node id.
std::string Client::get_long_tubid() const { return util::b2a(*nodeid()); }

std::map<std::string, double> Client::get_stats() const {
  // Uptime is measured on the monotonic clock, so wall-clock changes do not affect it.
  return {{"node.uptime", clock_.monotonic() - started_monotonic_}};
}

// Polls the broker at most every 0.5 s. With n=0 it answers true at once. For a 1.2 s timeout it
// sleeps 0.5, 0.5 and 0.2 s, then answers false if still short of n.
asio::awaitable<bool> Client::debug_wait_for_client_connections(std::size_t n, double timeout_seconds) {
  const double deadline = clock_.monotonic() + timeout_seconds;
  while (storage_broker_->get_connected_servers().size() < n) {
    const double left = deadline - clock_.monotonic();
    if (left <= 0) co_return false;
    co_await clock_.sleep(std::min(0.5, left));
  }
  co_return true;
}

std::unique_ptr<Client> create_client(const fs::path& basedir, asio::any_io_executor executor, runtime::Clock& clock) {
  const fs::path absolute = config::absolute_expanded_path(basedir);
  config::create_node_dir(absolute);
  // The configuration is read from the absolute node directory and checked against the client's
  // valid settings.
  config::Config config = config::read_config(absolute, "client.port", {}, config::client_valid_config());
  // The node base makes the Tor and I2P providers (their settings fail start-up with their
  // texts) and the connection handlers, before the main listener.
  auto client = std::make_unique<Client>(std::move(config), executor, clock);
  // finish_construction must follow the constructor before the node is used.
  client->finish_construction();
  return client;
}

}  // namespace ferrowind::client

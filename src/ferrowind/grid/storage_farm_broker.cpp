/*
 * Keeps the set of known storage servers, keyed by server ID, built from introducer announcements
 * and from the operator's static list in private/servers.yaml. Static IDs take precedence, and
 * announcements for them are ignored. Each server is created through NativeStorageServer::create
 * and started. Its status callbacks reach the broker through the shared State, and those callbacks
 * hold only weak pointers and check `broker`, so callbacks that arrive late do nothing. State also
 * records the highest number of connected servers seen so far, which the when_connected_enough
 * waiters wait on.
 */
#include "ferrowind/grid/storage_farm_broker.hpp"

#include "ferrowind/util/durable_file.hpp"
#include "ferrowind/config/config.hpp"
#include "ferrowind/config/connection_handlers.hpp"
#include "ferrowind/grid/announcement_cache.hpp"
#include "ferrowind/grid/introducer_client.hpp"
#include "ferrowind/grid/yaml_json.hpp"
#include "ferrowind/node/node.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "ferrowind/util/quote_output.hpp"
#include "remote/tub.hpp"
#include "runtime/clock.hpp"
#include "runtime/event.hpp"
#include "runtime/log.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>

namespace ferrowind::grid {

namespace asio = boost::asio;

namespace {

constexpr const char* FACILITY = "varno.storage_broker";

void log(const std::string& message, runtime::Level level = runtime::Level::OPERATIONAL) {
  runtime::log_msg(message, level, FACILITY);
}

// A server ID for log lines: IDs are public, but may be long or hold odd characters.
std::string shown_id(std::string_view id) {
  // Cuts the ID to its first 60 characters before quoting it.
  return util::quote_output(id.substr(0, 60), false);
}

// On failure, returns nullopt and puts the reason in `why`, phrased to follow "its". An absent or
// null "connections" gives an empty map.
std::optional<StaticServer> static_server_entry(const YAML::Node& entry, std::string& why) {
  if (!entry.IsMap()) {
    why = "it is not a mapping";
    return std::nullopt;
  }
  YAML::Node ann = entry["ann"];
  if (!ann.IsDefined() || !ann.IsMap()) {
    why = "its 'ann' is not a mapping";
    return std::nullopt;
  }
  StaticServer server;
  // The budget is passed by reference to yaml_to_json, which limits how many nodes one
  // announcement may use.
  std::size_t budget = MAX_CACHE_NODES_PER_ENTRY;
  try {
    server.ann = yaml_to_json(ann, budget);
  } catch (const YamlValueError& e) {
    why = "its 'ann' " + e.why;
    return std::nullopt;
  }
  YAML::Node connections = entry["connections"];
  if (connections.IsDefined() && !connections.IsNull()) {
    if (!connections.IsMap()) {
      why = "its 'connections' is not a mapping";
      return std::nullopt;
    }
    for (const auto& item : connections) {
      if (!item.first.IsScalar() || !item.second.IsScalar()) {
        why = "its 'connections' must map hint types to handler names";
        return std::nullopt;
      }
      server.connections[item.first.Scalar()] = item.second.Scalar();
    }
  }
  return server;
}

}  // namespace

// Held by shared_ptr, so waiters and callbacks that keep a pointer to it can outlive the broker.
struct StorageFarmBroker::State {
  explicit State(asio::any_io_executor executor) : changed(std::move(executor)) {}
  runtime::Event changed;
  // The highest count of connected servers seen; it only rises.
  std::size_t high_water = 0;
  bool stopped = false;
  // Cleared when the broker goes; callbacks of servers and introducers check it.
  StorageFarmBroker* broker = nullptr;
};

// Returns nullopt when the whole file is rejected (it does not parse, or its root or "storage" is
// not a mapping). An empty document, or one without "storage", gives an empty map. A bad entry is
// logged and skipped without rejecting the rest.
std::optional<std::map<std::string, StaticServer>> parse_static_servers(std::string_view text) {
  YAML::Node root;
  try {
    root = load_yaml(text);
  } catch (const YAML::Exception& e) {
    log(std::string("private/servers.yaml does not parse, ignored: ") + e.what(),
        runtime::Level::WEIRD);
    return std::nullopt;
  }
  std::map<std::string, StaticServer> servers;
  if (root.IsNull()) return servers;
  if (!root.IsMap()) {
    log("private/servers.yaml is not a mapping, ignored", runtime::Level::WEIRD);
    return std::nullopt;
  }
  YAML::Node storage = root["storage"];
  if (!storage.IsDefined() || storage.IsNull()) return servers;
  if (!storage.IsMap()) {
    log("'storage' in private/servers.yaml is not a mapping, ignored", runtime::Level::WEIRD);
    return std::nullopt;
  }
  for (const auto& item : storage) {
    // Only accepted entries count toward the cap, so skipped entries do not use it up.
    if (servers.size() >= MAX_STATIC_SERVERS) {
      log("private/servers.yaml lists more than " + std::to_string(MAX_STATIC_SERVERS) +
              " servers: the rest are ignored",
          runtime::Level::WEIRD);
      break;
    }
    if (!item.first.IsScalar() || !util::is_valid_utf8(item.first.Scalar())) {
      log("skipping a static server whose ID is not text", runtime::Level::WEIRD);
      continue;
    }
    std::string why;
    try {
      if (auto server = static_server_entry(item.second, why)) {
        servers.insert_or_assign(item.first.Scalar(), std::move(*server));
        continue;
      }
    } catch (const YAML::Exception& e) {
      why = e.what();
    }
    log("skipping static server " + shown_id(item.first.Scalar()) + ": " + why,
        runtime::Level::WEIRD);
  }
  return servers;
}

// A missing file, a read error, or a file over MAX_CACHE_FILE_SIZE gives nullopt. Only the size
// case is logged.
std::optional<std::map<std::string, StaticServer>> read_static_servers(
    const std::filesystem::path& path) {
  std::optional<std::string> text;
  try {
    text = util::read_file_if_exists(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  if (text->size() > MAX_CACHE_FILE_SIZE) {
    log("private/servers.yaml is too large, ignored", runtime::Level::WEIRD);
    return std::nullopt;
  }
  return parse_static_servers(*text);
}

StorageFarmBroker::StorageFarmBroker(asio::any_io_executor executor, runtime::Clock& clock,
                                     StorageClientConfig config, ListenerSettings listener,
                                     InstalledPlugins plugins)
    : Service("storage-broker"),
      executor_(executor),
      clock_(clock),
      config_(std::move(config)),
      listener_(std::move(listener)),
      plugins_(std::move(plugins)),
      state_(std::make_shared<State>(executor)) {
  state_->broker = this;
}

// `broker` is cleared before the servers are stopped, so any callback they fire no longer reaches
// this object. The notify wakes the waiters, which see `stopped` and throw BrokerStopped.
StorageFarmBroker::~StorageFarmBroker() {
  state_->broker = nullptr;
  state_->stopped = true;
  for (auto& [id, server] : servers_) server->stop_connecting();
  state_->changed.notify_all();
}

void StorageFarmBroker::use_introducer(IntroducerClient& client) {
  std::weak_ptr<State> weak = state_;
  client.subscribe_to("storage", [weak](const std::string& key, const Announcement& announcement) {
    auto state = weak.lock();
    if (state && state->broker) state->broker->got_announcement(key, announcement);
  });
}

// An entry that cannot be described is skipped and not marked static, so announcements for that ID
// are still accepted. An existing server with the same ID is stopped and replaced.
void StorageFarmBroker::set_static_servers(const std::map<std::string, StaticServer>& servers) {
  // std::map iterates in ascending order of the ID text.
  for (const auto& [server_id, entry] : servers) {
    auto server = make_server(server_id, entry.ann, entry.connections);
    if (!server) continue;
    static_ids_.insert(server_id);
    auto old = servers_.find(server_id);
    if (old != servers_.end()) old->second->stop_connecting();
    servers_[server_id] = server;
    start_server(server);
  }
}

// Does nothing once the broker is stopped or when the ID is static. An announcement equal to the
// current one is also ignored, so repeated announcements do not restart the connection.
void StorageFarmBroker::got_announcement(const std::string& key, const Announcement& announcement) {
  if (state_->stopped) return;
  if (static_ids_.contains(key)) {
    log("ignoring announcement for static server '" + shown_id(key) + "'");
    return;
  }
  auto existing = servers_.find(key);
  if (existing != servers_.end() &&
      announcements_equal(existing->second->get_announcement(), announcement)) {
    log("announcement for " + shown_id(key) + " is unchanged", runtime::Level::NOISY);
    return;
  }
  // The new server is built before the old one is removed, so a new announcement that cannot be
  // described leaves the old server in place.
  auto server = make_server(key, announcement, {});
  if (!server) return;
  if (existing != servers_.end()) {
    log("replacing server " + shown_id(key) + " after a changed announcement");
    existing->second->stop_connecting();
    servers_.erase(existing);
    // Recounts the connected servers after the removal. Since the high-water mark never falls,
    // this cannot lower it.
    status_changed();
  }
  servers_[key] = server;
  start_server(server);
}

// Any failure to describe or create the server is logged as WEIRD and gives null, which refuses
// that one server only.
std::shared_ptr<NativeStorageServer> StorageFarmBroker::make_server(const std::string& server_id,
                                                                    const Announcement& announcement,
                                                                    const HandlerMap& overrides) {
  try {
    return NativeStorageServer::create(server_id, announcement, overrides, config_, plugins_,
                                       listener_, executor_, clock_);
  } catch (const std::exception& e) {
    log("unable to use storage server " + shown_id(server_id) + ": " + e.what(),
        runtime::Level::WEIRD);
    return nullptr;
  }
}

// A failure here is logged, but the server stays in servers_.
void StorageFarmBroker::start_server(const std::shared_ptr<NativeStorageServer>& server) {
  try {
    connect_server(server);
  } catch (const std::exception& e) {
    log("unable to start connecting to storage server " + server->get_name() + ": " + e.what(),
        runtime::Level::WEIRD);
  }
}

void StorageFarmBroker::connect_server(const std::shared_ptr<NativeStorageServer>& server) {
  std::weak_ptr<State> weak = state_;
  server->on_status_changed([weak] {
    auto state = weak.lock();
    if (state && state->broker) state->broker->status_changed();
  });
  server->start_connecting([weak] {
    auto state = weak.lock();
    if (state && state->broker) state->broker->trigger_connections();
  });
}

// Asks every known server to try to connect, not only the one whose callback fired.
void StorageFarmBroker::trigger_connections() {
  for (auto& [id, server] : servers_) server->try_to_connect();
}

// Only a new maximum wakes the waiters. For example, with a mark of 2, three connected servers
// raise it to 3 and notify; if the count later falls to 1, nothing changes.
void StorageFarmBroker::status_changed() {
  std::size_t connected = 0;
  for (const auto& [id, server] : servers_) {
    if (server->is_connected()) ++connected;
  }
  if (connected <= state_->high_water) return;
  state_->high_water = connected;
  // Waiters resume on a later turn of the loop, never inside this notification.
  std::weak_ptr<State> weak = state_;
  asio::post(executor_, [weak] {
    if (auto state = weak.lock()) state->changed.notify_all();
  });
}

std::size_t StorageFarmBroker::connected_high_water_mark() const { return state_->high_water; }

// Uses connected servers only. Servers whose longname is in preferred_peers come first; within
// each group, servers are ordered by the hash of the peer selection index with the server's
// permutation seed.
std::vector<std::shared_ptr<NativeStorageServer>> StorageFarmBroker::get_servers_for_psi(
    std::string_view peer_selection_index) const {
  struct Keyed {
    bool not_preferred;
    std::string hash;
    std::shared_ptr<NativeStorageServer> server;
  };
  std::vector<Keyed> keyed;
  for (const auto& [id, server] : servers_) {
    if (!server->is_connected()) continue;
    bool preferred = std::find(config_.preferred_peers.begin(), config_.preferred_peers.end(),
                               server->get_longname()) != config_.preferred_peers.end();
    keyed.push_back(Keyed{!preferred,
                          util::permute_server_hash(peer_selection_index,
                                                    server->get_permutation_seed()),
                          server});
  }
  // std::string compares its bytes as unsigned char.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // When exactly one server is preferred, it sorts first. For example, preferred P with hash "z"
    // comes before unpreferred Q with hash "a".
    if (a.not_preferred != b.not_preferred) return b.not_preferred;
    return a.hash < b.hash;
  });
  std::vector<std::shared_ptr<NativeStorageServer>> result;
  for (auto& k : keyed) result.push_back(std::move(k.server));
  return result;
}

std::vector<std::shared_ptr<NativeStorageServer>> StorageFarmBroker::get_connected_servers() const {
  std::vector<std::shared_ptr<NativeStorageServer>> result;
  for (const auto& [id, server] : servers_) {
    if (server->is_connected()) result.push_back(server);
  }
  return result;
}

std::vector<std::shared_ptr<NativeStorageServer>> StorageFarmBroker::get_known_servers() const {
  std::vector<std::shared_ptr<NativeStorageServer>> result;
  for (const auto& [id, server] : servers_) result.push_back(server);
  return result;
}

std::set<std::string> StorageFarmBroker::get_all_serverids() const {
  std::set<std::string> result;
  for (const auto& [id, server] : servers_) result.insert(id);
  return result;
}

std::optional<std::string> StorageFarmBroker::get_nickname_for_serverid(
    const std::string& serverid) const {
  auto it = servers_.find(serverid);
  if (it == servers_.end()) return std::nullopt;
  return it->second->get_nickname();
}

// Matches the server ID first, then a server's tub ID. When neither matches, it returns a new
// StubServer, so the result is never null.
std::shared_ptr<IDisplayableServer> StorageFarmBroker::get_stub_server(
    const std::string& serverid) const {
  auto it = servers_.find(serverid);
  if (it != servers_.end()) return it->second;
  for (const auto& [id, server] : servers_) {
    if (server->get_tubid() == serverid) return server;
  }
  return std::make_shared<StubServer>(serverid);
}

// Holds its own pointer to the State, so the wait can outlive the broker. Once the mark reaches
// the threshold it returns, even if the broker has stopped.
asio::awaitable<void> StorageFarmBroker::when_connected_enough(std::size_t threshold) {
  std::shared_ptr<State> state = state_;
  while (state->high_water < threshold) {
    if (state->stopped) throw BrokerStopped();
    co_await state->changed.wait();
  }
}

asio::awaitable<bool> StorageFarmBroker::when_connected_enough_within(std::size_t threshold,
                                                                      double seconds) {
  std::shared_ptr<State> state = state_;
  // The deadline is fixed once, before the loop, so repeated wakeups do not extend it. For
  // example, seconds = 2.5 allows 2.5 seconds in total.
  auto deadline = runtime::Event::Clock::now() +
                  std::chrono::duration_cast<runtime::Event::Clock::duration>(
                      std::chrono::duration<double>(seconds));
  while (state->high_water < threshold) {
    if (state->stopped) throw BrokerStopped();
    // On timeout, this returns whether the threshold has been met, which is false at this point
    // unless the mark rose.
    if (!co_await state->changed.wait_until(deadline)) co_return state->high_water >= threshold;
  }
  co_return true;
}

asio::awaitable<void> StorageFarmBroker::on_stop() {
  for (auto& [id, server] : servers_) server->stop_connecting();
  state_->stopped = true;
  state_->changed.notify_all();
  co_return;
}

// Only the TCP handler is available here. The config is copied into a shared_ptr so that make_tub
// does not depend on the caller's object. The clock is captured by reference, so it must outlive
// the settings.
ListenerSettings node_listener_settings(const config::Config& config, asio::any_io_executor executor,
                                        runtime::Clock& clock) {
  ListenerSettings settings;
  settings.default_handlers = create_default_connection_handlers(config, {TCP_HANDLER});
  auto shared = std::make_shared<config::Config>(config);
  settings.make_tub = [shared, executor, &clock] {
    return node::create_ephemeral_tub(*shared, executor, clock);
  };
  return settings;
}

ListenerSettings node_listener_settings(const node::Node& node, asio::any_io_executor executor,
                                        runtime::Clock& clock) {
  ListenerSettings settings;
  const config::Config& config = node.config();
  // Each server's own listener gets the handlers of the node's providers; hint types map to
  // them as [connections] (or the server's own "connections") says.
  std::set<std::string> available{TCP_HANDLER};
  // Tor and I2P are added only when the node's provider offers a connection handler.
  if (auto tor = node.tor_provider().connection_handler()) {
    settings.available["tor"] = *tor;
    available.insert("tor");
  }
  if (auto i2p = node.i2p_provider().connection_handler()) {
    settings.available["i2p"] = *i2p;
    available.insert("i2p");
  }
  settings.default_handlers = create_default_connection_handlers(config, available);
  auto shared = std::make_shared<config::Config>(config);
  settings.make_tub = [shared, executor, &clock] {
    return node::create_ephemeral_tub(*shared, executor, clock);
  };
  return settings;
}

}  // namespace ferrowind::grid

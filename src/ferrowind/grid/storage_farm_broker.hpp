#pragma once
// StorageFarmBroker: every storage server a client node knows, each with its connection,
// and the one question share placement asks: in which order to try servers for a storage
// index.
//
// Servers come from the introducers (announcements of service "storage", filed under the
// announcing node's key) and from the operator's static list (`private/servers.yaml`,
// read_static_servers). An announcement for a static server ID is ignored; an announcement
// equal to the one a server was built from keeps that server and its connection; any other
// replaces the server object (the old one stops connecting). A server that cannot be built
// (an enabled plugin that is not installed, a malformed reference or seed) is skipped with a
// log line saying why; the others keep working.
//
// Placement order (get_servers_for_psi): the connected servers, preferred ones first
// (their server ID listed in [client]peers.preferred), each group by ascending
// SHA-1(index followed by the server's permutation seed), compared as unsigned bytes.
//
// When any server connects, every other server retries at once (its back-off reset), on
// the next turn of the event loop. The connected high-water mark (most servers connected at
// once) only grows; when_connected_enough waits for it.
//
// Everything runs on the event loop. Stopping the broker stops every server's connecting
// and wakes waiters (which then fail).

#include "ferrowind/grid/native_storage_server.hpp"
#include "ferrowind/grid/storage_client_config.hpp"
#include "runtime/service.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace runtime {
class Clock;
}

namespace ferrowind::node {
class Node;
}

namespace ferrowind::config {
class Config;
}

namespace ferrowind::grid {

class IntroducerClient;

// Static servers listed in `private/servers.yaml` (at most this many are read).
inline constexpr std::size_t MAX_STATIC_SERVERS = 10000;

struct StaticServer {
  Announcement ann;
  HandlerMap connections;  // hint type to handler name, overriding the node's defaults
};

// The "storage" mapping of a `private/servers.yaml` text: server ID to its entry. Entries
// that are not a mapping with an "ann" mapping (and optionally a "connections" mapping of
// texts) are skipped with a log line. Nothing (and a log line) when the text is not a YAML
// mapping; an empty map when it has no "storage" key.
std::optional<std::map<std::string, StaticServer>> parse_static_servers(std::string_view text);
// The same from the file: nothing when it is missing or cannot be read.
std::optional<std::map<std::string, StaticServer>> read_static_servers(
    const std::filesystem::path& path);

// The broker stopped while a caller waited for it.
class BrokerStopped : public std::runtime_error {
 public:
  BrokerStopped() : std::runtime_error("the storage broker stopped") {}
};

class StorageFarmBroker final : public runtime::Service {
 public:
  // `clock` must outlive the broker. `plugins`: the client storage plugins installed.
  StorageFarmBroker(boost::asio::any_io_executor executor, runtime::Clock& clock,
                    StorageClientConfig config, ListenerSettings listener,
                    InstalledPlugins plugins = {});
  ~StorageFarmBroker() override;

  // Subscribes to service "storage" of `client`; its announcements reach got_announcement.
  // `client` must stop (or go) before the broker goes.
  void use_introducer(IntroducerClient& client);
  // Adds the static servers, in ascending order of their IDs, and starts connecting them.
  void set_static_servers(const std::map<std::string, StaticServer>& servers);
  // An announcement of service "storage" from the introducer under `key` ("v0-...").
  void got_announcement(const std::string& key, const Announcement& announcement);

  std::vector<std::shared_ptr<NativeStorageServer>> get_servers_for_psi(
      std::string_view peer_selection_index) const;
  std::vector<std::shared_ptr<NativeStorageServer>> get_connected_servers() const;
  std::vector<std::shared_ptr<NativeStorageServer>> get_known_servers() const;
  std::set<std::string> get_all_serverids() const;
  // The nickname, or nothing for an unknown ID.
  std::optional<std::string> get_nickname_for_serverid(const std::string& serverid) const;
  // The server with that ID; else a server whose 20-byte tub ID equals it; else a
  // StubServer for display.
  std::shared_ptr<IDisplayableServer> get_stub_server(const std::string& serverid) const;
  // Completes once the connected high-water mark is, or has ever been, at least
  // `threshold`. Throws BrokerStopped when the broker stops first.
  boost::asio::awaitable<void> when_connected_enough(std::size_t threshold);
  // As when_connected_enough, but gives up after `seconds`: false then.
  boost::asio::awaitable<bool> when_connected_enough_within(std::size_t threshold, double seconds);

  const std::vector<std::string>& preferred_peers() const { return config_.preferred_peers; }
  const std::set<std::string>& static_server_ids() const { return static_ids_; }
  std::size_t connected_high_water_mark() const;

  struct State;

 protected:
  boost::asio::awaitable<void> on_stop() override;

 private:
  // Builds and starts a server; nullptr (logged) when it cannot be built.
  std::shared_ptr<NativeStorageServer> make_server(const std::string& server_id,
                                                   const Announcement& announcement,
                                                   const HandlerMap& overrides);
  // Starts connecting; a failure (no listener could be made) is logged.
  void start_server(const std::shared_ptr<NativeStorageServer>& server);
  void connect_server(const std::shared_ptr<NativeStorageServer>& server);
  void trigger_connections();
  void status_changed();

  boost::asio::any_io_executor executor_;
  runtime::Clock& clock_;
  StorageClientConfig config_;
  ListenerSettings listener_;
  InstalledPlugins plugins_;
  std::map<std::string, std::shared_ptr<NativeStorageServer>> servers_;
  std::set<std::string> static_ids_;
  std::shared_ptr<State> state_;
};

// The listener settings of a client node: ephemeral tubs with the node's listener options,
// and the node's default handlers ([connections]tcp) with direct TCP as the only handler.
// Throws the configuration failures of reading those settings.
ListenerSettings node_listener_settings(const config::Config& config, boost::asio::any_io_executor executor,
                                        runtime::Clock& clock);
// The same with the handlers of a running node, its Tor and I2P providers' included.
ListenerSettings node_listener_settings(const node::Node& node, boost::asio::any_io_executor executor,
                                        runtime::Clock& clock);

}  // namespace ferrowind::grid

#pragma once
// NativeStorageServer: the storage broker's object for one storage server. It keeps a
// connection to the server for ever (its own listener with an ephemeral identity, so that
// servers cannot link this client's connections to each other or to its node ID), learns
// the server's version record on every connection, and offers the storage interface
// (IStorageServer) while it holds a reference.
//
// Lifecycle: created (from a description, see server_description.hpp); connecting
// (start_connecting); connected (reference held, version known); lost (reference kept, not
// connected); connected again; stopped (stop_connecting), when a newer announcement
// replaces it or the node stops. A server with the null storage never connects.
//
// On each connection: log "got connection to <name>, getting versions"; schedule the
// trigger for the next turn of the event loop (the broker's trigger makes every server
// retry at once); ask for the version record (VERSION_DEFAULTS when the server lacks
// get_version; at most VERSION_TIMEOUT); then record the time, keep the reference, watch for
// its loss and tell the status subscribers. A failure or a malformed version record is
// logged and leaves the server unconnected until its next connection.
//
// Objects are shared (std::shared_ptr): every holder sees the same server. Everything runs
// on the event loop.

#include "ferrowind/grid/announcement.hpp"
#include "ferrowind/grid/connection_status.hpp"
#include "ferrowind/grid/server_description.hpp"
#include "ferrowind/grid/storage_client.hpp"
#include "remote/remote_reference.hpp"
#include "remote/value.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/connector.hpp"

namespace remote {
class Tub;
class Reconnector;
}  // namespace remote

namespace runtime {
class Clock;
}

namespace ferrowind::grid {

// Hint type ("tcp", "tor", "i2p") to the name of the connection handler that takes it.
using HandlerMap = std::map<std::string, std::string>;

// The direct TCP handler, always available.
inline const std::string TCP_HANDLER = "tcp";

// Longest wait for a server's version record.
inline constexpr double VERSION_TIMEOUT = 60;

// How each server's own listener is made: a tub with an ephemeral identity and the node's
// listener options, and the node's default handler per hint type (a server's "connections"
// overrides replace entries). Hints whose handler is not available here are not dialled.
struct ListenerSettings {
  std::function<std::unique_ptr<remote::Tub>()> make_tub;
  HandlerMap default_handlers{{"tcp", TCP_HANDLER}};
  // The handlers that can make connections here, by name (direct TCP always; Tor and I2P
  // when the node's providers offer them).
  std::map<std::string, remote::ConnectionHandler> available{{TCP_HANDLER, {TCP_HANDLER, {}}}};
};

// The record used for a server without get_version: under the storage protocol key,
// "maximum-immutable-share-size" 4294967295, "maximum-mutable-share-size" 2000000000,
// "tolerates-immutable-read-overrun" false, "delete-mutable-shares-with-zero-length-writev"
// false, "available-space" None; and "application-version" "unknown: no get_version()".
extern const remote::Value VERSION_DEFAULTS;

// Whether a version record has the form this client relies on: a dict whose storage
// protocol entry is a dict, with integer sizes (available space: integer or None) where
// present.
bool is_usable_version_record(const remote::Value& record);

// What status pages show of any server.
class IDisplayableServer {
 public:
  virtual ~IDisplayableServer() = default;
  virtual std::string get_nickname() const = 0;
  virtual std::string get_name() const = 0;
  virtual std::string get_longname() const = 0;
};

// A server the broker does not know, for display ("?" as nickname).
class StubServer final : public IDisplayableServer {
 public:
  explicit StubServer(std::string serverid) : serverid_(std::move(serverid)) {}
  std::string get_nickname() const override { return "?"; }
  // The first 8 characters of the ID's base-32 form, and the whole form.
  std::string get_name() const override;
  std::string get_longname() const override;

 private:
  std::string serverid_;
};

class NativeStorageServer final : public IDisplayableServer,
                                  public std::enable_shared_from_this<NativeStorageServer> {
 public:
  // `clock` must outlive the server. Throws nothing: the description was made already.
  NativeStorageServer(std::string server_id, Announcement announcement, HandlerMap overrides,
                      ServerDescription description, ListenerSettings listener,
                      boost::asio::any_io_executor executor, runtime::Clock& clock);
  ~NativeStorageServer() override;
  NativeStorageServer(const NativeStorageServer&) = delete;
  NativeStorageServer& operator=(const NativeStorageServer&) = delete;

  // Describes and builds a server; throws ServerDescriptionError.
  static std::shared_ptr<NativeStorageServer> create(
      const std::string& server_id, const Announcement& announcement, HandlerMap overrides,
      const StorageClientConfig& config, const InstalledPlugins& plugins,
      ListenerSettings listener, boost::asio::any_io_executor executor, runtime::Clock& clock);

  // IDisplayableServer
  std::string get_nickname() const override { return description_.nickname; }
  std::string get_name() const override { return description_.name; }
  std::string get_longname() const override { return description_.longname; }

  // IServer
  // Makes this server's listener and connects with automatic reconnection; `trigger` is
  // run (on the next loop turn) after each connection. Does nothing for the null storage.
  void start_connecting(std::function<void()> trigger);
  // The current reference (kept after a loss until the next connection), or invalid.
  remote::RemoteReference get_rref() const { return rref_; }
  // The storage interface while a reference exists, else nullptr.
  std::shared_ptr<IStorageServer> get_storage_server() const;

  const std::string& get_serverid() const { return server_id_; }
  const std::string& get_permutation_seed() const { return description_.permutation_seed; }
  // The 20 bytes of the server's tub ID (the node id its slots record).
  const std::string& get_tubid() const { return description_.tubid; }
  const std::string& get_lease_seed() const { return description_.lease_seed; }
  const std::string& get_write_enabler_seed() const { return description_.lease_seed; }
  // The version record of the latest connection, or nullptr before the first.
  const remote::Value* get_version() const;
  const Announcement& get_announcement() const { return announcement_; }
  const HandlerMap& handler_overrides() const { return overrides_; }
  StorageSystem storage_system() const { return description_.system; }
  ConnectionStatus get_connection_status() const;
  bool is_connected() const { return connected_; }
  std::optional<double> last_connect_time() const { return last_connect_time_; }
  std::optional<double> last_loss_time() const { return last_loss_time_; }
  // Free space the server reports: its version record's "available-space", else its
  // "maximum-immutable-share-size"; none without a record.
  std::optional<std::uint64_t> get_available_space() const;
  // `observer` runs after each connection and each loss.
  void on_status_changed(std::function<void()> observer);
  // Ends connecting: the reconnector and the listener go, the server is not connected.
  void stop_connecting();
  // Retries at once when waiting between attempts.
  void try_to_connect();

 private:
  void connected(remote::RemoteReference reference);
  void lost(std::uint64_t generation);
  void notify_observers();
  static boost::asio::awaitable<void> got_connection(std::shared_ptr<NativeStorageServer> self,
                                                     remote::RemoteReference reference,
                                                     std::uint64_t generation);

  std::string server_id_;
  Announcement announcement_;
  HandlerMap overrides_;
  ServerDescription description_;
  ListenerSettings listener_;
  boost::asio::any_io_executor executor_;
  runtime::Clock& clock_;

  std::optional<double> last_connect_time_;
  std::optional<double> last_loss_time_;
  remote::RemoteReference rref_;
  bool connected_ = false;
  std::optional<remote::Value> version_;
  std::shared_ptr<IStorageServer> storage_;
  std::function<void()> trigger_;
  std::vector<std::function<void()>> observers_;
  // Hints not dialled for want of a handler, with the reason.
  std::map<std::string, std::string> undialled_hints_;
  std::uint64_t generation_ = 0;
  remote::DisconnectToken watch_ = 0;
  // Destroyed reconnector first, then its tub.
  std::unique_ptr<remote::Tub> tub_;
  std::unique_ptr<remote::Reconnector> reconnector_;
};

}  // namespace ferrowind::grid

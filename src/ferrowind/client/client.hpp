#pragma once
// The client node: the process that users and the file commands talk to, and (when storage
// is enabled) a storage server of the grid.
//
// create_client turns a node directory into a Client that is fully built but not started
// (the runner starts it, and stops it when the event loop ends). Construction, in order:
// the node base (log listener, main listener, node id); one introducer client per
// configured introducer and the storage broker they feed; the start time and the encoding
// parameters; the statistics provider; the secrets and the node key; the key generator;
// the helper setting, a fresh API token, the history, the terminator, the uploader, the
// access blacklist and the node maker; the static servers of private/servers.yaml; the exit
// trigger; the place of the web server. Then the storage plugins' servers, init_storage
// (the anonymous storage server and its signed "storage" announcement through every
// introducer client), and the introducer clients and the broker join the children.
//
// Every failure ends start-up with a ConfigError kind carrying the operator-facing text.
// Secrets never reach a log or a failure text.
//
// Everything runs on the event loop's thread.

#include "ferrowind/client/history.hpp"
#include "ferrowind/client/key_generator.hpp"
#include "ferrowind/client/node_secrets.hpp"
#include "ferrowind/client/stats_provider.hpp"
#include "ferrowind/client/storage_plugins.hpp"
#include "ferrowind/client/terminator.hpp"
#include "ferrowind/grid/connection_status.hpp"
#include "ferrowind/grid/introducer_client.hpp"
#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/node/node.hpp"
#include "ferrowind/nodemaker/blacklist.hpp"
#include "ferrowind/nodemaker/node_maker.hpp"
#include "ferrowind/upload/uploader.hpp"
#include "runtime/worker.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferrowind::storage {
class StorageServer;
}  // namespace ferrowind::storage

namespace ferrowind::client {

// What the web server of the node is built from ([node]web.port and its neighbours).
struct WebSettings {
  std::string port;                 // endpoint description
  std::filesystem::path tempdir;    // [node]tempdir, absolute, created
  std::filesystem::path node_url;   // node.url in the node directory
  std::filesystem::path static_dir; // [node]web.static, absolute
};

// Threads of the client's worker pool (the key pass, encoding and decoding, key generation):
// the encoder prepares batches of segments on several at once. Two or three gave web PUTs
// of 512 MiB about a fifth faster than one, with the same peak memory (the process keeps one
// malloc arena).
inline constexpr std::size_t CLIENT_WORKER_THREADS = 3;

class Client final : public node::Node, public IStatsProducer {
 public:
  static constexpr const char* NODETYPE = "client";
  static inline const upload::EncodingDefaults DEFAULT_ENCODING_PARAMETERS{
      {"k", 3}, {"happy", 7}, {"n", 10}, {"max_segment_size", 131072}};

  // Builds the node from a configuration read with the client table (construction steps
  // above, up to the web server's place). `plugins`: the installed server-side storage
  // plugins.
  Client(config::Config config, boost::asio::any_io_executor executor, runtime::Clock& clock,
         StoragePlugins plugins = installed_storage_plugins());
  // Precondition: the client is not running (stop() it first).
  ~Client() override;

  // Stops the web API first (no new operations), then the uploader (which aborts and awaits
  // the uploads still running, while the storage connections they use are still up), then
  // every other child as the node does.
  boost::asio::awaitable<void> stop() override;

  // The server-side plugins' servers, then init_storage, then the introducer clients and the
  // broker as children (create_client calls it once, after construction).
  void finish_construction();

  // The node's one storage server (child "storage"), made on first call even when storage is
  // disabled (it is then never published). Throws the configuration failures of its
  // settings.
  storage::StorageServer& get_anonymous_storage_server();
  // Registers and announces the storage servers (see the file comment). Storage plugins
  // that wrap this step call it themselves.
  void init_storage(std::vector<AnnounceableStorageServer> announceable_servers);

  // --- Operations other parts of the node use ----------------------------------------
  grid::StorageFarmBroker& get_storage_broker() const { return *storage_broker_; }
  History& get_history() const { return *history_; }
  const upload::EncodingDefaults& get_encoding_parameters() const { return encoding_parameters_; }
  std::string get_renewal_secret() const { return secret_holder_->get_renewal_secret(); }
  std::string get_cancel_secret() const { return secret_holder_->get_cancel_secret(); }
  const upload::SecretHolder& secret_holder() const { return *secret_holder_; }
  const std::string& convergence() const { return secret_holder_->get_convergence_secret(); }
  // The content of private/api_auth_token (made fresh at this start).
  const std::string& get_auth_token() const { return auth_token_; }
  // The child service "webish", or null (none is built yet).
  runtime::Service* get_web_service() const { return find_service("webish"); }
  // Where the web server is added: a child named "webish" built from web_settings().
  void add_web_service(std::unique_ptr<runtime::Service> web);
  // The web server's settings; none when [node]web.port is absent or empty.
  const std::optional<WebSettings>& web_settings() const { return web_settings_; }

  nodemaker::NodePtr create_node_from_uri(const nodemaker::CapText& write_uri,
                                          const nodemaker::CapText& read_uri = std::nullopt,
                                          bool deep_immutable = false,
                                          std::string_view name = caps::UNKNOWN_NAME);
  boost::asio::awaitable<nodemaker::NodePtr> create_dirnode(nodemaker::Children initial_children = {},
                                                            std::optional<int> version = std::nullopt);
  boost::asio::awaitable<nodemaker::NodePtr> create_immutable_dirnode(
      nodemaker::Children children, std::optional<std::string> convergence = std::nullopt);
  boost::asio::awaitable<nodemaker::NodePtr> create_mutable_file(std::optional<std::string> contents = std::nullopt,
                                                                 std::optional<int> version = std::nullopt);
  // Through the child service "uploader". Precondition: the client is running.
  boost::asio::awaitable<std::shared_ptr<upload::UploadResults>> upload(std::shared_ptr<upload::Uploadable> uploadable);

  // One status per introducer client, in petname order.
  std::vector<grid::ConnectionStatus> introducer_connection_statuses() const;
  bool connected_to_introducer() const;
  // The public-key text without its leading "pub-" (so it begins with "v0-").
  std::string get_long_nodeid() const;
  // The node id in lower-case base-32.
  std::string get_long_tubid() const;
  // "node.uptime": seconds since construction.
  std::map<std::string, double> get_stats() const override;
  // Completes once the broker has at least `n` connected servers (looked at every 0.5 s):
  // true, or false when `timeout_seconds` passed first.
  boost::asio::awaitable<bool> debug_wait_for_client_connections(std::size_t n,
                                                                 double timeout_seconds = 60);

  StatsProvider& stats_provider() const { return *stats_provider_; }
  nodemaker::NodeMaker& nodemaker() const { return *nodemaker_; }
  upload::Uploader& uploader() const { return *uploader_; }
  nodemaker::Blacklist& blacklist() const { return *blacklist_; }
  Terminator& terminator() const { return *terminator_; }
  KeyGenerator& key_generator() const { return *key_generator_; }
  // The upload helper service; none in this build.
  runtime::Service* helper() const { return nullptr; }
  int mutable_file_default() const { return nodemaker_->mutable_file_default(); }
  const std::vector<grid::IntroducerClient*>& introducer_clients() const { return introducer_clients_; }
  double started_timestamp() const { return started_timestamp_; }
  const crypto::ed25519::PrivateKey& signing_key() const { return node_key_->signing_key; }
  const std::string& public_key_string() const { return node_key_->public_key_string; }
  // The reference of the anonymous storage interface, once registered.
  const std::optional<std::string>& storage_furl() const { return storage_furl_; }
  // The announcement sent as service "storage", once made.
  const std::optional<grid::Announcement>& storage_announcement() const { return storage_announcement_; }

  // What the exit trigger calls; the default sends the process SIGTERM, so that the runner
  // stops the node as it does on a signal.
  void set_shut_down(std::function<void()> shut_down) { shut_down_ = std::move(shut_down); }

 private:
  void init_client_parts();
  void init_static_servers();
  void refuse_services_not_built();
  void init_exit_trigger();
  void init_web_settings();

  boost::asio::any_io_executor executor_;
  runtime::Clock& clock_;
  StoragePlugins plugins_;
  double started_timestamp_;
  double started_monotonic_;
  upload::EncodingDefaults encoding_parameters_;
  std::function<void()> shut_down_;

  // Made before the children that use them; they join the children last.
  // (The broker is declared first so that unadopted introducer clients go before it.)
  std::unique_ptr<grid::StorageFarmBroker> pending_broker_;
  std::vector<std::unique_ptr<grid::IntroducerClient>> pending_introducer_clients_;
  std::vector<grid::IntroducerClient*> introducer_clients_;
  grid::StorageFarmBroker* storage_broker_ = nullptr;

  StatsProvider* stats_provider_ = nullptr;
  std::optional<upload::SecretHolder> secret_holder_;
  std::optional<NodeKey> node_key_;
  runtime::WorkerPool worker_{CLIENT_WORKER_THREADS};
  std::unique_ptr<KeyGenerator> key_generator_;
  std::string auth_token_;
  std::unique_ptr<History> history_;
  Terminator* terminator_ = nullptr;
  upload::Uploader* uploader_ = nullptr;
  std::unique_ptr<nodemaker::Blacklist> blacklist_;
  std::unique_ptr<nodemaker::NodeMaker> nodemaker_;
  std::optional<WebSettings> web_settings_;

  storage::StorageServer* storage_server_ = nullptr;
  std::unique_ptr<class StorageStatsSink> storage_stats_;
  std::optional<std::string> storage_furl_;
  std::optional<grid::Announcement> storage_announcement_;
  bool finished_ = false;
};

// Reads the node directory `basedir` (creating it and `private/` with its notice when
// missing) with the client table, builds the client (refusing what this build cannot
// provide: the upload helper, the SFTP server) and finishes its construction. Not started.
std::unique_ptr<Client> create_client(const std::filesystem::path& basedir,
                                      boost::asio::any_io_executor executor, runtime::Clock& clock);

}  // namespace ferrowind::client

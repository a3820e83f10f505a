#pragma once
// NodeMaker: turns capability strings into filesystem nodes, keeps one live node per mutable
// capability, creates new mutable files and directories, and applies the operator's access
// blacklist to every node it hands out.
//
// Capability strings come from users, web requests and directories written by others:
// create_from_cap never fails on a malformed or unrecognised string, it answers an
// UnknownNode that keeps the strings (see unknown_node.hpp). It does fail when the blacklist
// file cannot be read or parsed (BlacklistError: the list fails closed), and, in this build,
// for mutable files and directories (download::NotAvailableYet): a real directory or mutable
// file must never be shown as an object of unknown kind.
//
// Cache: mutable nodes are kept in a map from cache key ("I" or "M" for the deep-immutable
// context, then the write cap, else the read cap) that holds them only weakly, so that two
// operations on one mutable file in this client share its node (and its serialiser) while
// anyone holds it. Immutable and unknown nodes are made afresh on every call.
//
// Everything runs on the event loop's thread; the parts given must outlive the node maker.

#include "ferrowind/caps/uri.hpp"
#include "ferrowind/download/filenode.hpp"
#include "ferrowind/mutable/layout.hpp"
#include "ferrowind/nodemaker/blacklist.hpp"
#include "ferrowind/nodemaker/filesystem_node.hpp"
#include "ferrowind/upload/uploadable.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowind::grid {
class StorageFarmBroker;
}  // namespace ferrowind::grid

namespace ferrowind::upload {
class Uploader;
}  // namespace ferrowind::upload

namespace ferrowind::client {
class History;
class KeyGenerator;
class Terminator;
}  // namespace ferrowind::client

namespace ferrowind::nodemaker {

using mutable_::MDMF_VERSION;
using mutable_::SDMF_VERSION;

// The default mutable format of a [client]mutable.format value: MDMF when it is "MDMF" in
// any case, else SDMF.
int mutable_format_setting(std::string_view value);

// A child of a new directory: its node and its metadata (a JSON object).
struct Child {
  NodePtr node;
  std::shared_ptr<const nlohmann::json> metadata;
};
using Children = std::map<std::string, Child>;

class NodeMaker {
 public:
  struct Parts {
    boost::asio::any_io_executor executor;
    grid::StorageFarmBroker* storage_broker = nullptr;
    // What file nodes are given besides the executor and the broker's servers (all optional):
    // the worker for hashing and decoding, the terminator and history of downloads, the
    // statistics counter.
    runtime::WorkerPool* worker = nullptr;
    download::ITerminator* download_terminator = nullptr;
    download::IDownloadHistory* download_history = nullptr;
    download::StatsCounter count;
    const upload::SecretHolder* secret_holder = nullptr;
    upload::Uploader* uploader = nullptr;  // may be null where nothing is uploaded
    // For mutable files and directories (may be null until they exist).
    client::History* history = nullptr;
    client::Terminator* terminator = nullptr;
    client::KeyGenerator* key_generator = nullptr;
    // Shared with the uploader: "k", "happy", "n", "max_segment_size".
    const upload::EncodingDefaults* encoding_parameters = nullptr;
    int mutable_file_default = SDMF_VERSION;
    Blacklist* blacklist = nullptr;  // none: nothing is prohibited
  };

  // Preconditions: the broker, the secret holder and the encoding parameters are given.
  explicit NodeMaker(Parts parts);
  virtual ~NodeMaker();
  NodeMaker(const NodeMaker&) = delete;
  NodeMaker& operator=(const NodeMaker&) = delete;

  // The node for a write cap and/or read cap (empty strings count as absent). With neither,
  // an UnknownNode with no caps. `deep_immutable`: the caps were found where only deeply
  // immutable objects may be; `name`: the child name that errors carry.
  NodePtr create_from_cap(const CapText& write_cap, const CapText& read_cap = std::nullopt,
                          bool deep_immutable = false, std::string_view name = caps::UNKNOWN_NAME);

  // Not available yet in this build: each fails with download::NotAvailableYet.
  boost::asio::awaitable<NodePtr> create_mutable_file(std::optional<std::string> contents = std::nullopt,
                                                      std::optional<int> version = std::nullopt);
  // Every child needs metadata (a precondition) and must carry no error (raise_error).
  boost::asio::awaitable<NodePtr> create_new_mutable_directory(Children initial_children = {},
                                                               std::optional<int> version = std::nullopt);
  boost::asio::awaitable<NodePtr> create_immutable_directory(
      Children children, std::optional<std::string> convergence = std::nullopt);

  int mutable_file_default() const { return parts_.mutable_file_default; }
  const upload::EncodingDefaults& encoding_parameters() const { return *parts_.encoding_parameters; }
  Blacklist* blacklist() const { return parts_.blacklist; }
  // Live entries of the node cache.
  std::size_t cached_nodes() const;
  // Entries of the node cache, dead ones included (they are swept as it grows).
  std::size_t cache_entries() const { return cache_.size(); }

 protected:
  // The mutable rows of the type table: a mutable file node for an SSK or MDMF cap (read-write
  // or read-only), a directory node for a directory cap. Not built yet: NotAvailableYet.
  virtual NodePtr make_mutable_file_node(const caps::CapPtr& cap);
  virtual NodePtr make_directory_node(const caps::CapPtr& cap);

 private:
  NodePtr make_node(const caps::CapPtr& cap, const CapText& write_cap, const CapText& read_cap,
                    bool deep_immutable, std::string_view name);
  NodePtr checked(NodePtr node);
  void remember(const std::string& key, const NodePtr& node);

  Parts parts_;
  download::FileNodeContext file_context_;
  std::map<std::string, std::weak_ptr<IFilesystemNode>> cache_;
  // The cache is swept of dead entries when it reaches this size.
  std::size_t sweep_at_ = 64;
};

}  // namespace ferrowind::nodemaker

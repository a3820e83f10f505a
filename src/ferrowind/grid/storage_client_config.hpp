#pragma once
// What the storage broker reads from the node's configuration, and the client side of
// storage plugins.

#include "ferrowind/grid/announcement.hpp"
#include "ferrowind/grid/storage_client.hpp"
#include "remote/remote_reference.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ferrowind::config {
class Config;
}

namespace ferrowind::grid {

using PluginOptions = std::map<std::string, std::string>;

struct StorageClientConfig {
  // Server IDs from [client]peers.preferred, most preferred first.
  std::vector<std::string> preferred_peers;
  // Each name of [client]storage.plugins, in the listed order, with the keys of section
  // "storageclient.plugins.<name>" (empty when the section is absent).
  std::vector<std::pair<std::string, PluginOptions>> storage_plugins;

  // Comma lists split, items blank-stripped, empty items dropped. Throws the configuration
  // failures of reading the keys.
  static StorageClientConfig from_node_config(const config::Config& config);
};

// The client side of a storage plugin: a storage interface for a server that offers the
// plugin in its announcement's "storage-options".
class ClientStoragePlugin {
 public:
  virtual ~ClientStoragePlugin() = default;
  virtual const std::string& name() const = 0;
  // `options`: this node's settings of the plugin; `announcement`: the server's
  // announcement; `current_reference`: the server's current reference to the plugin's
  // storage server (invalid while not connected).
  virtual std::shared_ptr<IStorageServer> get_storage_client(
      const PluginOptions& options, const Announcement& announcement,
      std::function<remote::RemoteReference()> current_reference) = 0;
};

// The plugins installed in this build, found by name. No plugin exists yet.
using InstalledPlugins = std::vector<std::shared_ptr<ClientStoragePlugin>>;

}  // namespace ferrowind::grid

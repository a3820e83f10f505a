#pragma once
// Server-side storage plugins: objects that offer a storage server of their own beside (or
// instead of) the node's anonymous one, announced under "storage-options". The plugins
// installed in this build are listed by installed_storage_plugins(): none yet, so a node that
// enables any ([storage]plugins) refuses to start.

#include "ferrowind/config/config.hpp"
#include "ferrowind/grid/announcement.hpp"
#include "remote/referenceable.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ferrowind::storage {
class StorageServer;
}  // namespace ferrowind::storage

namespace ferrowind::client {

// What a plugin announces, and the object to publish on the node's listener.
struct AnnounceableStorageServer {
  grid::Announcement announcement;
  std::shared_ptr<remote::Referenceable> storage_server;
};

class IRemoteStoragePlugin {
 public:
  virtual ~IRemoteStoragePlugin() = default;
  virtual const std::string& name() const = 0;
  // `configuration`: the keys of section "storageserver.plugins.<name>";
  // `get_anonymous_storage_server` gives the node's own storage server.
  virtual AnnounceableStorageServer get_storage_server(
      const std::map<std::string, std::string>& configuration,
      const std::function<storage::StorageServer&()>& get_anonymous_storage_server) = 0;
};

using StoragePlugins = std::vector<std::shared_ptr<IRemoteStoragePlugin>>;

// The server-side storage plugins of this build (none).
StoragePlugins installed_storage_plugins();

// The names in [storage]plugins (split at ",", empty items dropped, the others as written).
std::vector<std::string> enabled_storage_plugin_names(const config::Config& config);

// The installed plugins among the enabled names, in order of name. An enabled name without a
// plugin fails with UnknownConfigError "Storage plugins {'a', 'b'} are enabled but not known
// on this system." (the unknown names, sorted).
StoragePlugins enabled_storage_plugins(const config::Config& config, const StoragePlugins& installed);

}  // namespace ferrowind::client

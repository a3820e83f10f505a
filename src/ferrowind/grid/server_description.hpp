#pragma once
// What the storage broker makes of a server's announcement, before any connection: the
// storage system to use, the reference to connect to, the names shown, and the seeds that
// order servers (permutation seed) and derive secrets for it (lease and write-enabler
// seeds, the server's 20-byte tub ID).
//
// Announcements arrive from untrusted nodes (signed, but a node may sign anything), or
// from the operator's `private/servers.yaml`. Every field read here is checked for its
// type and form; a server that cannot be described fails with ServerDescriptionError,
// which refuses that one server only. Pure; any thread.

#include "ferrowind/grid/announcement.hpp"
#include "ferrowind/grid/storage_client_config.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ferrowind::grid {

class ServerDescriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class StorageSystem { Plugin, Anonymous, Null };

struct ServerDescription {
  StorageSystem system = StorageSystem::Null;
  // The reference to connect to: the plugin option's "storage-server-FURL" or the
  // "anonymous-storage-FURL"; empty for the null storage. Secret: never logged.
  std::string furl;
  // For plugin storage: the plugin and this node's options for it.
  std::shared_ptr<ClientStoragePlugin> plugin;
  PluginOptions plugin_options;

  std::string nickname;
  std::string name;      // short name
  std::string longname;  // the server ID
  std::string permutation_seed;
  std::string tubid;       // 20 bytes (32 for the null storage)
  std::string lease_seed;  // the tub ID
  // The permutation seed is the SHA-256 of the server ID: other clients may order this
  // server differently.
  bool seed_from_server_id = false;
};

// The SHA-256 digest of `data`.
std::string sha256(std::string_view data);

// Describes the server `server_id` from its announcement. The storage system: the first
// enabled plugin (in configured order) that the announcement's "storage-options" offers;
// else the anonymous storage when "anonymous-storage-FURL" is present; else the null
// storage. Failures (ServerDescriptionError): "<name> not installed" for an enabled plugin
// that is not installed; a reference that is not a furl; a "permutation-seed-base32" that
// is not base-32 text; values of the wrong type.
ServerDescription describe_server(std::string_view server_id, const Announcement& announcement,
                                  const StorageClientConfig& config,
                                  const InstalledPlugins& plugins);

}  // namespace ferrowind::grid

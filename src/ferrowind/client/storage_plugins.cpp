/*
 * Matches the names enabled in [storage]plugins against the installed plugins, and fails on any
 * enabled name that has no plugin.
 */
#include "ferrowind/client/storage_plugins.hpp"

#include "ferrowind/config/config_values.hpp"
#include "ferrowind/util/quote_output.hpp"

#include <algorithm>
#include <set>

namespace ferrowind::client {

StoragePlugins installed_storage_plugins() { return {}; }

std::vector<std::string> enabled_storage_plugin_names(const config::Config& config) {
  return config::split_comma_list(config.get_config("storage", "plugins", ""), config::CommaItems::nonempty);
}

StoragePlugins enabled_storage_plugins(const config::Config& config, const StoragePlugins& installed) {
  const std::vector<std::string> names = enabled_storage_plugin_names(config);
  // Duplicate names collapse here. Every installed plugin whose name matches is kept, however many
  // share that name.
  const std::set<std::string> wanted(names.begin(), names.end());
  std::set<std::string> unknown = wanted;
  StoragePlugins enabled;
  for (const auto& plugin : installed) {
    if (wanted.count(plugin->name())) {
      enabled.push_back(plugin);
      unknown.erase(plugin->name());
    }
  }
  // The unknown names come from a std::set, so the message lists them sorted, e.g. "{'a', 'b'}".
  if (!unknown.empty()) {
    std::string shown;
    for (const std::string& name : unknown) {
      shown += (shown.empty() ? "'" : ", '") + util::quote_output(name, false) + "'";
    }
    throw config::UnknownConfigError("Storage plugins {" + shown + "} are enabled but not known on this system.");
  }
  // Sorting by name makes the result independent of the order of the installed list.
  std::sort(enabled.begin(), enabled.end(), [](const auto& a, const auto& b) { return a->name() < b->name(); });
  return enabled;
}

}  // namespace ferrowind::client

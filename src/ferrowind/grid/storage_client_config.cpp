/*
 * Reads the storage broker's settings from the node configuration: the [client] list of preferred
 * peers and the [client] list of storage plugins. Each plugin also gets the key-value pairs of its
 * own "storageclient.plugins.<name>" section. Both lists are comma-separated text, split by the
 * local helpers.
 */
#include "ferrowind/grid/storage_client_config.hpp"

#include "ferrowind/config/config.hpp"

namespace ferrowind::grid {

namespace {

// Trims spaces, tabs, CR and LF from both ends; for example "  a b \n" becomes "a b", and an
// all-blank input gives "".
std::string strip_blanks(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  std::size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> comma_list(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // The `<=` also handles the text after the last comma. For "a,,b," the items are "a", "", "b",
  // "", and the loop ends at start 5; the empty items are dropped, leaving ["a", "b"]. Empty text
  // gives no items.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string item = strip_blanks(text.substr(start, comma - start));
    if (!item.empty()) items.push_back(std::move(item));
    start = comma + 1;
  }
  return items;
}

}  // namespace

StorageClientConfig StorageClientConfig::from_node_config(const config::Config& config) {
  StorageClientConfig result;
  result.preferred_peers = comma_list(config.get_config("client", "peers.preferred", ""));
  for (const std::string& name : comma_list(config.get_config("client", "storage.plugins", ""))) {
    PluginOptions options;
    // A plugin with no section gets empty options. A name listed twice gets two entries, in list
    // order.
    for (auto& [key, value] : config.items("storageclient.plugins." + name, {})) {
      options[key] = value;
    }
    result.storage_plugins.emplace_back(name, std::move(options));
  }
  return result;
}

}  // namespace ferrowind::grid

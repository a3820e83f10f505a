/*
 * Describes which sections and keys a node accepts and checks a parsed INI document against them.
 * Each ValidConfiguration answers from its fixed table first and falls back to its optional
 * predicates. update builds the union of two, so client nodes extend the common set.
 * validate_config walks the document and throws on the first name that is not accepted.
 */
#include "ferrowind/config/valid_configuration.hpp"

#include "ferrowind/config/config_errors.hpp"
#include "ferrowind/config/ini_document.hpp"

namespace ferrowind::config {

namespace {

bool is_plugin_section(std::string_view section) {
  return section.starts_with("storageserver.plugins.") ||
         section.starts_with("storageclient.plugins.");
}

}  // namespace

ValidConfiguration::ValidConfiguration(Table table, SectionPredicate is_valid_section,
                                       ItemPredicate is_valid_item)
    : table_(std::move(table)),
      is_valid_section_(std::move(is_valid_section)),
      is_valid_item_(std::move(is_valid_item)) {}

ValidConfiguration ValidConfiguration::everything() {
  return ValidConfiguration({}, [](std::string_view) { return true; },
                            [](std::string_view, std::string_view) { return true; });
}

// Empty table and null predicates, so every section and every key is refused.
ValidConfiguration ValidConfiguration::nothing() { return ValidConfiguration({}); }

bool ValidConfiguration::is_valid_section(std::string_view section) const {
  // std::less<> lets the string_view be looked up without building a string; a null predicate
  // accepts nothing.
  return table_.contains(section) || (is_valid_section_ && is_valid_section_(section));
}

bool ValidConfiguration::is_valid_item(std::string_view section, std::string_view key) const {
  // A section in the table allows only its listed keys unless the predicate also accepts them.
  // ("client", "nickname") is refused, while ("storageclient.plugins.x", "any") passes through the
  // client predicate.
  if (auto it = table_.find(section); it != table_.end() && it->second.contains(key)) return true;
  return is_valid_item_ && is_valid_item_(section, key);
}

ValidConfiguration ValidConfiguration::update(const ValidConfiguration& other) const {
  Table merged = table_;
  // Whole key sets are replaced, not merged: a section listed in both keeps only other's keys.
  for (const auto& [section, keys] : other.table_) merged[section] = keys;
  // The predicates are captured by value, so the result stays usable after this and other are
  // gone.
  SectionPredicate sections = [mine = is_valid_section_, theirs = other.is_valid_section_](
                                  std::string_view section) {
    return (mine && mine(section)) || (theirs && theirs(section));
  };
  ItemPredicate items = [mine = is_valid_item_, theirs = other.is_valid_item_](
                            std::string_view section, std::string_view key) {
    return (mine && mine(section, key)) || (theirs && theirs(section, key));
  };
  return ValidConfiguration(std::move(merged), std::move(sections), std::move(items));
}

ValidConfiguration common_valid_config() {
  return ValidConfiguration({
      {"connections", {"tcp"}},
      {"node",
       {"log_gatherer.furl", "nickname", "reveal-ip-address", "tempdir", "timeout.disconnect",
        "timeout.keepalive", "tub.location", "tub.port", "web.port", "web.static"}},
      {"i2p",
       {"enabled", "i2p.configdir", "i2p.executable", "launch", "sam.port", "dest", "dest.port",
        "dest.private_key_file"}},
      {"tor",
       {"control.port", "enabled", "launch", "socks.port", "tor.executable", "onion",
        "onion.local_port", "onion.external_port", "onion.private_key_file"}},
  });
}

ValidConfiguration client_valid_config() {
  ValidConfiguration client_only(
      {
          {"client",
           {"helper.furl", "introducer.furl", "key_generator.furl", "mutable.format",
            "peers.preferred", "shares.happy", "shares.needed", "shares.total",
            "storage.plugins"}},
          {"storage",
           {"debug_discard", "enabled", "anonymous", "expire.cutoff_date", "expire.enabled",
            "expire.immutable", "expire.mode", "expire.override_lease_duration",
            "expire.mutable", "plugins", "readonly", "reserved_space", "storage_dir"}},
          {"helper", {"enabled"}},
          {"sftpd", {"accounts.file", "enabled", "host_privkey_file", "host_pubkey_file", "port"}},
      },
      is_plugin_section,
      [](std::string_view section, std::string_view) { return is_plugin_section(section); });
  // client_only lists no section of the common table, so the replacement rule of update leaves all
  // the common keys in place.
  return common_valid_config().update(client_only);
}


void validate_config(std::string_view fname, const IniDocument& config,
                     const ValidConfiguration& valid) {
  // Sections are checked in the order section_names gives them, each before its keys, so an
  // unknown section is reported even when its keys are unknown too.
  for (const std::string& section : config.section_names()) {
    if (!valid.is_valid_section(section)) {
      throw UnknownConfigError("'" + std::string(fname) + "' contains unknown section [" +
                               section + "]");
    }
    for (const std::string& key : config.keys(section)) {
      if (!valid.is_valid_item(section, key)) {
        throw UnknownConfigError("'" + std::string(fname) + "' section [" + section +
                                 "] contains unknown option '" + key + "'");
      }
    }
  }
}

}  // namespace ferrowind::config

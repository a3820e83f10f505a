/*
 * Turns a server's announcement and the client's storage configuration into a ServerDescription.
 * It picks the storage system: the first configured plugin the server offers, else anonymous
 * storage, else null. It also gives the furl to dial, the 20-byte tub ID decoded from that furl,
 * display names and the permutation seed. Every rejection is thrown as ServerDescriptionError
 * through refuse, and sha256 supplies the seeds when neither the announcement nor the ID gives
 * one.
 */
#include "ferrowind/grid/server_description.hpp"

#include "ferrowind/util/base32.hpp"
#include "remote/failure.hpp"
#include "remote/furl.hpp"
#include "remote/identity.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace ferrowind::grid {

namespace {

[[noreturn]] void refuse(const std::string& why) { throw ServerDescriptionError(why); }

bool is_alnum_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first option of "storage-options" named `name`, or nullptr. Entries that are not
// objects, and a value that is not a list, offer nothing.
const Announcement* offered_option(const Announcement& announcement, const std::string& name) {
  // A missing or non-list "storage-options" offers nothing. Among the matching entries, the first
  // one wins.
  auto options = announcement.find("storage-options");
  if (options == announcement.end() || !options->is_array()) return nullptr;
  for (const Announcement& option : *options) {
    if (!option.is_object()) continue;
    auto option_name = option.find("name");
    if (option_name != option.end() && option_name->is_string() &&
        option_name->get_ref<const std::string&>() == name) {
      return &option;
    }
  }
  return nullptr;
}

std::string required_text(const Announcement& object, const char* key, const char* where) {
  auto it = object.find(key);
  if (it == object.end()) refuse(std::string(where) + " has no '" + key + "'");
  if (!it->is_string()) refuse(std::string(where) + "'s '" + key + "' is not text");
  return it->get<std::string>();
}

std::string tubid_of(const std::string& furl) {
  remote::Furl parsed;
  try {
    parsed = remote::parse_furl(furl);
  } catch (const remote::BadFurlError& e) {
    refuse(std::string("the server's reference is malformed: ") + e.what());
  }
  // The tub ID is lowercased before decoding. It must pass is_tub_id and decode from base-32 to
  // exactly 20 bytes, or it is refused.
  std::string tubid = parsed.tub_id;
  std::transform(tubid.begin(), tubid.end(), tubid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::optional<std::string> bytes = util::try_a2b(tubid);
  if (!remote::is_tub_id(tubid) || !bytes || bytes->size() != 20) {
    refuse("the server's reference does not name a tub ID");
  }
  return *bytes;
}

}  // namespace

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // If the digest fails, an exception is thrown rather than a partial result returned.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

ServerDescription describe_server(std::string_view server_id, const Announcement& announcement,
                                  const StorageClientConfig& config,
                                  const InstalledPlugins& plugins) {
  if (!announcement.is_object()) refuse("the announcement is not a mapping");
  ServerDescription d;
  // Every configured plugin must be installed, even after one has been chosen. The first one in
  // configuration order that the announcement offers is used, and later ones are only checked.
  for (const auto& plugin : config.storage_plugins) {
    const std::string& name = plugin.first;
    const PluginOptions& options = plugin.second;
    auto installed = std::find_if(plugins.begin(), plugins.end(),
                                  [&](const auto& p) { return p && p->name() == name; });
    if (installed == plugins.end()) refuse(name + " not installed");
    if (d.system == StorageSystem::Plugin) continue;
    if (const Announcement* option = offered_option(announcement, name)) {
      d.system = StorageSystem::Plugin;
      d.furl = required_text(*option, "storage-server-FURL", "the storage option");
      d.plugin = *installed;
      d.plugin_options = options;
    }
  }
  // Anonymous storage is chosen only when no plugin matched. A FURL that is present but not text
  // is refused.
  if (d.system != StorageSystem::Plugin && announcement.contains("anonymous-storage-FURL")) {
    d.system = StorageSystem::Anonymous;
    d.furl = required_text(announcement, "anonymous-storage-FURL", "the announcement");
  }
  if (d.system == StorageSystem::Null) {
    d.name = "<unsupported>";
    d.longname = "<storage with unsupported protocol>";
    // Null storage gets fixed names and all three seeds set to the hash of empty input; no furl is
    // parsed.
    d.permutation_seed = d.tubid = d.lease_seed = sha256("");
    return d;
  }

  d.tubid = tubid_of(d.furl);
  d.lease_seed = d.tubid;
  d.longname = std::string(server_id);
  // For an ID without the prefix, "abcdefghijk" gives the name "abcdefgh". With the prefix, the
  // eight characters after it are used instead.
  d.name = server_id.starts_with(V0_PREFIX) ? std::string(server_id.substr(V0_PREFIX.size(), 8))
                                            : std::string(server_id.substr(0, 8));
  auto nickname = announcement.find("nickname");
  // A missing or non-text nickname is ignored, leaving the default.
  if (nickname != announcement.end() && nickname->is_string()) d.nickname = nickname->get<std::string>();

  if (announcement.contains("permutation-seed-base32")) {
    std::string text = required_text(announcement, "permutation-seed-base32", "the announcement");
    std::optional<std::string> seed = util::try_a2b(text);
    if (!seed) refuse("the announcement's 'permutation-seed-base32' is not base-32");
    d.permutation_seed = std::move(*seed);
  } else if (server_id.size() == V0_PREFIX.size() + 52 && server_id.starts_with(V0_PREFIX) &&
             std::all_of(server_id.begin() + V0_PREFIX.size(), server_id.end(), is_alnum_ascii)) {
    std::optional<std::string> seed = util::try_a2b(server_id.substr(V0_PREFIX.size()));
    if (!seed) refuse("the server ID after 'v0-' is not base-32");
    d.permutation_seed = std::move(*seed);
  } else {
    // As a last resort, the hash of the whole ID is used and flagged, so the constructor logs that
    // other clients may order this server differently.
    d.permutation_seed = sha256(server_id);
    d.seed_from_server_id = true;
  }
  return d;
}

}  // namespace ferrowind::grid

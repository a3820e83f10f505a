/*
 * Loads a node's configuration from varno.cfg in its base directory and answers typed lookups of
 * entries, of plain files in the directory and of private files under private/. read_config
 * refuses a directory that still holds old-layout files, then parses and validates the INI text
 * and builds a Config with absolute paths. set_config serializes, re-parses and validates the
 * whole document before writing and adopting it, so the object matches what the next start reads.
 * create_node_dir prepares the directory and an owner-only private/.
 */
#include "ferrowind/config/config.hpp"

#include "ferrowind/config/config_log.hpp"
#include "ferrowind/config/config_values.hpp"
#include "ferrowind/util/durable_file.hpp"
#include "ferrowind/util/quote_output.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace ferrowind::config {

using util::quote_output;

// Text meant for the README that create_node_dir writes into private/.
const std::string_view PRIV_README =
    "This directory contains files which contain private data for the Varno node, such as\n"
    "private keys. On Unix-like systems, the permissions on this directory are set to\n"
    "disallow users other than its owner from reading the contents of the files. See the\n"
    "'configuration' documentation for details.\n";

namespace {

// Files of the configuration layout from before "varno.cfg": their settings would be
// silently ignored now, so their presence stops the node.
constexpr std::string_view OLD_CONFIG_FILES[] = {
    "nickname",          "webport",           "keepalive_timeout",  "log_gatherer.furl",
    "disconnect_timeout", "advertised_ip_addresses", "introducer.furl", "helper.furl",
    "key_generator.furl", "stats_gatherer.furl", "no_storage",      "readonly_storage",
    "sizelimit",         "debug_discard_storage", "run_helper",
};

// Private files can be read and written by the owner only; the directory also gives the owner
// search permission.
constexpr mode_t PRIVATE_FILE_MODE = 0600;
constexpr mode_t PRIVATE_DIRECTORY_MODE = 0700;

void error_about_old_config_files(const std::filesystem::path& basedir,
                                  const std::vector<std::string>& generated_files) {
  std::vector<std::filesystem::path> found;
  for (std::string_view name : OLD_CONFIG_FILES) {
    // Files the caller names as generated are skipped, so a file the node writes itself is not
    // mistaken for old configuration.
    if (std::find(generated_files.begin(), generated_files.end(), name) != generated_files.end()) {
      continue;
    }
    std::error_code error;
    // With the error_code overload, an entry that cannot be checked counts as absent instead of
    // throwing.
    if (std::filesystem::exists(basedir / name, error)) found.push_back(basedir / name);
  }
  if (!found.empty()) {
    // The message is logged before it is thrown.
    OldConfigError failure(found);
    log_config_message(failure.what());
    throw failure;
  }
}

// The file's content, or nothing when it does not exist; any other failure is a ConfigError.
std::optional<std::string> read_config_file(const std::filesystem::path& path) {
  try {
    return util::read_file_if_exists(path);
  } catch (const std::filesystem::filesystem_error& error) {
    throw ConfigError("Unable to read " + quote_output(path.string()) + ": " +
                      error.code().message());
  }
}

// The file's content without surrounding blanks; MissingConfigEntry when it does not exist.
std::string read_required_config_file(const std::filesystem::path& path) {
  const std::optional<std::string> content = read_config_file(path);
  if (!content) {
    throw MissingConfigEntry("The required configuration file " + quote_output(path.string()) +
                             " is missing.");
  }
  return std::string(strip_blanks(*content));
}

// Sections and keys in the same order: what set_config checks after a round trip through
// the INI text, to catch names that the text cannot carry (line breaks, "=", "]", ...).
bool same_layout(const IniDocument& a, const IniDocument& b) {
  // Section names, and each section's keys, must match in the same order; values are not compared.
  if (a.section_names() != b.section_names()) return false;
  for (const std::string& section : a.section_names()) {
    if (a.keys(section) != b.keys(section)) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path expand_user(const std::filesystem::path& path) {
  std::string text = path.string();
  // Only a leading '~' is expanded: "~/x" uses the caller's home and "~name/x" the home of that
  // user. Any other path comes back unchanged.
  if (!text.starts_with('~')) return path;
  std::size_t slash = text.find('/');
  std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : text.substr(slash);
  std::string home;
  // HOME is used only for a bare "~", and only when it is set and not empty; otherwise the
  // password database is asked for the current user.
  if (const char* env = std::getenv("HOME"); user.empty() && env != nullptr && *env != '\0') {
    home = env;
  } else {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    int status = user.empty()
                     ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result)
                     : ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &result);
    if (status != 0 || !result) return path;  // as the shell does: an unknown user stays as written
    home = entry.pw_dir;
  }
  while (home.size() > 1 && home.ends_with('/')) home.pop_back();
  return home + rest;
}


std::filesystem::path absolute_expanded_path(const std::filesystem::path& path) {
  // lexically_normal removes "." and ".." parts but can leave a trailing slash ("/srv/node/."
  // becomes "/srv/node/"), which the loop below trims.
  std::filesystem::path absolute = std::filesystem::absolute(expand_user(path)).lexically_normal();
  std::string text = absolute.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

namespace {

Config config_from_text(const std::filesystem::path& basedir, std::string_view portnumfile,
                        std::string_view text,
                        const std::optional<std::filesystem::path>& config_path,
                        const ValidConfiguration& valid_config) {
  std::string source = config_path ? config_path->string() : "<string>";
  IniDocument document = IniDocument::parse(text, source);
  // The document is checked against valid_config before any Config exists, so a failed check
  // leaves nothing half-built.
  validate_config(source, document, valid_config);
  std::filesystem::path absolute = absolute_expanded_path(basedir);
  // The port-number file is resolved inside the absolute base directory.
  return Config(std::move(document), absolute / portnumfile, absolute, config_path, valid_config);
}

}  // namespace

Config::Config(IniDocument config, std::filesystem::path portnum_fname,
               std::filesystem::path basedir, std::optional<std::filesystem::path> config_path,
               ValidConfiguration valid_config_sections)
    : config_(std::move(config)),
      portnum_fname_(std::move(portnum_fname)),
      basedir_(std::move(basedir)),
      config_path_(std::move(config_path)),
      valid_config_sections_(std::move(valid_config_sections)) {
  // The nickname is cached here, and set_config refreshes it when it adopts a new document.
  nickname_ = get_config("node", "nickname", "<unspecified>");
}

std::string Config::fname() const { return config_path_ ? config_path_->string() : "<string>"; }

std::optional<std::string> Config::try_get_config(std::string_view section,
                                                  std::string_view option) const {
  // Option names are lowercased; section names are used as given.
  std::string key = lower_ascii(option);
  std::optional<std::string> value = config_.get(section, key);
  // A '#' in the value of a key ending in ".furl" raises UnescapedHashError on every read.
  if (value && key.ends_with(".furl") && value->find('#') != std::string::npos) {
    throw UnescapedHashError(section, option, *value);
  }
  return value;
}

std::string Config::get_config(std::string_view section, std::string_view option) const {
  if (auto value = try_get_config(section, option)) return *value;
  // The message names the file and the entry as [section]option.
  throw MissingConfigEntry(quote_output(fname()) + " is missing the [" + std::string(section) +
                           "]" + std::string(option) + " entry");
}

std::string Config::get_config(std::string_view section, std::string_view option,
                               std::string_view default_value) const {
  if (auto value = try_get_config(section, option)) return *value;
  return std::string(default_value);
}

bool Config::get_config_bool(std::string_view section, std::string_view option) const {
  std::string value = get_config(section, option);
  try {
    return parse_boolean(value);
  } catch (const ConfigValueError& error) {
    throw ConfigValueError(fname() + " [" + std::string(section) + "]" + std::string(option) +
                           ": " + error.what());
  }
}

bool Config::get_config_bool(std::string_view section, std::string_view option,
                             bool default_value) const {
  // The default applies only when the entry is absent; a present but invalid value still throws.
  if (!try_get_config(section, option)) return default_value;
  return get_config_bool(section, option);
}

Config::Items Config::items(std::string_view section) const {
  if (!config_.has_section(section)) {
    throw MissingConfigEntry(quote_output(fname()) + " is missing the [" +
                             std::string(section) + "] section");
  }
  Items pairs;
  for (const std::string& key : config_.keys(section)) {
    // Pairs come in the order keys(section) gives the keys.
    pairs.emplace_back(key, *config_.get(section, key));
  }
  return pairs;
}

Config::Items Config::items(std::string_view section, Items default_value) const {
  // Only a missing section gives the default; an existing empty section gives an empty list.
  if (!config_.has_section(section)) return default_value;
  return items(section);
}

void Config::set_config(std::string_view section, std::string_view option,
                        std::string_view value) {
  std::string key = lower_ascii(option);
  if (key.ends_with(".furl") && value.find('#') != std::string_view::npos) {
    throw UnescapedHashError(section, option, value);
  }
  // The document's default section cannot be set by name.
  if (section == IniDocument::DEFAULT_SECTION) {
    throw ConfigValueError("Invalid section name: '" + std::string(section) + "'");
  }
  // The change is made on a flattened copy, so config_ stays as it was if any later step fails.
  IniDocument copy = config_.flattened();
  // Percent signs are escaped before the raw value is stored.
  copy.set_raw(section, key, escape_percent(value));
  std::string text = copy.serialize();
  // What goes to the file is what a later start will read; adopting exactly that keeps
  // this object and the file in step.
  auto cannot_write = [&] {
    return ConfigValueError("The configuration entry [" + std::string(section) + "]" +
                            std::string(option) + " cannot be written to " + fname());
  };
  IniDocument written;
  try {
    // Re-parsing the serialized text shows whether a later start can read it. A parse failure
    // means the entry cannot be expressed in the file.
    written = IniDocument::parse(text, fname());
  } catch (const ConfigParseError&) {
    throw cannot_write();
  }
  if (!same_layout(copy, written)) throw cannot_write();
  // The result is validated like a loaded file, so set_config cannot write an entry that
  // read_config would refuse.
  validate_config(fname(), written, valid_config_sections_);
  std::string new_nickname = written.get("node", "nickname").value_or("<unspecified>");
  // A Config made from a string has no file and is changed in memory only.
  if (config_path_) {
    try {
      util::write_file_durably(*config_path_, text);
    } catch (const std::filesystem::filesystem_error& error) {
      throw ConfigError("Unable to write " + quote_output(config_path_->string()) + ": " +
                        error.code().message());
    }
  }
  // The new document is adopted only after the write succeeded, so a failed write leaves this
  // object unchanged.
  config_ = std::move(written);
  nickname_ = std::move(new_nickname);
}

std::optional<std::string> Config::get_config_from_file(std::string_view name,
                                                        bool required) const {
  std::filesystem::path path = get_config_path(name);
  // A missing required file throws MissingConfigEntry; a missing optional one gives no value.
  if (required) return read_required_config_file(path);
  const std::optional<std::string> content = read_config_file(path);
  if (!content) return std::nullopt;
  return std::string(strip_blanks(*content));
}

void Config::write_config_file(std::string_view name, std::string_view value) const {
  std::filesystem::path path = get_config_path(name);
  try {
    // A failed write is logged as WEIRD and not thrown, so the caller goes on without the file.
    util::write_file_durably(path, value);
  } catch (const std::filesystem::filesystem_error& error) {
    log_config_message("Unable to write config file '" + path.string() + "': " +
                           error.code().message(),
                       runtime::Level::WEIRD);
  }
}

std::string Config::get_private_config(std::string_view name) const {
  // A missing file throws MissingConfigEntry, and nothing is created.
  return read_required_config_file(get_private_path(name));
}

std::string Config::get_private_config(std::string_view name,
                                       std::string_view default_value) const {
  // The default is answered but not written, so the file stays absent.
  return read_or_create_private_config(name, [&] { return std::string(default_value); }, false);
}

std::string Config::get_or_create_private_config(std::string_view name) const {
  // Without a default there is nothing to create, so this acts as get_private_config and throws
  // when the file is missing.
  return get_private_config(name);
}

std::string Config::get_or_create_private_config(std::string_view name,
                                                 std::string_view default_value) const {
  return read_or_create_private_config(name, [&] { return std::string(default_value); }, true);
}

std::string Config::get_or_create_private_config(
    std::string_view name, const std::function<std::string()>& make_default) const {
  return read_or_create_private_config(name, make_default, true);
}

std::string Config::read_or_create_private_config(
    std::string_view name, const std::function<std::string()>& make_default, bool create) const {
  std::optional<std::string> content = read_config_file(get_private_path(name));
  if (!content) {
    // make_default runs only when the file is absent. The file gets the text unstripped and the
    // caller gets it stripped: a new secret text ending in "\n" is stored with its newline and
    // answered without it.
    content = make_default();
    if (create) write_private_config(name, *content);
  }
  return std::string(strip_blanks(*content));
}

void Config::write_private_config(std::string_view name, std::string_view value) const {
  std::filesystem::path path = get_private_path(name);
  try {
    // Every private file is written with mode 0600, whether it is new or replaces an older one.
    util::write_file_durably(path, value, PRIVATE_FILE_MODE);
  } catch (const std::filesystem::filesystem_error& error) {
    throw ConfigError("Unable to write " + quote_output(path.string()) + ": " +
                      error.code().message());
  }
}

IntroducerConfiguration Config::get_introducer_configuration() const {
  return read_introducer_configuration(*this);
}

Config config_from_string(const std::filesystem::path& basedir, std::string_view portnumfile,
                          std::string_view text, const ValidConfiguration& valid_config) {
  // Without a config path, fname() answers "<string>" and set_config writes nothing.
  return config_from_text(basedir, portnumfile, text, std::nullopt, valid_config);
}

Config read_config(const std::filesystem::path& basedir, std::string_view portnumfile,
                   const std::vector<std::string>& generated_files,
                   const ValidConfiguration& valid_config) {
  std::filesystem::path absolute = absolute_expanded_path(basedir);
  // Old-layout files are checked before varno.cfg is read, so their presence stops loading even
  // when varno.cfg is valid.
  error_about_old_config_files(absolute, generated_files);
  std::filesystem::path config_path = absolute / "varno.cfg";
  const std::optional<std::string> text = read_config_file(config_path);
  // A missing varno.cfg reads as empty text, which gives a configuration with no entries.
  return config_from_text(absolute, portnumfile, text.value_or(""), config_path, valid_config);
}

void create_node_dir(const std::filesystem::path& basedir, std::string_view readme_text) {
  std::filesystem::path private_dir = basedir / "private";
  try {
    // The secrets written into private/ must not be lost with a directory entry above them.
    util::create_directories_durably(basedir);
    // An existing private/ is left as it is: its mode is not reset and its README is not
    // rewritten.
    if (std::filesystem::exists(private_dir)) return;
    if (::mkdir(private_dir.c_str(), PRIVATE_DIRECTORY_MODE) != 0) {
      throw std::filesystem::filesystem_error("mkdir", private_dir,
                                              std::error_code(errno, std::generic_category()));
    }
    // The parent is flushed so that the new private/ entry survives a crash.
    util::sync_directory(basedir);
    // A umask can take bits away from the mode of mkdir; the owner needs all three.
    std::filesystem::permissions(private_dir,
                                 static_cast<std::filesystem::perms>(PRIVATE_DIRECTORY_MODE),
                                 std::filesystem::perm_options::replace);
    util::write_file_durably(private_dir / "README", readme_text);
  } catch (const std::system_error& error) {
    // filesystem_error derives from system_error, so failures of both the std::filesystem calls
    // and mkdir end here as a ConfigError.
    throw ConfigError("Unable to create the node directory " + quote_output(basedir.string()) +
                      ": " + error.code().message());
  }
}

}  // namespace ferrowind::config

#pragma once
// The node directory and its configuration.
//
// A node directory holds "varno.cfg" (the operator's settings, see ini_document.hpp for
// its text form and valid_configuration.hpp for the sections and keys a node accepts) and
// `private/` (mode 0700: secrets and generated references, one value per file, mode 0600).
// Config is the one object through which the rest of the node reads its settings. All of
// it runs on the event-loop thread during start-up (or on the command-line worker thread);
// it takes no locks.

#include "ferrowind/config/config_errors.hpp"
#include "ferrowind/config/ini_document.hpp"
#include "ferrowind/config/introducer_configuration.hpp"
#include "ferrowind/config/valid_configuration.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrowind::config {

// Written to "private/README" when create_node_dir makes `private/`.
extern const std::string_view PRIV_README;

class Config {
 public:
  // `basedir` is the absolute node directory; `config_path` is "varno.cfg" in it, or absent
  // for a configuration that lives only in memory. `config` must have been validated
  // against `valid_config_sections` (read_config and config_from_string do that).
  Config(IniDocument config, std::filesystem::path portnum_fname, std::filesystem::path basedir,
         std::optional<std::filesystem::path> config_path, ValidConfiguration valid_config_sections);

  // [node]nickname, "<unspecified>" when absent.
  const std::string& nickname() const { return nickname_; }
  // Absolute path of the port-number file ("client.port").
  const std::filesystem::path& portnum_fname() const { return portnum_fname_; }
  const std::optional<std::filesystem::path>& config_path() const { return config_path_; }
  const ValidConfiguration& valid_config_sections() const { return valid_config_sections_; }

  // The value of `option` (any case) in `section`, interpolated. A value of a key ending in
  // ".furl" that holds "#" throws UnescapedHashError; bad "%" syntax ConfigParseError.
  // Absent: MissingConfigEntry "<file> is missing the [<section>]<option> entry", or
  // `default_value`, or no value, by overload.
  std::string get_config(std::string_view section, std::string_view option) const;
  std::string get_config(std::string_view section, std::string_view option,
                         std::string_view default_value) const;
  std::optional<std::string> try_get_config(std::string_view section,
                                            std::string_view option) const;
  // As get_config, read as a boolean ("yes"/"no", "true"/"false", "on"/"off", "1"/"0" in any
  // case); any other text throws ConfigValueError.
  bool get_config_bool(std::string_view section, std::string_view option) const;
  bool get_config_bool(std::string_view section, std::string_view option,
                       bool default_value) const;

  // The (key, interpolated value) pairs of `section`, [DEFAULT]'s keys included. A missing
  // section throws MissingConfigEntry, or gives `default_value`.
  using Items = std::vector<std::pair<std::string, std::string>>;
  Items items(std::string_view section) const;
  Items items(std::string_view section, Items default_value) const;

  // Sets `option` of `section` (adding the section) to the literal `value`. The new
  // configuration is validated first, then written over "varno.cfg" atomically (when there
  // is a file), and only then adopted; on any failure both the file and this object keep
  // the old configuration. The rewritten file holds every value as read (interpolations
  // resolved, [DEFAULT] folded into each section, every "%" doubled; blanks around a value,
  // which only interpolation can produce, are lost) and loses comments.
  // Throws UnescapedHashError (".furl" value with "#"), UnknownConfigError, ConfigValueError
  // (a section or key that INI text cannot hold, or [DEFAULT]), ConfigParseError (a value
  // of the old configuration that cannot be interpolated), ConfigError (the file could not
  // be written).
  void set_config(std::string_view section, std::string_view option, std::string_view value);

  // Content of the file `name` in the node directory, blank-stripped; no value when it does
  // not exist, or MissingConfigEntry when `required`. Other read failures throw ConfigError.
  std::optional<std::string> get_config_from_file(std::string_view name,
                                                  bool required = false) const;
  // Writes the file `name` in the node directory atomically. A failure is logged
  // ("Unable to write config file '<path>'") and otherwise ignored.
  void write_config_file(std::string_view name, std::string_view value) const;

  // Blank-stripped content of "private/<name>". Missing: `default_value`, or
  // MissingConfigEntry "The required configuration file <path> is missing.". Other read
  // failures throw ConfigError.
  std::string get_private_config(std::string_view name) const;
  std::string get_private_config(std::string_view name, std::string_view default_value) const;
  // As get_private_config; when the file is missing and a default is given, the default
  // (or what `make_default` returns) is first written to "private/<name>" (mode 0600).
  std::string get_or_create_private_config(std::string_view name) const;
  std::string get_or_create_private_config(std::string_view name,
                                           std::string_view default_value) const;
  std::string get_or_create_private_config(std::string_view name,
                                           const std::function<std::string()>& make_default) const;
  // Replaces "private/<name>" atomically with `value`, mode 0600. Throws ConfigError.
  void write_private_config(std::string_view name, std::string_view value) const;

  // Absolute paths inside `private/` and inside the node directory (no parts: the
  // directory itself). An absolute part replaces what precedes it.
  template <class... Parts>
  std::filesystem::path get_private_path(const Parts&... parts) const {
    return ((basedir_ / "private") / ... / std::filesystem::path(parts));
  }
  template <class... Parts>
  std::filesystem::path get_config_path(const Parts&... parts) const {
    return (basedir_ / ... / std::filesystem::path(parts));
  }

  // Petname to (reference, cache file) of the introducers of this node, from
  // "private/introducers.yaml" and the deprecated [client]introducer.furl (which becomes
  // petname "default"). Throws ConfigValueError with the texts of
  // parse_introducers_yaml, "varno.cfg has invalid 'introducer.furl = None': to disable it
  // omit the key entirely", and "'default' introducer furl cannot be specified in varno.cfg
  // and introducers.yaml; please fix impossible configuration.".
  IntroducerConfiguration get_introducer_configuration() const;

 private:
  // Reads "private/<name>"; when missing, takes make_default() and, when `create`, writes it.
  std::string read_or_create_private_config(std::string_view name,
                                            const std::function<std::string()>& make_default,
                                            bool create) const;
  // The file name used in failure texts: the path of "varno.cfg", or "<string>".
  std::string fname() const;

  IniDocument config_;
  std::filesystem::path portnum_fname_;
  std::filesystem::path basedir_;
  std::optional<std::filesystem::path> config_path_;
  ValidConfiguration valid_config_sections_;
  std::string nickname_;
};

// Reads the node directory `basedir` ("~" expanded, made absolute): refuses old-style
// configuration files (OldConfigError; `generated_files` are names that this node kind
// writes itself and so are allowed), reads "varno.cfg" (a missing file is an empty
// configuration), parses it and validates it against `valid_config`. `portnumfile` is the
// name of the port-number file in the directory ("client.port").
Config read_config(const std::filesystem::path& basedir, std::string_view portnumfile,
                   const std::vector<std::string>& generated_files = {},
                   const ValidConfiguration& valid_config = common_valid_config());

// As read_config, from `text` in memory; the Config has no file and names itself
// "<string>" in failure texts.
Config config_from_string(const std::filesystem::path& basedir, std::string_view portnumfile,
                          std::string_view text,
                          const ValidConfiguration& valid_config = common_valid_config());

// Creates the node directory when missing; when `private/` is missing, creates it with mode
// 0700 and writes `readme_text` to "private/README". An existing `private/` is left alone.
// Throws ConfigError.
void create_node_dir(const std::filesystem::path& basedir, std::string_view readme_text = PRIV_README);

// A leading "~" or "~user" expanded as a shell does: "~" is $HOME (when set and not empty) or
// the password database's home of the current user, "~user" that user's home; a user the
// database does not know leaves the path as written. Other paths are returned unchanged.
std::filesystem::path expand_user(const std::filesystem::path& path);

// "~" and "~user" expanded, then absolute and lexically normal, without a trailing "/".
std::filesystem::path absolute_expanded_path(const std::filesystem::path& path);

}  // namespace ferrowind::config

#pragma once
// Failures of the node configuration: the node directory, "varno.cfg", the private files,
// the listener and connection settings and the introducer list. Every one of them ends the
// start-up of a node; their texts are what the operator sees ("Configuration error:" and
// the text), so they name the file, section and key at fault.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowind::config {

// A furl as failure texts and logs may show it: everything after its last "/" (the
// swissnum, which is the authority to use the object) is replaced by "<redacted>"; a text
// without "/" is replaced whole. "pb://tubid@tcp:h:1/secret" -> "pb://tubid@tcp:h:1/<redacted>".
std::string furl_for_display(std::string_view furl);

// Base of every configuration failure.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file is not an INI file we can read: not UTF-8, a line that is neither a section, an
// entry nor a comment, an entry before any section, or bad "%" interpolation syntax.
class ConfigParseError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

// A value that does not have the form its key needs (boolean, integer, size, duration, date,
// listener and handler settings, Tor and I2P settings, the introducer list).
class ConfigValueError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

// A section or key that the node kind does not know.
class UnknownConfigError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

// A required key or private file is absent.
class MissingConfigEntry : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

// A ".furl" value holds "#": references never contain it, so it is an unescaped comment.
// The text shows the value through furl_for_display.
class UnescapedHashError : public ConfigError {
 public:
  UnescapedHashError(std::string_view section, std::string_view option, std::string_view value);
};

// Files of the configuration layout that predates "varno.cfg" lie in the node directory.
class OldConfigError : public ConfigError {
 public:
  explicit OldConfigError(const std::vector<std::filesystem::path>& old_files);
};

// A listener port of 0: the node would get a new port on every start, which breaks the
// references that others hold.
class PortAssignmentRequired : public ConfigError {
 public:
  PortAssignmentRequired();
};

// A setting that would reveal the node's IP address while `reveal-IP-address` is false.
class PrivacyError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

}  // namespace ferrowind::config

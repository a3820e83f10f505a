/*
 * Builds the texts, shown to the operator, of the configuration failures that need more than a
 * plain message. The hash and old-file constructors build their text in anonymous helpers and pass
 * it to ConfigError. Values from the user go through quote_output, and a ".furl" value goes
 * through furl_for_display first, so its swissnum never reaches the text.
 */
#include "ferrowind/config/config_errors.hpp"

#include "ferrowind/util/quote_output.hpp"

namespace ferrowind::config {

using util::quote_output;

namespace {

std::string unescaped_hash_text(std::string_view section, std::string_view option,
                                std::string_view value) {
  // Only the value is redacted; the section and key stay readable, and the whole "[section]key =
  // value" entry is then quoted once.
  std::string entry = "[" + std::string(section) + "]" + std::string(option) + " = " +
                      furl_for_display(value);
  return "The configuration entry " + quote_output(entry) +
         " contained an unescaped '#' character.";
}

std::string old_config_text(const std::vector<std::filesystem::path>& old_files) {
  std::string text = "Found pre-Varno-PELM-v1.3 configuration file(s):\n";
  // Each old file is quoted on its own line, between the fixed heading and the pointer to the
  // historical docs.
  for (const auto& file : old_files) text += quote_output(file.string()) + "\n";
  text += "See docs/historical/configuration.rst.";
  return text;
}

}  // namespace

std::string furl_for_display(std::string_view furl) {
  constexpr std::string_view marker = "<redacted>";
  std::size_t slash = furl.rfind('/');
  if (slash == std::string_view::npos) return std::string(marker);
  return std::string(furl.substr(0, slash + 1)) + std::string(marker);
}

UnescapedHashError::UnescapedHashError(std::string_view section, std::string_view option,
                                       std::string_view value)
    : ConfigError(unescaped_hash_text(section, option, value)) {}

OldConfigError::OldConfigError(const std::vector<std::filesystem::path>& old_files)
    : ConfigError(old_config_text(old_files)) {}

PortAssignmentRequired::PortAssignmentRequired()
    : ConfigError("tub.port cannot be 0: you must choose.") {}

}  // namespace ferrowind::config

#pragma once
// The introducers a client node connects to: "private/introducers.yaml", plus the older
// single reference `[client]introducer.furl` of "varno.cfg".
//
// File form (YAML):
//   introducers:
//     <petname>:
//       furl: <introducer reference>
// A missing file means no introducers; a file with no document at all is refused.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowind::config {

class Config;

struct IntroducerEntry {
  std::string furl;
  std::filesystem::path cache_path;  // "private/introducer_<petname>_cache.yaml"

  bool operator==(const IntroducerEntry&) const = default;
};

// Petname to reference and announcement cache file.
using IntroducerConfiguration = std::map<std::string, IntroducerEntry>;

// Parses the text of "introducers.yaml" (`path` names it in failure texts) into petname to
// reference. Throws ConfigValueError: "Can't read '<path>'" when the text holds no
// document, "Introducer petnames [...] should have been str" and "Introducer fURLs [...]
// should have been str" for entries that are not text, and a text naming the file for YAML
// that does not parse or does not have the form above, or a petname that cannot be part of
// a file name.
std::map<std::string, std::string> parse_introducers_yaml(std::string_view text,
                                                          std::string_view path);

// The introducers of the node of `config` (see Config::get_introducer_configuration).
IntroducerConfiguration read_introducer_configuration(const Config& config);

}  // namespace ferrowind::config

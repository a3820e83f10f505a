#pragma once
// Announcements (JSON values) in YAML files: the cache of an introducer client and the
// operator's `private/servers.yaml`. Internal to this library: it exposes yaml-cpp types.
//
// Writing double-quotes every text, so a plain scalar read back is null, a boolean or a
// number; reading also takes plain text that an operator wrote by hand. Reading is bounded:
// MAX_ANNOUNCEMENT_DEPTH levels, and at most `budget` nodes (aliases can make a small file
// describe a huge tree).

#include "ferrowind/grid/announcement.hpp"

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string>

namespace ferrowind::grid {

struct YamlValueError {
  std::string why;
};

void emit_json(YAML::Emitter& out, const Announcement& value);

// Throws YamlValueError (or a YAML::Exception of the node).
Announcement yaml_to_json(const YAML::Node& node, std::size_t& budget);

// A YAML document from untrusted text: the first document, or a YAML::Exception.
YAML::Node load_yaml(std::string_view text);

}  // namespace ferrowind::grid

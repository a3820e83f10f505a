#include "ferrowind/scripts/aliases.hpp"

#include "ferrowind/scripts/common.hpp"
#include "ferrowind/scripts/quote_output.hpp"

#include <filesystem>

namespace ferrowind::scripts {

AliasMap parse_aliases(const std::optional<std::string>& root_dir_cap,
                       const std::optional<std::string>& aliases_file) {
  AliasMap aliases;
  if (root_dir_cap) {
    std::string cap = strip(*root_dir_cap);
    if (!cap.empty()) aliases[std::string(DEFAULT_ALIAS)] = cap;
  }
  if (!aliases_file) return aliases;
  if (!decode_utf8(*aliases_file)) throw VarnoError("The aliases file is not valid UTF-8 text.");

  std::string_view text = *aliases_file;
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = strip(text.substr(start, end - start));
    start = end + 1;
    ++line_number;
    if (line.empty() || line.starts_with("#")) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      // The line itself is not shown: it may hold a capability.
      throw VarnoError("Line " + std::to_string(line_number) +
                       " of the aliases file has no colon: it must be 'NAME: DIRCAP'.");
    }
    aliases[line.substr(0, colon)] = strip(std::string_view(line).substr(colon + 1));
  }
  return aliases;
}

AliasMap get_aliases(const std::string& nodedir) {
  std::filesystem::path base(nodedir);
  auto root_dir_cap = read_file_if_exists((base / "private" / "root_dir.cap").string());
  auto aliases_file = read_file_if_exists((base / "private" / "aliases").string());
  return parse_aliases(root_dir_cap, aliases_file);
}

}  // namespace ferrowind::scripts

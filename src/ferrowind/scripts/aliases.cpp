#include "ferrowind/scripts/aliases.hpp"

#include "ferrowind/ini_document.hpp"
#include "ferrowind/scripts/common.hpp"
#include "ferrowind/util/quote_output.hpp"

#include "ferrowind/uri.hpp"

#include <filesystem>

namespace ferrowind::scripts {

using util::quote_output;
using util::decode_utf8;

AliasMap parse_aliases(const std::optional<std::string>& root_dir_cap,
                       const std::optional<std::string>& aliases_file) {
  AliasMap aliases;
  if (root_dir_cap) {
    std::string cap(strip_blanks(*root_dir_cap));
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
    std::string line(strip_blanks(text.substr(start, end - start)));
    start = end + 1;
    ++line_number;
    if (line.empty() || line.starts_with("#")) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      // The line itself is not shown: it may hold a capability.
      throw VarnoError("Line " + std::to_string(line_number) +
                       " of the aliases file has no colon: it must be 'NAME: DIRCAP'.");
    }
    aliases[line.substr(0, colon)] = strip_blanks(std::string_view(line).substr(colon + 1));
  }
  return aliases;
}

AliasMap get_aliases(const std::string& nodedir) {
  std::filesystem::path base(nodedir);
  auto root_dir_cap = read_file_if_exists((base / "private" / "root_dir.cap").string());
  auto aliases_file = read_file_if_exists((base / "private" / "aliases").string());
  return parse_aliases(root_dir_cap, aliases_file);
}

namespace {

std::shared_ptr<const DirectoryCap> parse_dircap(std::string_view cap) {
  try {
    return from_string_dirnode(cap);
  } catch (const CapConstraintError&) {
    // The parser's message quotes the capability; a capability is a secret, so it is left
    // out here.
    throw VarnoError("error: the capability is not a directory capability");
  }
}

// The directory capability of alias `name`; precondition: `name` is in `aliases`.
std::string alias_dircap(const AliasMap& aliases, const std::string& name) {
  try {
    return normalise_dircap(aliases.at(name));
  } catch (const VarnoError&) {
    throw VarnoError("error: the alias " + quote_output(name) +
                     " does not hold a directory capability");
  }
}

// A path that names no alias.
AliasPath without_alias(const AliasMap& aliases, const std::string& path,
                        const std::optional<std::string>& default_alias) {
  if (!default_alias) return {DefaultAliasMarker{}, path};
  if (!aliases.contains(*default_alias)) {
    throw UnknownAliasError("No alias specified, and the default " + quote_output(*default_alias) +
                            " alias doesn't exist. To create it, use 'varno create-alias " +
                            *default_alias + "'.");
  }
  return {alias_dircap(aliases, *default_alias), path};
}

}  // namespace

std::string normalise_dircap(std::string_view cap) { return parse_dircap(cap)->to_string(); }

std::string readonly_dircap(std::string_view cap) {
  return parse_dircap(cap)->get_readonly()->to_string();
}

AliasPath get_alias(const AliasMap& aliases, std::string_view user_path,
                    const std::optional<std::string>& default_alias) {
  std::string path(strip_blanks(user_path, " "));
  if (has_uri_prefix(path)) {
    if (auto pos = path.find(":./"); pos != std::string::npos) {
      return {path.substr(0, pos), path.substr(pos + 3)};
    }
    if (auto pos = path.find('/'); pos != std::string::npos) {
      return {path.substr(0, pos), path.substr(pos + 1)};
    }
    return {path, ""};
  }
  std::size_t colon = path.find(':');
  if (colon == std::string::npos) return without_alias(aliases, path, default_alias);
  if (colon == 1 && !default_alias && platform_uses_drive_letters()) {
    return {DefaultAliasMarker{}, path};
  }
  std::string alias = path.substr(0, colon);
  if (alias.find('/') != std::string::npos) return without_alias(aliases, path, default_alias);
  if (!aliases.contains(alias)) {
    throw UnknownAliasError("Unknown alias " + quote_output(alias) +
                            ", please create it with 'varno add-alias' or 'varno create-alias'.");
  }
  return {alias_dircap(aliases, alias), path.substr(colon + 1)};
}

}  // namespace ferrowind::scripts

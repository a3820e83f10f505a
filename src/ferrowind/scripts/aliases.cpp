/*
 * Reads a node's alias definitions and resolves user paths against them. get_aliases reads
 * private/root_dir.cap and private/aliases, and parse_aliases turns their contents into a sorted
 * map. get_alias splits a user path into a root capability (or the default marker) and a path
 * inside it. The dircap helpers parse a value as a directory capability; on failure they raise
 * errors that show only the capability's kind and never the capability itself.
 */
#include "ferrowind/scripts/aliases.hpp"

#include "ferrowind/config/ini_document.hpp"
#include "ferrowind/scripts/common.hpp"
#include "ferrowind/util/quote_output.hpp"

#include "ferrowind/caps/uri.hpp"

#include <filesystem>

namespace ferrowind::scripts {

using util::quote_output;
using util::decode_utf8;

AliasMap parse_aliases(const std::optional<std::string>& root_dir_cap,
                       const std::optional<std::string>& aliases_file,
                       std::string_view aliases_path) {
  AliasMap aliases;
  if (root_dir_cap) {
    std::string cap(config::strip_blanks(*root_dir_cap));
    // A root_dir.cap holding only blanks defines no default alias.
    if (!cap.empty()) aliases[std::string(DEFAULT_ALIAS)] = cap;
  }
  if (!aliases_file) return aliases;
  // The whole file is checked before any line is parsed, so a bad byte fails the file even when it
  // sits in a comment line.
  if (!decode_utf8(*aliases_file)) {
    throw VarnoError("The alias file " + quote_output(aliases_path) +
                     " is not valid UTF-8 text. Fix or remove it.");
  }

  std::string_view text = *aliases_file;
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts. A final newline adds no empty line, because
    // start then equals the size and the loop ends.
    if (end == std::string_view::npos) end = text.size();
    std::string line(config::strip_blanks(text.substr(start, end - start)));
    start = end + 1;
    ++line_number;
    // Stripping happens first, so "  # note" is also a comment. line_number still counts skipped
    // lines, which keeps the reported numbers matching the file.
    if (line.empty() || line.starts_with("#")) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      // The line itself is not shown: it may hold a capability.
      throw VarnoError("Line " + std::to_string(line_number) + " of the alias file " +
                       quote_output(aliases_path) +
                       " has no colon: each line must be 'NAME: DIRCAP'. Fix or remove that "
                       "line.");
    }
    // The split is at the first colon, so capability values keep their own colons. The name loses
    // only outer blanks, so "docs : X" defines "docs ". A later line with the same name replaces
    // the earlier one.
    aliases[line.substr(0, colon)] = config::strip_blanks(std::string_view(line).substr(colon + 1));
  }
  return aliases;
}

AliasMap get_aliases(const std::string& nodedir) {
  std::filesystem::path base(nodedir);
  auto root_dir_cap = read_file_if_exists((base / "private" / "root_dir.cap").string());
  const std::string aliases_path = (base / "private" / "aliases").string();
  auto aliases_file = read_file_if_exists(aliases_path);
  return parse_aliases(root_dir_cap, aliases_file, aliases_path);
}

std::optional<std::string> alias_name_problem(std::string_view name) {
  // The checks run in a fixed order, so a name with several problems reports the first one. An
  // empty name gets past the colon and space checks and is caught by the empty check.
  if (name.find(':') != std::string_view::npos) return "Alias names cannot contain colons.";
  if (name.find(' ') != std::string_view::npos) return "Alias names cannot contain spaces.";
  if (name.empty()) return "Alias names cannot be empty.";
  const std::optional<std::u32string> characters = decode_utf8(name);
  if (!characters) return "Alias names must be UTF-8 text.";
  for (char32_t c : *characters) {
    // C0, DEL and C1: a line break would split the alias file's line, and the others are
    // stripped from line ends or invisible on a terminal.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      return "Alias names cannot contain control characters.";
    }
  }
  // front() is safe here because the empty name was refused above.
  if (name.front() == '#') return "Alias names cannot begin with '#'.";
  if (name.find('/') != std::string_view::npos) return "Alias names cannot contain '/'.";
  return std::nullopt;
}

namespace {

std::shared_ptr<const caps::DirectoryCap> parse_dircap(std::string_view cap) {
  try {
    return caps::from_string_dirnode(cap);
  } catch (const caps::CapConstraintError&) {
    // The parser's message quotes the capability; a capability is a secret, so only its
    // kind and short storage index are shown.
    throw VarnoError("error: the capability is " + caps::describe_cap(cap) +
                     ", not a directory capability");
  }
}

}  // namespace

std::string alias_holds_no_dircap(std::string_view name, std::string_view cap) {
  return "error: the alias " + quote_output(name) + " holds " + caps::describe_cap(cap) +
         ", not a directory capability";
}

namespace {

// The directory capability of alias `name`; precondition: `name` is in `aliases`.
std::string alias_dircap(const AliasMap& aliases, const std::string& name) {
  try {
    return normalise_dircap(aliases.at(name));
  } catch (const VarnoError&) {
    // The lookup is repeated only to build the message. The thrown text names the alias, and shows
    // its value only as kind and storage index.
    throw VarnoError(alias_holds_no_dircap(name, aliases.at(name)));
  }
}

// A path that names no alias.
AliasPath without_alias(const AliasMap& aliases, const std::string& path,
                        const std::optional<std::string>& default_alias) {
  // Without a default alias, the whole path is returned unchanged as a local path.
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
  // Only spaces are stripped, so other blanks stay in the path.
  std::string path(config::strip_blanks(user_path, " "));
  if (caps::has_uri_prefix(path)) {
    // A capability is returned as written, without normalising. "CAP:./a/b" splits into "CAP" and
    // "a/b"; otherwise the split is at the first '/', and a bare capability gets an empty path.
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
  // Something like "C:\x" with no default alias is taken as a local drive path, but only on
  // platforms that use drive letters.
  if (colon == 1 && !default_alias && platform_uses_drive_letters()) {
    return {DefaultAliasMarker{}, path};
  }
  std::string alias = path.substr(0, colon);
  // A '/' before the colon, as in "dir/a:b", means the colon belongs to a path, so no alias is
  // named.
  if (alias.find('/') != std::string::npos) return without_alias(aliases, path, default_alias);
  if (!aliases.contains(alias)) {
    throw UnknownAliasError("Unknown alias " + quote_output(alias) +
                            ", please create it with 'varno add-alias' or 'varno create-alias'.");
  }
  // "docs:a/b" resolves to the canonical capability of "docs" and the path "a/b".
  return {alias_dircap(aliases, alias), path.substr(colon + 1)};
}

}  // namespace ferrowind::scripts

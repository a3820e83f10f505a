#pragma once
// The alias file of a node and the resolution of "alias:path" arguments.
//
// private/aliases is UTF-8 text, one alias a line: the name, a colon, and the directory
// capability (the writer puts one blank after the colon). Lines are stripped; empty lines
// and lines beginning with "#" are skipped; a line is split at its first colon.
// private/root_dir.cap, when present and not empty, defines the default alias "varno".

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ferrowind::scripts {

// The alias that names the user's root directory.
inline constexpr std::string_view DEFAULT_ALIAS = "varno";

// Alias name to directory capability string; sorted by name.
using AliasMap = std::map<std::string, std::string>;

// Stands in place of a capability when a path named no alias and the caller asked for no
// default alias (so the path is a local one).
struct DefaultAliasMarker {
  bool operator==(const DefaultAliasMarker&) const = default;
};

// The result of alias resolution: a directory capability (or the marker) and the path
// within it, as UTF-8 bytes.
struct AliasPath {
  std::variant<DefaultAliasMarker, std::string> rootcap;
  std::string path;

  bool is_default_marker() const { return std::holds_alternative<DefaultAliasMarker>(rootcap); }
  // Precondition: !is_default_marker().
  const std::string& cap() const { return std::get<std::string>(rootcap); }
};

// The alias map of a node: "varno" from private/root_dir.cap (when not empty), then every
// line of private/aliases in order, later lines replacing earlier ones. Missing files are
// not an error. Throws VarnoError for a line without a colon and for a file that exists but
// cannot be read or is not a regular file.
AliasMap get_aliases(const std::string& nodedir);

// The same from the contents of the two files (nullopt: file absent). Throws VarnoError for
// an aliases file that is not UTF-8 and for a line without a colon: "Line N of <path> has
// no colon: ..." (`aliases_path` names the file; the line itself is never shown, as it may
// hold a capability).
AliasMap parse_aliases(const std::optional<std::string>& root_dir_cap,
                       const std::optional<std::string>& aliases_file,
                       std::string_view aliases_path = "private/aliases");

// Why `name` cannot be added as an alias, or nullopt when it can. A name must survive the
// alias file's line format and be usable in "NAME:path" arguments, so it must be non-empty
// UTF-8 text without ":", blanks, control characters or "/", and must not begin with "#"
// (a comment). The texts: "Alias names cannot contain colons.", "Alias names cannot contain
// spaces.", "Alias names cannot be empty.", "Alias names must be UTF-8 text.", "Alias names
// cannot contain control characters.", "Alias names cannot begin with '#'.", "Alias names
// cannot contain '/'.".
std::optional<std::string> alias_name_problem(std::string_view name);

// Resolves a user path ("alias:path", a capability with an optional path, or a plain path)
// against `aliases`. `default_alias`: the alias used when the path names none; nullopt makes
// such a path resolve to DefaultAliasMarker. Throws UnknownAliasError for an alias that is
// not defined, VarnoError when the alias's value is not a directory capability. A path that
// begins with a capability gives that capability as written.
AliasPath get_alias(const AliasMap& aliases, std::string_view path,
                    const std::optional<std::string>& default_alias);

// Parses `cap` as a directory capability and writes it back in canonical form; throws
// VarnoError (whose text does not show the capability) when it is not one.
std::string normalise_dircap(std::string_view cap);

// The failure text for an alias whose value is not a directory capability: the value shown
// only as its kind and short storage index (describe_cap).
std::string alias_holds_no_dircap(std::string_view name, std::string_view cap);

// The read-only form of a directory capability, canonical; throws as normalise_dircap.
std::string readonly_dircap(std::string_view cap);

}  // namespace ferrowind::scripts

#pragma once
// What all `varno` commands share: the failure kind of the file commands, the default node
// directory, local paths, and path escaping for web URLs.

#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ferrowind::scripts {

// The failure kind of the file commands; they catch it, display it and return 1.
class VarnoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // Writes the message and a newline to `err`.
  void display(std::ostream& err) const;
};

class UnknownAliasError : public VarnoError {
 public:
  explicit UnknownAliasError(const std::string& text) : VarnoError("error: " + text) {}
};

// The absolute, lexically normalised form of `path` with "~" and "~user" expanded
// (ferrowind::expand_user).
std::string absolute_path(std::string_view path);

// The absolute form of "~/.varno".
std::string get_default_nodedir();

// Percent-encodes each "/"-separated segment of `path` (bytes other than ASCII letters,
// digits, "_", ".", "-" and "~" become "%XX" with upper-case hex digits); the slashes stay,
// so empty segments stay empty.
std::string escape_path(std::string_view path);

// Percent-encodes every byte but ASCII letters, digits, "_", ".", "-", "~" and the bytes in
// `safe`; for capabilities and names in URLs.
std::string url_quote(std::string_view text, std::string_view safe = "");

// Whether this platform names drives with a letter and a colon.
bool platform_uses_drive_letters();

// Reads a whole file; nullopt when it does not exist. Throws VarnoError on other failures,
// also when the path names something other than a regular file (a directory, a FIFO).
std::optional<std::string> read_file_if_exists(const std::string& path);

// Creates `<basedir>/private` (mode 0700) when missing and replaces
// `private/introducers.yaml` durably with the ASCII YAML document
// {"introducers": {petname: {"furl": furl}}}; non-ASCII characters are escaped and both texts
// are double-quoted, so that neither reads back as anything but the text given. Throws
// std::filesystem::filesystem_error.
void write_introducer(const std::string& basedir, const std::string& petname,
                      const std::string& furl);

}  // namespace ferrowind::scripts

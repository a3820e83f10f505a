/*
 * Reads node.url from a node directory and turns each way of not finding a running node into a
 * VarnoError that says what to run next. read_node_url first calls require_node_directory. When
 * node.url is absent, it looks for varno.cfg to tell a directory with no node from a node that is
 * not running. The suggested commands are built by command, which shell-quotes the directory name.
 */
#include "ferrowind/scripts/node_files.hpp"

#include "ferrowind/config/ini_document.hpp"
#include "ferrowind/scripts/common.hpp"
#include "ferrowind/util/quote_output.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <system_error>

namespace ferrowind::scripts {

namespace fs = std::filesystem;
using util::quote_output;

namespace {

// `path` as one shell word: as it is when it holds only characters no shell treats
// specially, else in single quotes.
std::string shell_word(const std::string& path) {
  // The name is plain only when it is non-empty and every byte is alphanumeric or one of the
  // listed marks. "/srv/node-1" stays as it is, "my node" becomes 'my node', and it's becomes
  // 'it'\''s (close the quote, add an escaped quote, reopen).
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("_-./+,:@%=").find(c) != std::string_view::npos;
  });
  if (plain) return path;
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A command line to show in a message: "varno VERB DIR" in double quotes. A directory name
// that the terminal cannot show as it is appears in its escaped display form instead.
std::string command(std::string_view verb, const std::string& nodedir) {
  std::string shown = quote_output(nodedir, false);
  // Shell quoting applies only when quote_output left the name unchanged; otherwise its display
  // form is shown with no further quoting.
  if (shown == nodedir) shown = shell_word(nodedir);
  return "\"varno " + std::string(verb) + " " + shown + "\"";
}

std::string create_and_start(const std::string& nodedir) {
  return "Create a node with " + command("create-client", nodedir) + " and start it with " +
         command("run", nodedir) + ".";
}

}  // namespace

void require_node_directory(const std::string& nodedir) {
  std::error_code ec;
  const fs::file_status status = fs::status(nodedir, ec);
  // The error_code overload does not throw. fs::exists treats a status of unknown type as not
  // existing, so a status that cannot be read also gets the "does not exist" message.
  if (fs::is_directory(status)) return;
  if (!fs::exists(status)) {
    throw VarnoError("The node directory " + quote_output(nodedir) + " does not exist.\n" +
                     create_and_start(nodedir) +
                     "\nTo use another node directory, name it with --node-directory (-d).");
  }
  throw VarnoError(quote_output(nodedir) +
                   " is not a directory. Name a node directory with --node-directory (-d).");
}

std::string read_node_url(const std::string& nodedir) {
  require_node_directory(nodedir);
  const fs::path path = fs::path(nodedir) / "node.url";
  std::optional<std::string> content = read_file_if_exists(path.string());
  if (!content) {
    std::error_code ec;
    // A missing node.url together with a missing varno.cfg means no node was created here. A check
    // that fails also takes this branch, because exists returns false when ec is set.
    if (!fs::exists(fs::path(nodedir) / "varno.cfg", ec)) {
      throw VarnoError(quote_output(nodedir) + " is not a node directory (it has no varno.cfg).\n" +
                       create_and_start(nodedir));
    }
    throw VarnoError("The node in " + quote_output(nodedir) +
                     " has no node.url: it is not running, or runs without a web API.\nStart it "
                     "with " + command("run", nodedir) +
                     ", or give the URL of a running node with --node-url.");
  }
  std::string url(config::strip_blanks(*content));
  if (url.empty()) {
    throw VarnoError(quote_output(path.string()) + " is empty.\nStart the node with " +
                     command("run", nodedir) + ", or give the URL of a running node with --node-url.");
  }
  return url;
}

}  // namespace ferrowind::scripts

/*
 * Holds the option behaviour shared by the commands. BaseOptions refuses --version on subcommands
 * and builds the usage line. BasedirOptions collects the node directory from four sources and
 * settles on exactly one in post_options. FileStoreOptions checks --node-url in post_options;
 * read_node_files then loads the URL and aliases from the node directory and must run after
 * post_options, since it uses node_directory. Every local path argument goes through
 * local_path_argument, which makes it absolute.
 */
#include "ferrowind/scripts/base_options.hpp"

#include "ferrowind/config/ini_document.hpp"
#include "ferrowind/scripts/common.hpp"
#include "ferrowind/scripts/node_files.hpp"
#include "ferrowind/scripts/options.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/quote_output.hpp"

#include <filesystem>

namespace ferrowind::scripts {

using util::quote_output;

std::string local_path_argument(std::string_view arg) {
  // A leading '-' would be read as an option, so such paths are refused and the message suggests
  // the "./"-prefixed form.
  if (arg.starts_with("-")) {
    throw UsageError("Path argument " + quote_output(arg) +
                     " cannot start with '-'.\nUse " + quote_output("./" + std::string(arg)) +
                     " if you intended to refer to a file.");
  }
  return absolute_path(arg);
}

// ---- BaseOptions ----

BaseOptions::BaseOptions() {
  // Both version actions stay registered on subcommands only to reject them, and hide keeps them
  // out of the help.
  auto refuse = [](OptionLevel&, const std::string&) {
    throw UsageError("--version not allowed on subcommands");
  };
  add_action("version", 'V', "Display version numbers.", refuse);
  add_action("version-and-path", 0, "Display version numbers and paths to their locations.",
             refuse);
  hide("version");
  hide("version-and-path");
}

const Options& BaseOptions::global_options() const {
  // Each command level must hang below an Options root. global_options() and everything that reads
  // global parameters depend on that.
  const auto* options = dynamic_cast<const Options*>(&root());
  FERROWIND_ASSERT_MSG(options != nullptr, "command options must hang below the root options");
  return *options;
}

std::string BaseOptions::command_name() const {
  // Only the last path component is kept, e.g. "/usr/bin/varno" gives "varno".
  return std::filesystem::path(global_options().program_name).filename().string();
}

std::string BaseOptions::usage_line() const {
  std::string line = "Usage: varno [global-options] " + command_path();
  std::string rest = synopsis();
  if (!rest.empty()) line += " " + rest;
  return line;
}

// ---- BasedirOptions ----

namespace {

// An empty directory name is kept empty so that post_options can refuse it by name.
std::string directory_argument(const std::string& value) {
  return value.empty() ? value : local_path_argument(value);
}

}  // namespace

BasedirOptions::BasedirOptions() {
  add_param("basedir", 'C', std::nullopt,
            "Specify which Varno node directory should be used. [default: " +
                get_default_nodedir() + "]");
  // Each use of -C replaces the stored value with its absolute form, while an empty value is kept
  // so that post_options can refuse it.
  on_use("basedir", [](OptionLevel& level, const std::string& value) {
    level.set_param("basedir", directory_argument(value));
  });
}

void BasedirOptions::set_nodedir_argument(const std::string& arg) {
  nodedir_argument = directory_argument(arg);
}

void BasedirOptions::parse_args(const std::vector<std::string>& args) {
  expect_argument_count(args, 0, 1);
  if (!args.empty()) set_nodedir_argument(args[0]);
}

std::optional<std::string> BasedirOptions::default_nodedir() const {
  return get_default_nodedir();
}

void BasedirOptions::post_options() {
  BaseOptions::post_options();
  std::optional<std::string> global_dir = global_options().param("node-directory");
  std::optional<std::string> basedir_option = param("basedir");
  // The three explicit sources exclude each other in pairs, so at most one of them reaches the
  // selection below.
  if (global_dir && basedir_option) {
    throw UsageError(
        "The --node-directory (or -d) and --basedir (or -C) options cannot both be used.");
  }
  if (global_dir && nodedir_argument) {
    throw UsageError(
        "The --node-directory (or -d) option and a basedir argument cannot both be used.");
  }
  if (basedir_option && nodedir_argument) {
    throw UsageError("The --basedir (or -C) option and a basedir argument cannot both be used.");
  }
  // The precedence is: the argument, then --basedir, then --node-directory, then the default node
  // directory. Only the default can still be missing at this point.
  std::optional<std::string> chosen = nodedir_argument;
  if (!chosen) chosen = basedir_option;
  if (!chosen) chosen = global_dir;
  if (!chosen) chosen = default_nodedir();
  if (!chosen) {
    throw UsageError(
        "No default basedir available, you must provide one with --node-directory, "
        "--basedir, or a basedir argument");
  }
  // An explicitly empty directory reaches this check, because directory_argument keeps empty
  // values empty.
  if (chosen->empty()) throw UsageError("A base directory for the node must be provided.");
  basedir = *chosen;
  node_directory = *chosen;
  // The chosen directory is stored back as the basedir parameter, so later readers of
  // param("basedir") see the value that was chosen.
  set_param("basedir", *chosen);
}

// ---- FileStoreOptions ----

bool looks_like_node_url(std::string_view url) {
  // "http" "s"? "://" [^:]* (":" [1-9][0-9]*)? tested at the start only: the optional
  // parts can always match nothing, so the scheme is what decides.
  return url.starts_with("http://") || url.starts_with("https://");
}

FileStoreOptions::FileStoreOptions() {
  add_param("node-url", 'u', std::nullopt,
            "Specify the URL of the Varno gateway node, such as 'http://127.0.0.1:3456'. "
            "This overrides the URL found in the --node-directory .");
  add_param("dir-cap", 0, std::nullopt,
            "Specify which dirnode URI should be used as the 'varno' alias.");
}

void FileStoreOptions::post_options() {
  BaseOptions::post_options();
  const Options& global = global_options();
  quiet = global.flag("quiet");
  std::optional<std::string> global_dir = global.param("node-directory");
  // The global directory is made absolute here, because unlike --basedir it does not pass through
  // local_path_argument.
  node_directory = global_dir ? absolute_path(*global_dir) : get_default_nodedir();

  if (std::optional<std::string> given = param("node-url")) {
    if (!looks_like_node_url(*given)) {
      throw UsageError(
          "--node-url is required to be a string and look like "
          "\"http://HOSTNAMEORADDR:PORT\", not: " +
          quote_output(*given));
    }
    node_url = *given;
    if (!node_url.ends_with("/")) node_url += "/";
  }
}

void FileStoreOptions::read_node_files() {
  // The URL file is read only when --node-url was not given, so an explicit URL works without a
  // node-url file.
  if (!param("node-url")) {
    node_url = read_node_url(node_directory);
    if (!node_url.ends_with("/")) node_url += "/";
  }
  aliases = get_aliases(node_directory);
  if (std::optional<std::string> dir_cap = param("dir-cap")) {
    // --dir-cap is applied after the files are read, so it overrides both root_dir.cap and any
    // "varno" line in the alias file.
    aliases[std::string(DEFAULT_ALIAS)] = *dir_cap;
  }
}

}  // namespace ferrowind::scripts

/*
 * Implements the options of the grid file commands and of `status`. Constructors register flags
 * and parameters, parse_args checks the positional count and stores the values in public fields,
 * post_options first runs the base hook and then validates --format, and description returns help
 * text. The anonymous-namespace helpers cover the shared steps: upper-case format matching,
 * dropping an alias colon, and taking an optional first argument. BackupOptions fills
 * exclude_patterns from on_use callbacks tied to its three exclude options, so patterns from
 * --exclude, exclude files and --exclude-vcs all end up in the same set.
 */
#include "ferrowind/scripts/file_options.hpp"

#include "ferrowind/config/ini_document.hpp"
#include "ferrowind/scripts/common.hpp"
#include "ferrowind/scripts/options.hpp"
#include "ferrowind/util/quote_output.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ferrowind::scripts {

using util::quote_output;
using util::decode_utf8;

namespace {

// Upper-cases byte by byte in ASCII; the cast to unsigned char is needed because std::toupper is
// undefined for negative char values. For example "mdmf" becomes "MDMF".
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Refuses a --format value outside `allowed` (compared in upper case).
void check_format(const OptionLevel& level, std::initializer_list<std::string_view> allowed) {
  // When --format is not given there is nothing to check.
  std::optional<std::string> format = level.param("format");
  if (!format) return;
  // Only the comparison uses the upper-cased copy, while the error quotes the value as typed:
  // "sdmf" matches SDMF, but "xyz" fails with "xyz is an invalid format".
  std::string wanted = upper(*format);
  for (auto name : allowed) {
    if (wanted == name) return;
  }
  // Any value that matches none of the allowed names ends up here.
  throw UsageError(*format + " is an invalid format");
}

std::string drop_one_trailing_colon(std::string alias) {
  // Removes only one colon: "work:" becomes "work", "work::" becomes "work:", and "work" is left
  // unchanged.
  if (alias.ends_with(":")) alias.pop_back();
  return alias;
}

std::optional<std::string> optional_argument(const std::vector<std::string>& args) {
  // Callers call this only after expect_argument_count has capped the count at one, so any other
  // arguments cannot be silently dropped.
  if (args.empty()) return std::nullopt;
  return args[0];
}

}  // namespace

// ---- mkdir ----

MakeDirectoryOptions::MakeDirectoryOptions() {
  add_param("format", 0, std::nullopt,
            "Create a directory with the given format: SDMF or MDMF (case-insensitive)");
}

void MakeDirectoryOptions::parse_args(const std::vector<std::string>& args) {
  // With no argument, `where` stays nullopt.
  expect_argument_count(args, 0, 1);
  where = optional_argument(args);
}

void MakeDirectoryOptions::post_options() {
  FileStoreOptions::post_options();
  // The base hook runs first, so its checks happen before the format check. Only SDMF and MDMF are
  // valid for directories.
  check_format(*this, {"SDMF", "MDMF"});
}

std::string MakeDirectoryOptions::description() const {
  return "Create a new directory, either unlinked or as a subdirectory.";
}

// ---- aliases ----

void AddAliasOptions::parse_args(const std::vector<std::string>& args) {
  expect_argument_count(args, 2, 2);
  // "work" and "work:" both give the alias "work".
  alias = drop_one_trailing_colon(args[0]);
  cap = args[1];
}

std::string AddAliasOptions::description() const {
  return "Add a new alias for an existing directory.";
}

void CreateAliasOptions::parse_args(const std::vector<std::string>& args) {
  expect_argument_count(args, 1, 1);
  alias = drop_one_trailing_colon(args[0]);
}

std::string CreateAliasOptions::description() const {
  return "Create a new directory and add an alias for it.";
}

ListAliasesOptions::ListAliasesOptions() {
  add_flag("readonly-uri", 0, "Show read-only dircaps instead of readwrite");
  add_flag("json", 0, "Show JSON output");
}

std::string ListAliasesOptions::description() const {
  return "Display a table of all configured aliases.";
}

// ---- ls ----

ListOptions::ListOptions() {
  add_flag("long", 'l', "Use long format: show file sizes, and timestamps.");
  add_flag("uri", 0, "Show file/directory URIs.");
  add_flag("readonly-uri", 0, "Show read-only file/directory URIs.");
  add_flag("classify", 'F', "Append '/' to directory names, and '*' to mutable.");
  add_flag("json", 0, "Show the raw JSON output.");
}

void ListOptions::parse_args(const std::vector<std::string>& args) {
  expect_argument_count(args, 0, 1);
  where = optional_argument(args);
}

std::string ListOptions::description() const {
  return "List the contents of some portion of the grid.\n\n"
         "If PATH is omitted, \"varno:\" is assumed.\n\n"
         "When the -l or --long option is used, each line is shown in the following format: "
         "drwx <size> <date/time> <name in this directory>\n\n"
         "where each of the letters on the left may be replaced by '-'. If 'd' is present, "
         "it indicates that the object is a directory. If the 'd' is replaced by a '?', the "
         "object type is unknown. 'rwx' is a Unix-like permissions mask: if the mask "
         "includes 'w', then the object is writeable through its link in this directory "
         "(note that the link might be replaceable even if the object is not writeable). 'x' "
         "indicates that the object is a directory.";
}

// ---- get / put ----

void GetOptions::parse_args(const std::vector<std::string>& args) {
  expect_argument_count(args, 1, 2);
  from_file = args[0];
  // A second argument of "-" leaves to_file as nullopt, the same as leaving it out, which means
  // standard output. Any other local path goes through local_path_argument.
  if (args.size() == 2 && args[1] != "-") to_file = local_path_argument(args[1]);
}

std::string GetOptions::description() const {
  return "Retrieve a file from the grid and write it to the local file system. If LOCAL_FILE "
         "is omitted or '-', the contents of the file will be written to stdout.";
}

PutOptions::PutOptions() {
  add_flag("mutable", 'm', "Create a mutable file instead of an immutable one (like --format=SDMF)");
  add_param("format", 0, std::nullopt,
            "Create a file with the given format: SDMF and MDMF for mutable, CHK (default) for "
            "immutable. (case-insensitive)");
}

void PutOptions::parse_args(const std::vector<std::string>& args) {
  expect_argument_count(args, 0, 2);
  // With a single argument, that argument is LOCAL_FILE, not REMOTE_FILE. So `put x` uploads x
  // unlinked, and "-" or no argument leaves from_file as nullopt (standard input).
  if (!args.empty() && args[0] != "-") from_file = local_path_argument(args[0]);
  if (args.size() == 2) to_file = args[1];
}

void PutOptions::post_options() {
  FileStoreOptions::post_options();
  // Unlike mkdir, CHK is accepted here, because immutable files are valid upload targets.
  check_format(*this, {"SDMF", "MDMF", "CHK"});
}

std::string PutOptions::description() const {
  return "Upload a file into the grid, and print the capability of the result. If LOCAL_FILE "
         "is omitted or '-', the contents are read from stdin. If REMOTE_FILE is omitted, "
         "the upload is unlinked: only its capability is printed. If REMOTE_FILE is the "
         "write capability of a mutable file, that file is replaced in place.";
}

// ---- cp ----

CpOptions::CpOptions() {
  add_flag("recursive", 'r', "Copy source directory recursively.");
  add_flag("verbose", 'v', "Be noisy about what is happening.");
  add_flag("caps-only", 0,
           "When copying to local files, write out filecaps instead of actual data (only "
           "useful for debugging and tree-comparison purposes).");
}

void CpOptions::parse_args(const std::vector<std::string>& args) {
  // There is no upper limit. The last argument is the destination and every earlier one is a
  // source: "a b c dir" gives sources a, b, c and destination dir.
  if (args.size() < 2) throw UsageError("cp requires at least two arguments");
  sources.assign(args.begin(), args.end() - 1);
  destination = args.back();
}

std::string CpOptions::description() const {
  return "Use 'varno cp' to copy files between a local filesystem and a Varno grid. Any FROM "
         "or TO argument that begins with an alias (like \"varno:\") or a capability is a "
         "grid object; everything else is a local path.\n\n"
         "If there is more than one FROM argument, TO must be a directory. Directories are "
         "copied only with --recursive.";
}

// ---- unlink / mv / ln ----

void UnlinkOptions::parse_args(const std::vector<std::string>& args) {
  expect_argument_count(args, 0, 1);
  where = optional_argument(args);
}

std::string UnlinkOptions::description() const {
  return "Remove a named file or directory from its parent directory.";
}

void MoveOptions::parse_args(const std::vector<std::string>& args) {
  expect_argument_count(args, 2, 2);
  from_file = args[0];
  to_file = args[1];
}

std::string MoveOptions::description() const {
  // link_ chooses between the `ln` and `mv` help text for the same class.
  if (link_) {
    return "Use 'varno ln' to add a second name to an existing file or directory. Both names "
           "refer to the same object afterwards.";
  }
  return "Use 'varno mv' to move files that are already on the grid elsewhere on the grid, "
         "e.g., 'varno mv alias:some_file alias:new_file'.\n\n"
         "If TO ends with a '/', the file is moved into that directory under its current "
         "name. The original link is only removed after the new one was made.";
}

// ---- backup ----

const std::vector<std::string>& BackupOptions::vcs_patterns() {
  // Built once, on the first call, as a function-local static, so the returned reference stays
  // valid for the rest of the program.
  static const std::vector<std::string> names = {
      "CVS",   "RCS",         "SCCS",         ".git",       ".gitignore", ".cvsignore",
      ".svn",  ".arch-ids",   "{arch}",       "=RELEASE-ID", "=meta-update", "=update",
      ".bzr",  ".bzrignore",  ".bzrtags",     ".hg",        ".hgignore",  "_darcs"};
  return names;
}

BackupOptions::BackupOptions() {
  add_flag("verbose", 'v', "Be noisy about what is happening.");
  add_flag("ignore-timestamps", 0,
           "Do not use backupdb timestamps to decide whether a local file is unchanged.");
  add_repeatable("exclude", 0, "Ignore files matching a glob pattern. You may give multiple "
                               "'--exclude' options.");
  add_param("exclude-from-utf-8", 0, std::nullopt,
            "Ignore files matching the glob patterns listed in a UTF-8 file, one per line.");
  add_flag("exclude-vcs", 0, "Exclude files and directories used by the following version "
                             "control systems: CVS, RCS, SCCS, Git, Arch, Subversion, Bazaar, "
                             "Mercurial, Darcs.");
  // Each handler adds to exclude_patterns, a set, so a pattern that comes from several sources is
  // stored only once.
  on_use("exclude", [this](OptionLevel&, const std::string& value) { add_exclude(value); });
  on_use("exclude-from-utf-8",
         [this](OptionLevel&, const std::string& value) { read_exclude_file(value); });
  on_use("exclude-vcs", [this](OptionLevel&, const std::string&) {
    // Adds all 18 names in the list, each as a pattern of its own.
    for (const auto& name : vcs_patterns()) add_exclude(name);
  });
}

void BackupOptions::add_exclude(std::string_view pattern) {
  // Patterns are trimmed with config::strip_blanks before they are stored, and empty results are
  // skipped. So blank lines in an exclude file add nothing, and "  *.o  " is stored as "*.o".
  std::string stripped(config::strip_blanks(pattern));
  if (!stripped.empty()) exclude_patterns.insert(std::move(stripped));
}

void BackupOptions::read_exclude_file(const std::string& path) {
  // Opened in binary mode, so the bytes reach the UTF-8 check exactly as they are on disk.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read straight after the failed open, before any other call can overwrite it.
    throw UsageError("Error opening exclude file " + quote_output(path, false) +
                     ". (Error: " + std::strerror(errno) + ")");
  }
  std::ostringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  // If the file fails the UTF-8 check, it is refused as a whole and no pattern from it is added.
  if (!decode_utf8(text)) {
    throw UsageError("Error opening exclude file " + quote_output(path, false) +
                     ". (Error: the file is not valid UTF-8)");
  }
  std::istringstream lines(text);
  // The text is split on '\n'. Each line is trimmed and kept only if something is left.
  for (std::string line; std::getline(lines, line);) add_exclude(line);
}

void BackupOptions::parse_args(const std::vector<std::string>& args) {
  expect_argument_count(args, 2, 2);
  // FROM is a local path and is made absolute; TO is remote and kept as given.
  from_dir = local_path_argument(args[0]);
  to_dir = args[1];
}

std::string BackupOptions::description() const {
  return "Add a versioned backup of the local FROM directory to a timestamped subdirectory "
         "of the TO/Archives directory on the grid, sharing as many files and directories as "
         "possible with earlier backups. Create TO/Latest as a reference to the latest "
         "backup. Behaves somewhat like 'rsync -a --link-dest=TO/Archives/(previous) FROM "
         "TO/Archives/(new); ln -sf TO/Archives/(new) TO/Latest'.";
}

// ---- webopen / manifest / stats ----

WebopenOptions::WebopenOptions() {
  add_flag("info", 'i', "Open the t=info page for the file");
}

void WebopenOptions::parse_args(const std::vector<std::string>& args) {
  expect_argument_count(args, 0, 1);
  where = optional_argument(args);
}

std::string WebopenOptions::description() const {
  return "Open a web browser to the contents of some file or directory on the grid. When "
         "run without arguments, open the Welcome page.";
}

ManifestOptions::ManifestOptions() {
  add_flag("storage-index", 's', "Only print storage index strings, not pathname+cap.");
  add_flag("verify-cap", 0, "Only print verifycap, not pathname+cap.");
  add_flag("repair-cap", 0, "Only print repaircap, not pathname+cap.");
  add_flag("raw", 'r', "Display raw JSON data instead of parsed.");
}

void ManifestOptions::parse_args(const std::vector<std::string>& args) {
  expect_argument_count(args, 0, 1);
  where = optional_argument(args);
}

std::string ManifestOptions::description() const {
  return "Print a list of all files and directories reachable from the given starting point.";
}

StatsOptions::StatsOptions() { add_flag("raw", 'r', "Display raw JSON data instead of parsed"); }

void StatsOptions::parse_args(const std::vector<std::string>& args) {
  expect_argument_count(args, 0, 1);
  where = optional_argument(args);
}

std::string StatsOptions::description() const {
  return "Print statistics about of all files and directories reachable from the given "
         "starting point.";
}

// ---- check / deep-check ----

CheckOptions::CheckOptions(bool deep) : deep_(deep) {
  add_flag("raw", 0, "Display raw JSON data instead of parsed.");
  add_flag("verify", 0, "Verify all hashes, instead of merely querying share presence.");
  add_flag("repair", 0, "Automatically repair any problems found.");
  add_flag("add-lease", 0, "Add/renew lease on all shares.");
  // --verbose is registered only for deep-check.
  if (deep_) add_flag("verbose", 'v', "Be noisy about what is happening.");
}

// Any number of locations is accepted. An empty list means the default alias, as the header says.
void CheckOptions::parse_args(const std::vector<std::string>& args) { locations = args; }

std::string CheckOptions::description() const {
  if (deep_) {
    return "Check all files and directories reachable from the given starting point (which "
           "must be a directory), like 'varno check' but for multiple files. Optionally "
           "repair any problems found.";
  }
  return "Check a single file or directory: count how many shares are available and verify "
         "their hashes. Optionally repair the file if any problems were found.";
}

// ---- status ----

StatusOptions::StatusOptions() {
  add_flag("verbose", 'v', "Include publish, retrieve, mapupdate in ops");
}

void StatusOptions::post_options() {
  BaseOptions::post_options();
  // An explicit global --node-directory is made absolute. Otherwise the default node directory is
  // used.
  std::optional<std::string> global_dir = global_options().param("node-directory");
  node_directory = global_dir ? absolute_path(*global_dir) : get_default_nodedir();
}

std::string StatusOptions::description() const {
  return "Display information about the current state of the node: transfer statistics and "
         "the active and recent operations.";
}

}  // namespace ferrowind::scripts

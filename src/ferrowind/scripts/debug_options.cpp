/*
 * Option levels of `varno debug` and its subcommands. DebugOptions registers each subcommand with
 * a factory that makes a fresh option object and a one-line summary, and refuses to finish parsing
 * unless one was chosen. Each subcommand's parse_args moves its positional arguments into its
 * fields, and its description supplies the longer help text. The command table answers every debug
 * subcommand as not available, so these classes shape only parsing and help.
 */
#include "ferrowind/scripts/debug_options.hpp"

#include <memory>

namespace ferrowind::scripts {

// Each factory makes a new option object when its subcommand is named; "repl" and "trial" share
// ObsoleteDebugOptions.
DebugOptions::DebugOptions() {
  add_subcommand(
      "dump-share", [] { return std::make_unique<DumpShareOptions>(); },
      "Unpack and display the contents of a share (uri_extension and leases).");
  add_subcommand(
      "dump-cap", [] { return std::make_unique<DumpCapOptions>(); },
      "Unpack a read-cap or write-cap.");
  add_subcommand(
      "find-shares", [] { return std::make_unique<FindSharesOptions>(); },
      "Locate sharefiles in node dirs.");
  add_subcommand(
      "catalog-shares", [] { return std::make_unique<CatalogSharesOptions>(); },
      "Describe all shares in node dirs.");
  add_subcommand(
      "corrupt-share", [] { return std::make_unique<CorruptShareOptions>(); },
      "Corrupt a share by flipping a bit.");
  add_subcommand(
      "repl", [] { return std::make_unique<ObsoleteDebugOptions>(); }, "OBSOLETE");
  add_subcommand(
      "trial", [] { return std::make_unique<ObsoleteDebugOptions>(); }, "OBSOLETE");
  add_subcommand(
      "logtool", [] { return std::make_unique<LogToolOptions>(); },
      "Utilities to access log files.");
}

void DebugOptions::post_options() {
  // The base checks run first; a missing subcommand then turns into a usage error instead of
  // reaching run_debug, which requires one.
  BaseOptions::post_options();
  if (sub_options == nullptr) throw UsageError("must specify a subcommand");
}

std::string DebugOptions::get_usage() const {
  // The hint is appended after the base usage text, so it appears at the end of `varno debug
  // --help`.
  return BaseOptions::get_usage() +
         "\nPlease run e.g. 'varno debug dump-share --help' for more details on each\n"
         "subcommand.\n";
}

DumpShareOptions::DumpShareOptions() {
  add_flag("offsets", 0, "Display a table of section offsets.");
  add_flag("leases-only", 0, "Dump leases but not CHK contents.");
}

void DumpShareOptions::parse_args(const std::vector<std::string>& args) {
  // Exactly one positional argument, the share file, is accepted; any other count is a usage
  // error.
  expect_argument_count(args, 1, 1);
  filename = args[0];
}

std::string DumpShareOptions::description() const {
  return "Print lots of information about the given share, by parsing the share's contents. "
         "This includes share type, lease information, encoding parameters, hash-tree roots, "
         "public keys, and segment sizes. This command also emits a verify-cap for the file "
         "that uses the share.";
}

DumpCapOptions::DumpCapOptions() {
  // The three parameters have no default, so each stays unset unless given.
  add_param("nodeid", 'n', std::nullopt,
            "Specify the storage server nodeid (ASCII), to construct WE and secrets.");
  add_param("client-secret", 'c', std::nullopt,
            "Specify the client's base secret (ASCII), to construct secrets.");
  add_param("client-dir", 'd', std::nullopt,
            "Specify the client's base directory, from which a -c secret will be read.");
}

void DumpCapOptions::parse_args(const std::vector<std::string>& args) {
  // The single positional argument is the cap string to unpack.
  expect_argument_count(args, 1, 1);
  cap = args[0];
}

std::string DumpCapOptions::description() const {
  return "Print information about the given cap-string (aka: URI, file-cap, dir-cap, "
         "read-cap, write-cap). The URI string is parsed and unpacked. This prints the type "
         "of the cap, its storage index, and any derived keys.\n\n"
         "If additional information is provided (storage server nodeid and/or client base "
         "secret), this command will compute the shared secrets used for the write-enabler "
         "and for lease-renewal.";
}

void FindSharesOptions::parse_args(const std::vector<std::string>& args) {
  // Casting -1 to size_t makes the upper bound the largest value, so there is no maximum: the
  // first argument is the storage index and the rest, possibly none, are node directories.
  expect_argument_count(args, 1, static_cast<std::size_t>(-1));
  storage_index = args[0];
  nodedirs.assign(args.begin() + 1, args.end());
}

std::string FindSharesOptions::description() const {
  return "Locate all shares for the given storage index. This command looks through one or "
         "more node directories to find the shares. It returns a list of filenames, one per "
         "line, for each share file found.";
}

void CatalogSharesOptions::parse_args(const std::vector<std::string>& args) {
  // Unlike find-shares there is no leading storage index, so every argument is a node directory
  // and an empty list is refused.
  if (args.empty()) throw UsageError("must specify at least one node directory");
  nodedirs = args;
}

std::string CatalogSharesOptions::description() const {
  return "Locate all shares in the given node directories and emit a one-line summary of "
         "each share. Run it like this: varno debug catalog-shares NODEDIRS.. | sort";
}

CorruptShareOptions::CorruptShareOptions() {
  // "block-random" is the default offset when --offset is not given.
  add_param("offset", 'o', std::string("block-random"),
            "Specify which bit to flip.");
}

void CorruptShareOptions::parse_args(const std::vector<std::string>& args) {
  expect_argument_count(args, 1, 1);
  filename = args[0];
}

std::string CorruptShareOptions::description() const {
  return "Corrupt the given share by flipping a bit. This will cause a verifying/downloading "
         "client to log an integrity-check failure incident, and downloads will proceed with "
         "a different share.\n\n"
         "The --offset parameter is used to control which bit is flipped. The default is "
         "'block-random', which flips a random bit of the block data.";
}

// Any positional arguments are accepted and ignored.
void ObsoleteDebugOptions::parse_args(const std::vector<std::string>&) {}

std::string ObsoleteDebugOptions::description() const {
  return "This command is obsolete and does nothing.";
}

// Every argument, or none, is kept unchanged in order for the log-file utility.
void LogToolOptions::parse_args(const std::vector<std::string>& args) { arguments = args; }

std::string LogToolOptions::description() const {
  return "Utilities to access log files. The arguments are handed unchanged to the log-file "
         "utility.";
}

}  // namespace ferrowind::scripts

/*
 * Builds the root level of the `varno` command line. It registers the global options, an action
 * that prints the log-destination help, a hook that turns --node-directory into a local path, and
 * the table that maps each command name to a factory for its options class. The root uses the
 * default parse_args, so a bare word must name a command. post_options turns a missing command
 * into version output or a usage error, and get_usage replaces the generic help layout with a
 * global one.
 */
#include "ferrowind/scripts/options.hpp"

#include "ferrowind/scripts/admin_options.hpp"
#include "ferrowind/scripts/base_options.hpp"
#include "ferrowind/scripts/debug_options.hpp"
#include "ferrowind/scripts/file_options.hpp"
#include "runtime/log_destination.hpp"
#include "ferrowind/scripts/node_options.hpp"
#include "ferrowind/util/version.hpp"

#include <memory>

namespace ferrowind::scripts {

namespace {

// Public relay and application identifier for the invitation exchange.
constexpr const char* kDefaultWormholeServer = "ws://relay.magic-wormhole.io:4000/v1";
constexpr const char* kDefaultWormholeAppid = "varno-pelm.invite/v1";

// Arguments are captured by value, so each call of the factory builds a new level with the same
// constructor arguments; this lets mv/ln and check/deep-check share one class that differs only by
// its flag.
template <class T, class... Args>
OptionLevel::Factory make(Args... args) {
  return [=] { return std::unique_ptr<OptionLevel>(std::make_unique<T>(args...)); };
}

}  // namespace

// Registration order is also the order of the help listing.
Options::Options() {
  add_flag("quiet", 'q', "Operate silently.");
  add_flag("version", 'V', "Display version numbers.");
  add_flag("version-and-path", 0, "Display version numbers and paths to their locations.");
  add_param("node-directory", 'd', std::nullopt,
            "Specify which Varno node directory should be used. [default: ~/.varno]");
  add_param("wormhole-server", 0, std::string(kDefaultWormholeServer),
            "The magic wormhole server to use.");
  add_param("wormhole-invite-appid", 0, std::string(kDefaultWormholeAppid),
            "The appid to use on the wormhole server.");
  add_repeatable("log-destination", 0,
                 "Where to send structured log records; may be given more than once. See "
                 "--help-log-destinations for the forms.");
  add_action("help-log-destinations", 0, "Describe the available log destinations and exit.",
             [](OptionLevel&, const std::string&) {
               throw EarlyExit(runtime::log_destinations_help(), 0);
             });
  // The hook runs after the raw text was stored and overwrites it with local_path_argument's
  // result.
  on_use("node-directory", [](OptionLevel& level, const std::string& value) {
    // An empty name stays empty so that the base-directory rule can refuse it by name.
    if (!value.empty()) level.set_param("node-directory", local_path_argument(value));
  });

  add_subcommand("create-node", make<CreateNodeOptions>(),
                 "Create a node that acts as a client, server or both.");
  add_subcommand("create-client", make<CreateClientOptions>(),
                 "Create a client node (with storage initially disabled).");
  add_subcommand("create-introducer", make<CreateIntroducerOptions>(),
                 "Create an introducer node.");
  add_subcommand("admin", make<AdminOptions>(),
                 "admin subcommands: use 'varno admin' for a list");
  add_subcommand("run", make<RunOptions>(), "run a node without daemonizing");
  add_subcommand("debug", make<DebugOptions>(),
                 "debug subcommands: use 'varno debug' for a list.");
  add_subcommand("mkdir", make<MakeDirectoryOptions>(), "Create a new directory.");
  add_subcommand("add-alias", make<AddAliasOptions>(), "Add a new alias cap.");
  add_subcommand("create-alias", make<CreateAliasOptions>(), "Create a new alias cap.");
  add_subcommand("list-aliases", make<ListAliasesOptions>(), "List all alias caps.");
  add_subcommand("ls", make<ListOptions>(), "List a directory.");
  add_subcommand("get", make<GetOptions>(), "Retrieve a file from the grid.");
  add_subcommand("put", make<PutOptions>(), "Upload a file into the grid.");
  add_subcommand("cp", make<CpOptions>(), "Copy one or more files or directories.");
  add_subcommand("unlink", make<UnlinkOptions>(), "Unlink a file or directory on the grid.");
  add_subcommand("mv", make<MoveOptions>(false), "Move a file within the grid.");
  add_subcommand("ln", make<MoveOptions>(true),
                 "Make an additional link to an existing file or directory.");
  add_subcommand("backup", make<BackupOptions>(), "Make target dir look like local dir.");
  add_subcommand("webopen", make<WebopenOptions>(),
                 "Open a web browser to a grid file or directory.");
  add_subcommand("manifest", make<ManifestOptions>(),
                 "List all files/directories in a subtree.");
  add_subcommand("stats", make<StatsOptions>(),
                 "Print statistics about all files/directories in a subtree.");
  add_subcommand("check", make<CheckOptions>(false), "Check a single file or directory.");
  add_subcommand("deep-check", make<CheckOptions>(true),
                 "Check all files/directories reachable from a starting point.");
  add_subcommand("status", make<StatusOptions>(), "Various status information.");
  add_subcommand("invite", make<InviteOptions>(), "Invite a new node to this grid");
}

std::string Options::usage_line() const {
  return "Usage: varno [global-options] <command> [command-options]";
}

std::string Options::get_usage() const {
  std::string listing = option_listing();
  // The listing's own heading gives way to the global one.
  listing.replace(0, std::string_view("Options:").size(), "\nGlobal options:");
  // Unlike the base layout, this has no hint line, description or examples, and the replacement
  // above adds a blank line before the heading.
  return "\n" + usage_line() + "\n" + listing + subcommand_listing() +
         "\nPlease run 'varno <command> --help' for more details on each command.\n";
}

void Options::post_options() {
  // A chosen command means its own post_options already ran, so there is nothing left to check
  // here.
  if (sub_options != nullptr) return;
  // Only reached when no command was given: version output if version_requested() holds, otherwise
  // a usage error.
  if (version_requested()) throw EarlyExit(util::version_string() + "\n", 0);
  throw UsageError("must specify a command");
}

}  // namespace ferrowind::scripts

/*
 * Defines the options of create-client, create-node, create-introducer, run and invite, and checks
 * their combined values in post_options once parsing is done. CreateClientOptions::post_options
 * checks the share counts first, then calls check_listeners, which CreateNodeOptions routes to
 * check_listener_options. It then checks the hide-ip requirement and last refuses unwritable
 * values named by written_values, a list CreateNodeOptions extends. CreateIntroducerOptions runs
 * the listener check as not joining and checks only the listener values. Each failed check throws
 * UsageError, so the first rule broken is the one reported.
 */
#include "ferrowind/scripts/node_options.hpp"

#include "ferrowind/config/ini_document.hpp"
#include "ferrowind/config/privacy_support.hpp"
#include "ferrowind/scripts/common.hpp"
#include "ferrowind/scripts/node_config_text.hpp"
#include "ferrowind/scripts/options.hpp"

#include <algorithm>
#include <map>
#include <string>

namespace ferrowind::scripts {

namespace {

// The most shares the erasure code makes of a file.
constexpr int MAX_SHARES = 256;

// The listener options shared by create-node and create-introducer, in listing order.
void add_listener_options(OptionLevel& level) {
  // Options added with std::nullopt as default have no value unless given; check_listener_options
  // relies on this to tell a given option from an absent one. Only --listen defaults, to "tcp".
  level.add_flag("tor-launch", 0, "Launch a tor instead of connecting to a tor control port.");
  level.add_flag("i2p-launch", 0,
                 "Launch an I2P router instead of connecting to a SAM API port.");
  level.add_param("location", 0, std::nullopt,
                  "The external location that the node will advertise (use with --port).");
  level.add_param("port", 0, std::nullopt,
                  "The listening endpoint the node will use (use with --location).");
  level.add_param("hostname", 0, std::nullopt,
                  "Hostname to automatically set --location/--port when --listen=tcp.");
  level.add_param("listen", 0, std::string("tcp"),
                  "Comma-separated list of listener types (tcp,tor,i2p). Use 'none' to "
                  "disable listeners.");
  level.add_param("tor-control-port", 0, std::nullopt,
                  "Tor's control port endpoint descriptor string (e.g. 'tcp:127.0.0.1:9051' "
                  "or 'unix:/var/run/tor/control').");
  level.add_param("tor-executable", 0, std::nullopt,
                  "The 'tor' executable to run (default is to search $PATH).");
  level.add_param("i2p-sam-port", 0, std::nullopt,
                  "I2P's SAM API port endpoint descriptor string (e.g. 'tcp:127.0.0.1:7656').");
  level.add_param("i2p-executable", 0, std::nullopt,
                  "(future) The 'i2prouter' executable to run.");
}

// Splits at every comma and keeps empty pieces: "tcp,,tor" gives {"tcp", "", "tor"}, and "" gives
// {""}, never an empty vector.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(',', start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The value options whose text ends up in the new node's files.
const std::vector<std::string> LISTENER_VALUES = {
    "location", "port", "hostname", "listen", "tor-control-port", "tor-executable",
    "i2p-sam-port", "i2p-executable"};

bool contains(const std::vector<std::string>& items, std::string_view wanted) {
  for (const auto& item : items) {
    if (item == wanted) return true;
  }
  return false;
}

}  // namespace

// Our Tor and I2P layers are always built in; tests switch them off through the seam.
bool tor_support_installed() { return config::privacy_support().tor; }
bool i2p_support_installed() { return config::privacy_support().i2p; }

void check_listener_options(const OptionLevel& options, bool joining) {
  // value_or("tcp") matches the option's default. "none" counts only as the whole value, so a list
  // such as "none,tcp" is split and checked like any other.
  const std::string listen = options.param("listen").value_or("tcp");
  const auto hostname = options.param("hostname");
  const auto port = options.param("port");
  const auto location = options.param("location");
  const bool none = listen == "none";
  // An empty value would be written as an empty tub.port/tub.location or a location with no
  // host: refused here rather than found when the node cannot start.
  if (hostname && hostname->empty()) throw UsageError("--hostname= must not be empty");
  if (port && port->empty()) throw UsageError("--port= must not be empty");
  if (location && location->empty()) throw UsageError("--location= must not be empty");
  if (none) {
    if (hostname) throw UsageError("--hostname cannot be used when --listen=none");
    if (port || location) throw UsageError("--port/--location cannot be used when --listen=none");
  }
  // --port and --location are accepted only as a pair; either one alone is refused before the
  // listener list is looked at.
  if (location && !port) throw UsageError("--location must be used with --port");
  if (port && !location) throw UsageError("--port must be used with --location");
  const std::vector<std::string> kinds = split_commas(listen);
  if (port && location) {
    if (hostname) throw UsageError("--hostname cannot be used with --location/--port");
    // Only the tcp listener takes them; a list naming no listener at all would leave the
    // node without one (the values silently dropped).
    const bool any_listener = contains(kinds, "tcp") || contains(kinds, "tor") || contains(kinds, "i2p");
    // With --port=tcp:3457 --location=tcp:host:3457 --listen=foo this throws, because "foo" names
    // none of tcp, tor or i2p.
    if (!none && !any_listener) {
      throw UsageError("--listen= must name a listener (tcp, tor, i2p) to use --port/--location");
    }
  } else if (!none && !joining) {
    for (const auto& kind : kinds) {
      if (kind != "tcp" && kind != "tor" && kind != "i2p") {
        throw UsageError("--listen= must be none, or one/some of: tcp, tor, i2p");
      }
    }
    if (contains(kinds, "tcp") && !hostname) throw UsageError("--listen=tcp requires --hostname=");
    if (hostname && !contains(kinds, "tcp")) {
      throw UsageError("--listen= must be tcp to use --hostname");
    }
  }

  // The Tor checks run in a fixed order: support in this build first, then that --listen names
  // tor, then that launch and control port are not both given. So --tor-launch without tor in
  // --listen is reported as missing support when the build has none.
  const bool tor_listed = contains(kinds, "tor");
  const bool tor_launch = options.flag("tor-launch");
  const bool tor_control_port = options.param("tor-control-port").has_value();
  if ((tor_listed || tor_launch || tor_control_port) && !tor_support_installed()) {
    throw UsageError("Specifying any Tor options requires Tor support, which this build of "
                     "varno does not include");
  }
  if (!tor_listed) {
    if (tor_launch) throw UsageError("--tor-launch requires --listen=tor");
    if (tor_control_port) throw UsageError("--tor-control-port= requires --listen=tor");
  }
  if (tor_launch && tor_control_port) {
    throw UsageError("use either --tor-launch or --tor-control-port=, not both");
  }

  // The I2P checks follow the same order as the Tor ones.
  const bool i2p_listed = contains(kinds, "i2p");
  const bool i2p_launch = options.flag("i2p-launch");
  const bool i2p_sam_port = options.param("i2p-sam-port").has_value();
  if ((i2p_listed || i2p_launch || i2p_sam_port) && !i2p_support_installed()) {
    throw UsageError("Specifying any I2P options requires I2P support, which this build of "
                     "varno does not include");
  }
  if (!i2p_listed) {
    if (i2p_launch) throw UsageError("--i2p-launch requires --listen=i2p");
    if (i2p_sam_port) throw UsageError("--i2p-sam-port= requires --listen=i2p");
  }
  if (i2p_launch && i2p_sam_port) {
    throw UsageError("use either --i2p-launch or --i2p-sam-port=, not both");
  }
  if (i2p_launch) throw UsageError("--i2p-launch is under development");
}

// The share-count defaults 3, 7 and 10 are plain text, and post_options parses them like any given
// value.
CreateClientOptions::CreateClientOptions() {
  add_param("nickname", 'n', std::nullopt, "Specify the nickname for this node.");
  add_param("introducer", 'i', std::nullopt, "Specify the introducer FURL to use.");
  add_param("webport", 'p', std::string("tcp:3456:interface=127.0.0.1"),
            "Specify which TCP port to run the HTTP interface on. Use 'none' to disable.");
  add_param("shares-needed", 0, std::string("3"),
            "Needed shares required for uploaded files.");
  add_param("shares-happy", 0, std::string("7"),
            "How many servers new files must be placed on.");
  add_param("shares-total", 0, std::string("10"), "Total shares required for uploaded files.");
  add_param("join", 0, std::nullopt,
            "Join a grid with the given Invite Code as written by 'varno invite'.");
  add_flag("hide-ip", 0, "prohibit any configuration that would reveal the node's IP address");
}

std::string CreateClientOptions::description() const {
  return "Create a client node (with storage initially disabled). The node directory is "
         "created; it must not exist or be empty.";
}

void CreateClientOptions::post_options() {
  BasedirOptions::post_options();
  std::map<std::string, int> counts;
  // Each count must be ASCII digits only; a sign, a space or an empty value fails this check
  // before any conversion.
  for (const char* name : {"shares-needed", "shares-happy", "shares-total"}) {
    std::string value = param(name).value_or("");
    bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) throw UsageError(std::string("--") + name + " must be an integer");
    // The erasure code takes 1..MAX_SHARES shares; a longer digit string is out of range too.
    const std::size_t significant = std::min(value.find_first_not_of('0'), value.size());
    // At most three significant digits are converted, which keeps std::stoi within int range.
    // "0007" has one and gives 7. "1000" has four and becomes 257, so it fails the range check.
    // "000" has none (min turns npos into the length) and gives 0, which also fails.
    const int count = value.size() - significant > 3 ? MAX_SHARES + 1 : std::stoi(value);
    if (count < 1 || count > MAX_SHARES) {
      throw UsageError(std::string("--") + name + " must be between 1 and " +
                       std::to_string(MAX_SHARES));
    }
    counts[name] = count;
  }
  // needed and happy are each compared only with total: 3/7/10 passes, while --shares-happy=11
  // with a total of 10 fails.
  if (counts["shares-needed"] > counts["shares-total"]) {
    throw UsageError("--shares-needed must not be more than --shares-total");
  }
  if (counts["shares-happy"] > counts["shares-total"]) {
    throw UsageError("--shares-happy must not be more than --shares-total");
  }
  // Listener and hide-ip rules are checked only after the share counts pass, and unwritable values
  // last, so an earlier rule's message wins when several are broken.
  check_listeners();
  if (flag("hide-ip") && !tor_support_installed() && !i2p_support_installed()) {
    throw UsageError("--hide-ip was specified but neither 'tor' nor 'i2p' support is "
                     "installed in this build of varno");
  }
  refuse_unwritable_values(*this, written_values());
}

std::vector<std::string> CreateClientOptions::written_values() const {
  // The share counts are not listed because post_options already limits them to digits.
  return {"nickname", "introducer", "webport", "join"};
}

std::vector<std::string> CreateNodeOptions::written_values() const {
  std::vector<std::string> names = CreateClientOptions::written_values();
  names.push_back("storage-dir");
  // create-node adds storage-dir and all the listener values to the client's list.
  names.insert(names.end(), LISTENER_VALUES.begin(), LISTENER_VALUES.end());
  return names;
}

void CreateNodeOptions::check_listeners() const {
  // A given --join turns off the listener-list and hostname requirements in
  // check_listener_options.
  check_listener_options(*this, param("join").has_value());
}

void CreateIntroducerOptions::post_options() {
  NoDefaultBasedirOptions::post_options();
  // An introducer is always checked as not joining, and only LISTENER_VALUES go through
  // refuse_unwritable_values.
  check_listener_options(*this, false);
  refuse_unwritable_values(*this, LISTENER_VALUES);
}

CreateNodeOptions::CreateNodeOptions() {
  add_flag("no-storage", 0, "Do not offer storage service to other nodes.");
  add_param("storage-dir", 0, std::nullopt,
            "Path where the storage will be placed. [default: <NODEDIR>/storage]");
  add_flag("helper", 0, "Enable helper");
  add_listener_options(*this);
  // Each use of --storage-dir replaces the given text with what local_path_argument makes of it,
  // so later checks and readers see the converted path.
  on_use("storage-dir", [](OptionLevel& level, const std::string& value) {
    level.set_param("storage-dir", local_path_argument(value));
  });
}

std::string CreateNodeOptions::description() const {
  return "Create a node that acts as a client, server or both. The node directory is "
         "created; it must not exist or be empty.";
}

CreateIntroducerOptions::CreateIntroducerOptions() {
  add_flag("hide-ip", 0, "prohibit any configuration that would reveal the node's IP address");
  add_listener_options(*this);
}

std::string CreateIntroducerOptions::description() const {
  return "Create an introducer node. NODEDIR must be given (or --node-directory): there is no "
         "default directory for an introducer.";
}

void RunOptions::parse_args(const std::vector<std::string>& args) {
  // With no arguments the node directory is left as it was. Otherwise the first argument names it,
  // and every later one, option-like or not, goes to the runner unchanged.
  if (args.empty()) return;
  set_nodedir_argument(args[0]);
  runner_options.assign(args.begin() + 1, args.end());
}

std::string RunOptions::description() const {
  return "Run a node in the foreground (without daemonizing) until it is told to stop "
         "(SIGINT or SIGTERM). Options after NODEDIR are handed to the application runner:\n"
         "\n"
         "--logfile=FILE (or -l FILE) writes the node's log to FILE ('-' for standard output; "
         "a relative name is taken in the node directory; default logs/node.log).\n"
         "\n"
         "--umask=MASK sets the file-mode creation mask (octal).";
}

InviteOptions::InviteOptions() {
  // No defaults here: an absent count lets invite fall back to the inviting node's own [client]
  // setting.
  add_param("shares-needed", 0, std::nullopt,
            "How many shares are needed to reconstruct files from this node. [default: the "
            "inviting node's own setting]");
  add_param("shares-happy", 0, std::nullopt,
            "Distinct storage servers new node will upload shares to. [default: the inviting "
            "node's own setting]");
  add_param("shares-total", 0, std::nullopt,
            "Total number of shares new node will upload. [default: the inviting node's own "
            "setting]");
}

void InviteOptions::parse_args(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError("Provide a single argument: the new node's nickname");
  // Exactly one argument is accepted; it is stored with surrounding blanks stripped.
  nickname = config::strip_blanks(args[0]);
}

void InviteOptions::post_options() {
  BaseOptions::post_options();
  std::optional<std::string> global_dir = global_options().param("node-directory");
  // A --node-directory in the global options is made absolute; otherwise the default node
  // directory is used.
  node_directory = global_dir ? absolute_path(*global_dir) : get_default_nodedir();
}

std::string InviteOptions::description() const {
  return "Invite a new node to this grid: prints an Invite Code that the new node's operator "
         "gives to 'varno create-client --join'.";
}

}  // namespace ferrowind::scripts

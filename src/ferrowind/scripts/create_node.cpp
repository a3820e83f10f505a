/*
 * Carries out the three node-creation commands. Each run reads its options once into a
 * CreateRequest, checks or makes the base directory and writes the kind's marker file. Client and
 * full nodes may then fetch, check and apply an invitation, after which the node directory is
 * made, the listeners are gathered, the introducer goes to its private file and "varno.cfg" is
 * rendered and written last. create_node and create_client share create_client_or_node and differ
 * only by NodeKind; create_introducer takes the same path without invitation, introducer file or
 * client section.
 */
#include "ferrowind/scripts/create_node.hpp"

#include "ferrowind/config/config.hpp"
#include "ferrowind/config/local_network.hpp"
#include "ferrowind/scripts/common.hpp"
#include "ferrowind/scripts/invitation_messages.hpp"
#include "ferrowind/scripts/join_invitation.hpp"
#include "ferrowind/scripts/node_config_text.hpp"
#include "ferrowind/scripts/node_options.hpp"
#include "ferrowind/scripts/privacy_listeners.hpp"
#include "ferrowind/util/durable_file.hpp"
#include "ferrowind/util/quote_output.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <system_error>

namespace ferrowind::scripts {

namespace fs = std::filesystem;
using util::quote_output;

const char* const TAC_NOTICE =
    "# This node directory was made by a newer release of varno, which runs it with\n"
    "# 'varno run'. Releases that start nodes from this file cannot run it.\n";

namespace {

// Chooses which options read_request looks at and which fixed choices it applies.
enum class NodeKind { client, full, introducer };

// The options of one creation command, read once; a create-client run gets the fixed
// choices of a client node, and an invitation may replace some values.
struct CreateRequest {
  std::string basedir;
  NodeKind kind = NodeKind::full;
  std::string nickname;
  std::string introducer;  // empty: none
  std::string webport;
  // The share defaults match the fallbacks read_request uses; an introducer never reads them.
  std::string shares_needed = "3";
  std::string shares_happy = "7";
  std::string shares_total = "10";
  std::optional<std::string> join;
  bool hide_ip = false;
  bool no_storage = false;
  bool helper = false;
  std::optional<std::string> storage_dir;
  // A comma-separated list of listener kinds, or "none" for a node that listens nowhere.
  std::string listen = "tcp";
  std::optional<std::string> port;
  std::optional<std::string> location;
  std::optional<std::string> hostname;
};

// Options a kind does not accept are never asked for: an introducer skips nickname through join,
// and a client returns early with storage off and listen "none", so its port, location and
// hostname stay unset.
CreateRequest read_request(const OptionLevel& options, NodeKind kind) {
  CreateRequest request;
  // A reference dynamic_cast throws std::bad_cast when `options` is not a BasedirOptions, so every
  // creation command must parse with one.
  request.basedir = dynamic_cast<const BasedirOptions&>(options).basedir;
  request.kind = kind;
  request.hide_ip = options.flag("hide-ip");
  if (kind != NodeKind::introducer) {
    request.nickname = options.param("nickname").value_or("");
    request.introducer = options.param("introducer").value_or("");
    std::string webport = options.param("webport").value_or("");
    std::string lowered;
    for (char c : webport) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The test is case-insensitive: "None" or "NONE" leave the web port empty, while any other
    // text is kept exactly as typed.
    request.webport = lowered == "none" ? std::string() : webport;
    request.shares_needed = plain_decimal(options.param("shares-needed").value_or("3"));
    request.shares_happy = plain_decimal(options.param("shares-happy").value_or("7"));
    request.shares_total = plain_decimal(options.param("shares-total").value_or("10"));
    request.join = options.param("join");
  }
  if (kind == NodeKind::client) {
    request.no_storage = true;
    request.listen = "none";
    return request;
  }
  if (kind == NodeKind::full) {
    request.no_storage = options.flag("no-storage");
    request.helper = options.flag("helper");
    request.storage_dir = options.param("storage-dir");
  }
  request.listen = options.param("listen").value_or("tcp");
  request.port = options.param("port");
  request.location = options.param("location");
  request.hostname = options.param("hostname");
  return request;
}

// Step 1: an existing directory must be empty; a missing one is made (its parent must
// exist). Returns false after writing the refusal for a directory that is not empty.
bool prepare_directory(const std::string& basedir, std::ostream& err) {
  std::error_code ec;
  // The error_code overload does not throw; a missing path, or one whose status cannot be read,
  // counts as not existing and goes on to mkdir.
  const fs::file_status status = fs::status(basedir, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) {
      throw VarnoError("The base directory " + quote_output(basedir) + " is not a directory.");
    }
    // A failed emptiness check is treated like a non-empty directory, so a directory that cannot
    // be listed is refused too.
    if (!fs::is_empty(basedir, ec) || ec) {
      err << "The base directory " << quote_output(basedir) << " is not empty.\n"
          << "To avoid clobbering anything, I am going to quit now.\n"
          << "Please use a different directory, or empty this one.\n";
      return false;
    }
    return true;
  }
  // The mode 0777 is narrowed by the process umask; mkdir fails here when the parent is missing or
  // the path cannot be made.
  if (::mkdir(basedir.c_str(), 0777) != 0) {
    throw VarnoError("Unable to create the base directory " + quote_output(basedir) + ": " +
                     std::error_code(errno, std::generic_category()).message());
  }
  // Syncing the parent makes the new directory entry itself durable, not only the files later
  // written inside it.
  util::sync_directory(fs::path(basedir).parent_path());
  return true;
}

void write_marker(const std::string& basedir, const char* name) {
  util::write_file_durably(fs::path(basedir) / name, TAC_NOTICE);
}

// Step 3: the grid settings of the inviting node replace the options they name.
void apply_invitation(const Invitation& invitation, CreateRequest& request, std::ostream& out) {
  // Only the settings the invitation carries replace the request's values; absent ones keep the
  // command-line or default value.
  if (invitation.shares_happy) request.shares_happy = plain_decimal(*invitation.shares_happy);
  if (invitation.shares_needed) request.shares_needed = plain_decimal(*invitation.shares_needed);
  if (invitation.shares_total) request.shares_total = plain_decimal(*invitation.shares_total);
  out << "Encoding: " << request.shares_needed << " of " << request.shares_total
      << " shares, on at least " << request.shares_happy << " servers\n";
  out << "Overriding the following config:\n";
  if (invitation.introducer) {
    request.introducer = *invitation.introducer;
    // The introducer reference is secret, so only a placeholder is printed, never the value.
    out << "  introducer: [sensitive data; see varno.cfg]\n";
  }
  if (invitation.nickname) {
    request.nickname = *invitation.nickname;
    out << "  nickname: " << *invitation.nickname << "\n";
  }
}

// Step 5, listener lines: Tor first, then I2P, then TCP, whatever the order within --listen.
boost::asio::awaitable<ListenerPlan> gather_listeners(const OptionLevel& options,
                                                      const CreateRequest& request,
                                                      std::ostream& out,
                                                      boost::asio::io_context& io) {
  ListenerPlan plan;
  if (request.listen == "none") {
    plan.disabled = true;
    co_return plan;
  }
  std::vector<std::string> kinds;
  // Splits on commas, keeping empty pieces: "tor,tcp" gives "tor" then "tcp" (the last find
  // returns npos and substr takes the rest), and "tcp" alone gives one piece.
  for (std::size_t start = 0;;) {
    std::size_t end = request.listen.find(',', start);
    kinds.push_back(request.listen.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  auto listed = [&](std::string_view kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  };
  // Unknown kinds in the list are silently ignored; only a list with no known kind fails, at the
  // check below.
  if (listed("tor")) {
    PrivacyListener tor = co_await create_onion_listener(options, request.basedir, out, io);
    plan.ports.push_back(tor.port);
    plan.locations.push_back(tor.location);
    plan.tor_settings = std::move(tor.settings);
  }
  if (listed("i2p")) {
    PrivacyListener i2p = co_await create_i2p_listener(options, request.basedir, out, io);
    plan.ports.push_back(i2p.port);
    plan.locations.push_back(i2p.location);
    plan.i2p_settings = std::move(i2p.settings);
  }
  if (listed("tcp")) {
    // Both --port and --location are needed to use them; either one alone falls through to the
    // --hostname rule.
    if (request.port && request.location) {
      plan.ports.push_back(*request.port);
      plan.locations.push_back(*request.location);
    } else if (request.hostname) {
      // A fresh local port joins the hostname: port 41234 with hostname example.org gives
      // "tcp:41234" and "tcp:example.org:41234".
      const std::string port = std::to_string(config::allocate_tcp_port());
      plan.ports.push_back("tcp:" + port);
      plan.locations.push_back("tcp:" + *request.hostname + ":" + port);
    } else {
      // Only an invitation skips the --hostname rule, and it names no host of ours.
      throw VarnoError("--listen=tcp requires --hostname= (or --port and --location)");
    }
  }
  // --port/--location are used by the tcp listener only: with a list naming none of the
  // kinds the node would have no listener and advertise nothing.
  if (plan.ports.empty()) {
    throw VarnoError("--listen=" + request.listen + " names no listener (tcp, tor or i2p)");
  }
  co_return plan;
}

void write_config(const CreateRequest& request, const std::string& text) {
  util::write_file_durably(fs::path(request.basedir) / "varno.cfg", text);
}

boost::asio::awaitable<int> create_client_or_node(OptionLevel& options, NodeKind kind,
                                                  boost::asio::io_context& io) {
  std::ostream& out = *options.std_out;
  std::ostream& err = *options.std_err;
  CreateRequest request = read_request(options, kind);
  // A non-empty directory was already reported by prepare_directory; -1 returns with nothing
  // written.
  if (!prepare_directory(request.basedir, err)) co_return -1;
  // Full nodes and clients share the client marker; it is written before the invitation, so a
  // refused invitation leaves it behind.
  write_marker(request.basedir, CLIENT_TAC);

  if (request.join) {
    std::optional<Invitation> invitation = co_await join_invitation(options, out, err, io);
    // A failed exchange ends the command with 1 before any configuration is made.
    if (!invitation) co_return 1;
    // The inviting node's values are outside input: checked before any of them is used.
    if (auto problem = invitation_problem(*invitation)) {
      err << "The invitation was refused: " << *problem << ".\n";
      co_return 1;
    }
    apply_invitation(*invitation, request, out);
  }

  config::create_node_dir(request.basedir);
  NodeSectionSettings node;
  node.nickname = request.nickname;
  node.web_port = request.webport;
  node.hide_ip = request.hide_ip;
  node.tor_support = tor_support_installed();
  // A listener failure throws here, after the node directory and marker exist but before
  // "varno.cfg" is written.
  node.listeners = co_await gather_listeners(options, request, out, io);

  ClientSectionSettings client;
  client.shares_needed = request.shares_needed;
  client.shares_happy = request.shares_happy;
  client.shares_total = request.shares_total;
  // Storage is on unless --no-storage was given; a client always has it off.
  client.storage_enabled = !request.no_storage;
  client.storage_dir = request.storage_dir;
  client.helper = request.helper;

  // The introducer's reference is the grid's secret: it goes to a private file, never into
  // "varno.cfg".
  if (!request.introducer.empty()) {
    // The reference is stored under the petname "default".
    write_introducer(request.basedir, "default", request.introducer);
  }
  // The whole configuration is rendered in memory and written in one durable step as the last
  // change to the directory.
  write_config(request, node_config_text(node) + client_config_text(client));

  out << "Node created in " << quote_output(request.basedir) << "\n";
  // The hints go to standard output after success and do not change the exit code.
  if (request.introducer.empty()) {
    out << " Please add introducers to "
        << quote_output((fs::path(request.basedir) / "private" / "introducers.yaml").string())
        << "!\n"
        << " The node cannot connect to a grid without it.\n";
  }
  if (request.nickname.empty()) {
    out << " Please set [node]nickname= in "
        << quote_output((fs::path(request.basedir) / "varno.cfg").string()) << "\n";
  }
  co_return 0;
}

}  // namespace

boost::asio::awaitable<int> create_node(OptionLevel& options, boost::asio::io_context& io) {
  co_return co_await create_client_or_node(options, NodeKind::full, io);
}

boost::asio::awaitable<int> create_client(OptionLevel& options, boost::asio::io_context& io) {
  co_return co_await create_client_or_node(options, NodeKind::client, io);
}

// An introducer gets no invitation, introducer file or client section; "varno.cfg" holds only the
// node section and its listeners.
boost::asio::awaitable<int> create_introducer(OptionLevel& options, boost::asio::io_context& io) {
  std::ostream& out = *options.std_out;
  CreateRequest request = read_request(options, NodeKind::introducer);
  if (!prepare_directory(request.basedir, *options.std_err)) co_return -1;
  write_marker(request.basedir, INTRODUCER_TAC);
  config::create_node_dir(request.basedir);
  NodeSectionSettings node;
  node.hide_ip = request.hide_ip;
  node.tor_support = tor_support_installed();
  node.listeners = co_await gather_listeners(options, request, out, io);
  write_config(request, node_config_text(node));
  out << "Introducer created in " << quote_output(request.basedir) << "\n";
  co_return 0;
}

}  // namespace ferrowind::scripts

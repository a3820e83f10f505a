/*
 * Runs the inviting side of the invitation exchange. invite reads the node's configuration and
 * fills an Invitation from the introducer furl, the share counts and the nickname. run_exchange
 * then connects to the relay, prints an allocated code, trades introductions with the joining node
 * and sends the configuration. A missing introducer and any exception from the exchange become one
 * message on standard error and exit code 1.
 */
#include "ferrowind/scripts/invite_command.hpp"

#include "ferrowind/config/config.hpp"
#include "ferrowind/config/valid_configuration.hpp"
#include "ferrowind/scripts/common.hpp"
#include "ferrowind/scripts/introducer_furl.hpp"
#include "ferrowind/scripts/invitation_messages.hpp"
#include "ferrowind/scripts/node_options.hpp"
#include "ferrowind/scripts/options.hpp"
#include "runtime/clock.hpp"
#include "wormhole/mailbox.hpp"

#include <ostream>

namespace ferrowind::scripts {

namespace asio = boost::asio;

namespace {

// A count from the command's option, else from the node's [client] key (missing there too:
// the missing-entry failure of the configuration).
std::string share_count(const InviteOptions& options, const config::Config& config,
                        const char* option, const char* key) {
  // A count given on the command line wins even when the configuration has the key. InviteOptions
  // gives these options no default, so an absent option falls through to the configuration.
  if (auto value = options.param(option)) return *value;
  return config.get_config("client", key);
}

asio::awaitable<int> run_exchange(const std::string& url, const std::string& appid,
                                  const Invitation& invitation, std::ostream& out, std::ostream& err,
                                  asio::io_context& io) {
  runtime::RealClock clock(io.get_executor());
  auto mailbox = co_await wormhole::Mailbox::connect(io.get_executor(), clock, url, appid);
  out << "Connected to wormhole server\n" << std::flush;
  // The code is printed and flushed before anything waits on the peer, because the joining
  // operator needs it to start the other side at all.
  std::string code = co_await mailbox->allocate_code();
  out << "Invite Code for client: " << code << "\n" << std::flush;
  // Both sides send their introduction before receiving, so neither waits for the other's message
  // before sending its own.
  co_await mailbox->send(introduction_message("server-v1"));
  std::string introduction = co_await mailbox->receive();
  out << "  received client introduction\n";
  if (auto problem = introduction_problem(introduction, "client-v1",
                                          IntroductionTexts{"No 'abilities' from client",
                                                            "No 'client-v1' in abilities from client"})) {
    err << *problem << "\n";
    co_await mailbox->close("errory");
    // A refused introduction ends the exchange before the configuration is sent, so a peer that is
    // not a client gets none of the grid settings.
    co_return 1;
  }
  out << "  transmitting configuration\n";
  co_await mailbox->send(configuration_message(invitation));
  co_await mailbox->close("happy");
  out << "Completed successfully\n";
  co_return 0;
}

}  // namespace

asio::awaitable<int> invite(OptionLevel& level, asio::io_context& io) {
  auto& options = dynamic_cast<InviteOptions&>(level);
  std::ostream& out = *options.std_out;
  std::ostream& err = *options.std_err;
  // read_config and the share_count calls run outside any try block, so whatever they throw leaves
  // invite instead of becoming exit code 1.
  config::Config config =
      config::read_config(options.node_directory, "client.port", {}, config::client_valid_config());
  Invitation invitation;
  try {
    invitation.introducer = get_introducer_furl(options.node_directory, config);
  } catch (const VarnoError& e) {
    err << "Can't find introducer FURL for node '" << options.node_directory << "': " << e.what() << "\n";
    co_return 1;
  }
  invitation.shares_needed = share_count(options, config, "shares-needed", "shares.needed");
  invitation.shares_total = share_count(options, config, "shares-total", "shares.total");
  invitation.shares_happy = share_count(options, config, "shares-happy", "shares.happy");
  invitation.nickname = options.nickname;

  const Options& global = options.global_options();
  const std::string url = global.param("wormhole-server").value_or("");
  const std::string appid = global.param("wormhole-invite-appid").value_or("");
  out << "Connecting to '" << url << "'...\n" << std::flush;
  try {
    co_return co_await run_exchange(url, appid, invitation, out, err, io);
  } catch (const wormhole::WrongCodeError&) {
    err << "The invitation failed: the joining side used another code, or the relay altered the "
           "messages.\n";
  } catch (const std::exception& e) {
    err << "The invitation failed: " << e.what() << "\n";
  }
  co_return 1;
}

}  // namespace ferrowind::scripts

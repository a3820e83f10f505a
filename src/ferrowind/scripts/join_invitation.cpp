/*
 * Runs the joining side of the invitation exchange. join_invitation takes the code from --join and
 * the relay and application identifier from the global options. exchange sets that code on a relay
 * mailbox, trades introductions, then reads the configuration and parses it into the caller's
 * Invitation. Every failure, whether a refused introduction or an exception, is reduced to one
 * text that join_invitation writes to err before returning no value.
 */
#include "ferrowind/scripts/join_invitation.hpp"

#include "ferrowind/scripts/base_options.hpp"
#include "ferrowind/scripts/invitation_messages.hpp"
#include "ferrowind/scripts/options.hpp"
#include "runtime/clock.hpp"
#include "wormhole/mailbox.hpp"

#include <ostream>

namespace ferrowind::scripts {

namespace asio = boost::asio;

namespace {

// The failure text that ends the exchange, or none when it went through.
asio::awaitable<std::optional<std::string>> exchange(const std::string& url, const std::string& appid,
                                                     const std::string& code, Invitation& invitation,
                                                     std::ostream& out, asio::io_context& io) {
  runtime::RealClock clock(io.get_executor());
  auto mailbox = co_await wormhole::Mailbox::connect(io.get_executor(), clock, url, appid);
  out << "Connected to wormhole server\n" << std::flush;
  co_await mailbox->set_code(code);
  // The introduction goes out before the server's is awaited, matching the inviting side, which
  // also sends first.
  co_await mailbox->send(introduction_message("client-v1"));
  std::string introduction = co_await mailbox->receive();
  out << "  received server introduction\n";
  if (auto problem = introduction_problem(introduction, "server-v1", IntroductionTexts{
                                              "  Expected 'abilities' in server introduction",
                                              "  Expected 'server-v1' in server abilities"})) {
    co_await mailbox->close("errory");
    co_return problem;
  }
  std::string configuration = co_await mailbox->receive();
  out << "  received configuration\n";
  // parse_invitation throws std::runtime_error for a malformed message. That happens before the
  // happy close, and the exception reaches the std::exception handler in join_invitation.
  invitation = parse_invitation(configuration);
  co_await mailbox->close("happy");
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<Invitation>> join_invitation(const OptionLevel& options,
                                                           std::ostream& out, std::ostream& err,
                                                           asio::io_context& io) {
  const std::string code = options.param("join").value_or("");
  const Options& global = dynamic_cast<const BaseOptions&>(options).global_options();
  const std::string url = global.param("wormhole-server").value_or("");
  const std::string appid = global.param("wormhole-invite-appid").value_or("");
  out << "Opening wormhole with code '" << code << "'\n";
  out << "Connecting to '" << url << "'\n" << std::flush;
  Invitation invitation;
  std::optional<std::string> failure;
  try {
    // invitation is filled only by a complete exchange, and any failure returns no value, so a
    // partly filled Invitation never leaves this function.
    failure = co_await exchange(url, appid, code, invitation, out, io);
  } catch (const wormhole::WrongCodeError&) {
    failure = "The invitation failed: the code is wrong, or the relay altered the messages.";
  } catch (const std::exception& e) {
    failure = std::string("The invitation failed: ") + e.what();
  }
  if (failure) {
    err << *failure << "\n";
    co_return std::nullopt;
  }
  co_return invitation;
}

}  // namespace ferrowind::scripts

#pragma once
// The joining side of an invitation exchange (`create-node --join CODE`, `create-client
// --join CODE`): the grid settings an inviting node sends to a new one.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <iosfwd>
#include <optional>
#include <string>

namespace ferrowind::scripts {

class OptionLevel;

// The configuration received from the inviting node; a key it did not send (or sent as
// null) is absent and leaves the option of the same name as it was.
struct Invitation {
  std::optional<std::string> shares_needed;
  std::optional<std::string> shares_total;
  std::optional<std::string> shares_happy;
  std::optional<std::string> nickname;
  std::optional<std::string> introducer;
};

// Runs the exchange for the code in `options`' --join, with the relay and application
// identifier of the global options. A failed exchange writes its message to `err` and gives
// no value (the command then ends with exit code 1).
boost::asio::awaitable<std::optional<Invitation>> join_invitation(const OptionLevel& options,
                                                                  std::ostream& out,
                                                                  std::ostream& err,
                                                                  boost::asio::io_context& io);

}  // namespace ferrowind::scripts

#pragma once
// `varno invite NICKNAME`: the inviting side of the invitation exchange. Run in an existing
// client node directory, it has the relay allocate a code, prints it for the new node's
// operator, and sends the grid settings (encoding parameters, the new node's nickname, the
// introducer reference) to the node that joins with that code.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace ferrowind::scripts {

class OptionLevel;

// The exit code: 0 once the configuration was sent, 1 when the node has no introducer,
// the joining side is not a client, or the exchange fails.
boost::asio::awaitable<int> invite(OptionLevel& options, boost::asio::io_context& io);

}  // namespace ferrowind::scripts

#include "ferrowind/scripts/join_invitation.hpp"

#include <ostream>

namespace ferrowind::scripts {

boost::asio::awaitable<std::optional<Invitation>> join_invitation(const OptionLevel&,
                                                                  std::ostream&,
                                                                  std::ostream& err,
                                                                  boost::asio::io_context&) {
  // The relay client exists (src/wormhole); the exchange of introductions and configuration
  // over it does not yet.
  err << "--join is not available yet in this build of varno.\n";
  co_return std::nullopt;
}

}  // namespace ferrowind::scripts

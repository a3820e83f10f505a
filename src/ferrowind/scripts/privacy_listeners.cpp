#include "ferrowind/scripts/privacy_listeners.hpp"

#include "ferrowind/scripts/common.hpp"
#include "ferrowind/scripts/node_options.hpp"

namespace ferrowind::scripts {

// Parsing refuses "tor" and "i2p" while tor_support_installed() / i2p_support_installed()
// are false, so these are reached only once the providers are wired in.
boost::asio::awaitable<PrivacyListener> create_onion_listener(const OptionLevel&,
                                                              const std::string&, std::ostream&,
                                                              boost::asio::io_context&) {
  throw VarnoError("Cannot create an onion service: this build of varno has no Tor support.");
  co_return PrivacyListener{};
}

boost::asio::awaitable<PrivacyListener> create_i2p_listener(const OptionLevel&,
                                                            const std::string&, std::ostream&,
                                                            boost::asio::io_context&) {
  throw VarnoError("Cannot create an I2P destination: this build of varno has no I2P support.");
  co_return PrivacyListener{};
}

}  // namespace ferrowind::scripts

#pragma once
// The listeners of a new node that need a privacy network: an onion service ("tor" in
// --listen) and an I2P destination ("i2p"). Each gives the port and location entries of
// "varno.cfg" and the settings of its section, and writes its private key under `private/`.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace ferrowind::scripts {

class OptionLevel;

struct PrivacyListener {
  std::string port;
  std::string location;
  std::vector<std::pair<std::string, std::string>> settings;  // for [tor] / [i2p], in order
};

// `basedir` is the new node directory (its `private/` exists). Progress lines go to `out`.
boost::asio::awaitable<PrivacyListener> create_onion_listener(const OptionLevel& options,
                                                              const std::string& basedir,
                                                              std::ostream& out,
                                                              boost::asio::io_context& io);
boost::asio::awaitable<PrivacyListener> create_i2p_listener(const OptionLevel& options,
                                                            const std::string& basedir,
                                                            std::ostream& out,
                                                            boost::asio::io_context& io);

}  // namespace ferrowind::scripts

#pragma once
// Outgoing connections through a SOCKS5 proxy (Tor's SOCKS port). The destination host
// name goes to the proxy as a name: nothing is resolved here, so no DNS query leaves this
// machine for a destination.

#include "netio/stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace tor {

// The proxy refused the connection (its reply code and text).
class SocksError : public std::runtime_error {
 public:
  SocksError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Text of a SOCKS5 reply code ("general failure", "host unreachable", ...).
std::string socks_reply_text(int code);

// Connects to `proxy` ("tcp:HOST:PORT"), asks it for `host`:`port` without authentication
// and returns the stream, ready to carry the connection. `host` is 1..255 bytes without
// NUL. Throws std::invalid_argument, SocksError, netio::ProtocolError, netio::TimeoutError
// (the whole exchange, connect included, within `timeout`).
boost::asio::awaitable<std::unique_ptr<netio::Stream>> socks5_connect(
    boost::asio::any_io_executor executor, runtime::Clock& clock, std::string proxy,
    std::string host, std::uint16_t port, double timeout);

}  // namespace tor

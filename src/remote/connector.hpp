#pragma once
// The seams through which a tub reaches peers other than by direct TCP, and is reached by
// them: a connection handler per hint type (a SOCKS proxy, an I2P router's streams), and
// listeners that hand over streams already connected (streams accepted through a router).
// Either way the tub gets a connected TCP socket on which it runs TLS as usual, so the
// peer's identity is checked the same whatever carried the bytes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>

namespace remote {

// Makes a socket connected to the place `hint` names, within `timeout` seconds, or within
// a bound of its own where the carrying network needs longer (an I2P stream looks its
// destination up first); the tub cannot interrupt it, so the handler must be bounded.
// Failures are exceptions whose text becomes the hint's status, so they never carry
// secrets.
using HintConnector = std::function<boost::asio::awaitable<boost::asio::ip::tcp::socket>(
    std::string hint, double timeout)>;

// The handler of one hint type. `name` is what connection status shows ("tcp", "tor",
// "i2p"); an empty `connect` means direct TCP.
struct ConnectionHandler {
  std::string name;
  HintConnector connect;
};

struct AcceptedStream {
  boost::asio::ip::tcp::socket socket;
  // What the per-address admission limits count this peer by (its address, or whatever
  // names the peer on the carrying network).
  std::string address_key;
};

// A source of incoming streams that a tub accepts connections from while it runs.
class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // The next incoming stream. A failure is logged by the tub, which tries again after a
  // pause that grows while the failures last.
  virtual boost::asio::awaitable<AcceptedStream> accept() = 0;
  // Makes a pending accept() fail soon, and every later one at once.
  virtual void close() = 0;
  // For logs: what the listener listens on (never a key).
  virtual std::string describe() const = 0;
};

}  // namespace remote

#pragma once
// A byte stream to a local service that speaks a line protocol (a Tor control port, an I2P
// SAM bridge) or a proxy: "unix:PATH" or "tcp:HOST:PORT". Every read and write has a
// deadline on the injected clock; a line longer than the caller's limit is refused before
// it is buffered further, so a peer that never sends a newline costs at most that limit.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace runtime {
class Clock;
}

namespace netio {

// A peer broke its protocol (an overlong line, a malformed reply, a closed stream).
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A wait on the peer passed its deadline.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ClientEndpoint {
  enum class Kind { unix_socket, tcp };
  Kind kind = Kind::tcp;
  std::string path;  // unix_socket
  std::string host;  // tcp
  std::uint16_t port = 0;

  bool operator==(const ClientEndpoint&) const = default;
};

// "unix:PATH" (PATH non-empty, shorter than a socket address holds) or "tcp:HOST:PORT" /
// "tcp:host=HOST:port=PORT" (PORT 1..65535; HOST may be a bracketed IPv6 address).
// std::invalid_argument otherwise.
ClientEndpoint parse_client_endpoint(std::string_view description);
std::string describe(const ClientEndpoint& endpoint);

class Stream {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;

  Stream(Socket socket, runtime::Clock& clock);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Connects within `timeout` seconds. Host names of "tcp:" endpoints are resolved here:
  // only for local services named by the operator, never for destinations behind a proxy.
  // Throws TimeoutError, or std::runtime_error with the reason.
  static boost::asio::awaitable<std::unique_ptr<Stream>> connect(
      boost::asio::any_io_executor executor, runtime::Clock& clock, ClientEndpoint endpoint,
      double timeout);

  // One line without its terminator (LF, or CR LF). ProtocolError when more than
  // `max_line` bytes come before the newline or the stream ends first; TimeoutError.
  boost::asio::awaitable<std::string> read_line(std::size_t max_line, double timeout);
  // As read_line, but takes nothing after the newline from the socket (it looks ahead
  // first): for the last line before a stream that the socket carries on to someone else.
  boost::asio::awaitable<std::string> read_line_exact(std::size_t max_line, double timeout);
  // Exactly `n` bytes (callers bound n). ProtocolError on end of stream; TimeoutError.
  boost::asio::awaitable<std::string> read_exact(std::size_t n, double timeout);
  boost::asio::awaitable<void> write(std::string data, double timeout);

  // Bytes received but not yet consumed by read_line/read_exact.
  std::string take_buffered();
  Socket& socket() { return socket_; }
  runtime::Clock& clock() { return clock_; }
  void close();

 private:
  class Guard;
  std::unique_ptr<Guard> arm(double timeout);

  Socket socket_;
  runtime::Clock& clock_;
  std::string buffer_;
};

}  // namespace netio

/*
 * Turns a proxied stream into a plain TCP socket on the given executor, refusing streams that
 * already carry buffered data or are not IPv4/IPv6.
 */
#include "ferrowind/node/stream_socket.hpp"

#include <sys/socket.h>

#include <stdexcept>

namespace ferrowind::node {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::socket take_tcp_socket(std::unique_ptr<netio::Stream> stream, asio::any_io_executor executor) {
  // Buffered bytes would be lost when the descriptor is moved.
  if (!stream->take_buffered().empty()) {
    throw std::runtime_error("the proxy sent data before the connection was set up");
  }
  int family = stream->socket().local_endpoint().protocol().family();
  if (family != AF_INET && family != AF_INET6) {
    throw std::runtime_error("the proxy connection is not a TCP connection");
  }
  // After release, the stream no longer owns the descriptor; the new socket does.
  int fd = stream->socket().release();
  tcp::socket socket(std::move(executor));
  socket.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
  return socket;
}

}  // namespace ferrowind::node

#pragma once
// Hands the socket under a proxy or router stream over to the remote-object protocol,
// which runs TLS on a TCP socket of its own.

#include "netio/stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace ferrowind::node {

// The TCP socket that `stream` reads from. std::runtime_error when the stream is not over
// TCP, or when it holds bytes already read from the peer (they would be lost to TLS).
boost::asio::ip::tcp::socket take_tcp_socket(std::unique_ptr<netio::Stream> stream,
                                             boost::asio::any_io_executor executor);

}  // namespace ferrowind::node

/*
 * Parses endpoint descriptions and wraps a connected socket with line-oriented reads, exact-size
 * reads and whole writes. Each operation first arms a Guard on the injected clock whose callback
 * closes the socket, so a pending asio call completes with an error; the operation reports
 * TimeoutError by checking the Guard's flag before the error code. Reads fill buffer_, which holds
 * received bytes not yet returned. read_line, read_line_exact, read_exact and take_buffered all
 * consume from it, so bytes left over from one read feed the next.
 */
#include "netio/stream.hpp"

#include "runtime/clock.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <boost/asio/write.hpp>

#include <sys/un.h>

#include <charconv>

namespace netio {

namespace asio = boost::asio;

namespace {

// Rejects an empty string, trailing characters such as "80x", 0, and values over 65535.
std::uint16_t parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535) {
    throw std::invalid_argument("bad port '" + std::string(text) + "'");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

ClientEndpoint parse_client_endpoint(std::string_view description) {
  ClientEndpoint endpoint;
  if (description.starts_with("unix:")) {
    endpoint.kind = ClientEndpoint::Kind::unix_socket;
    endpoint.path = std::string(description.substr(5));
    // The path must leave room for the terminating NUL in sockaddr_un's sun_path.
    if (endpoint.path.empty() || endpoint.path.size() >= sizeof(sockaddr_un::sun_path)) {
      throw std::invalid_argument("bad unix socket path in '" + std::string(description) + "'");
    }
    return endpoint;
  }
  if (!description.starts_with("tcp:")) {
    throw std::invalid_argument("endpoint '" + std::string(description) +
                                "' is neither unix: nor tcp:");
  }
  std::string_view rest = description.substr(4);
  std::string_view host;
  std::string_view port;
  // Bracketed form: "tcp:[::1]:9051" gives host "::1" and port "9051"; the closing bracket must be
  // followed by a colon and at least one more character.
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      throw std::invalid_argument("bad endpoint '" + std::string(description) + "'");
    }
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
      throw std::invalid_argument("endpoint '" + std::string(description) + "' has no port");
    }
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.starts_with("host=")) host.remove_prefix(5);
    if (port.starts_with("port=")) port.remove_prefix(5);
  }
  // An unbracketed host that contains a colon is refused: "tcp:::1:9051" splits into host "::1",
  // which cannot be told apart from a port separator.
  if (host.empty() || (host.find(':') != std::string_view::npos && !rest.starts_with("["))) {
    throw std::invalid_argument("bad host in endpoint '" + std::string(description) + "'");
  }
  endpoint.kind = ClientEndpoint::Kind::tcp;
  endpoint.host = std::string(host);
  endpoint.port = parse_port(port);
  return endpoint;
}

std::string describe(const ClientEndpoint& endpoint) {
  if (endpoint.kind == ClientEndpoint::Kind::unix_socket) return "unix:" + endpoint.path;
  return "tcp:" + endpoint.host + ":" + std::to_string(endpoint.port);
}

// Closes the socket when the deadline passes; destroying the guard disarms it.
class Stream::Guard {
 public:
  // The callback captures its own copy of the shared flag, so setting the flag never touches a
  // destroyed Guard; closing the socket is what wakes the pending asio operation.
  Guard(Stream& stream, double timeout) {
    auto expired = expired_;
    Socket* socket = &stream.socket_;
    call_ = stream.clock_.call_later(timeout, [expired, socket] {
      *expired = true;
      boost::system::error_code ignored;
      socket->close(ignored);
    });
  }
  bool expired() const { return *expired_; }

 private:
  std::shared_ptr<bool> expired_ = std::make_shared<bool>(false);
  std::unique_ptr<runtime::DelayedCall> call_;
};

Stream::Stream(Socket socket, runtime::Clock& clock) : socket_(std::move(socket)), clock_(clock) {}
Stream::~Stream() = default;

std::unique_ptr<Stream::Guard> Stream::arm(double timeout) {
  return std::make_unique<Guard>(*this, timeout);
}

void Stream::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

std::string Stream::take_buffered() { return std::exchange(buffer_, {}); }

asio::awaitable<std::unique_ptr<Stream>> Stream::connect(asio::any_io_executor executor,
                                                         runtime::Clock& clock,
                                                         ClientEndpoint endpoint,
                                                         double timeout) {
  // The Stream lives on the heap, so the socket address that the Guard captures stays fixed and
  // the object is returned without being moved.
  auto stream = std::make_unique<Stream>(Socket(executor), clock);
  boost::system::error_code ec;
  if (endpoint.kind == ClientEndpoint::Kind::unix_socket) {
    asio::local::stream_protocol::endpoint local(endpoint.path);
    // The generic socket is opened explicitly with the local protocol before it connects through a
    // generic endpoint.
    stream->socket_.open(asio::generic::stream_protocol(local.protocol()));
    auto guard = stream->arm(timeout);
    co_await stream->socket_.async_connect(asio::generic::stream_protocol::endpoint(local),
                                           asio::redirect_error(asio::use_awaitable, ec));
    if (guard->expired()) throw TimeoutError("connecting to " + describe(endpoint) + " timed out");
  } else {
    asio::ip::tcp::resolver resolver(executor);
    // The Guard is armed before resolution, so one deadline covers the lookup and every connection
    // attempt.
    auto guard = stream->arm(timeout);
    auto results = co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // Preset so that an empty result list ends in an error rather than in success.
      ec = asio::error::host_not_found;
      for (const auto& entry : results) {
        if (guard->expired()) break;
        asio::generic::stream_protocol::endpoint target(entry.endpoint());
        boost::system::error_code ignored;
        // Each attempt starts on a fresh socket opened for that address's family, since the
        // resolved addresses may mix IPv4 and IPv6.
        stream->socket_.close(ignored);
        stream->socket_.open(target.protocol(), ignored);
        co_await stream->socket_.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) break;
      }
    }
    if (guard->expired()) throw TimeoutError("connecting to " + describe(endpoint) + " timed out");
  }
  // ec holds the error of the last connection attempt, or the resolver's error.
  if (ec) throw std::runtime_error(ec.message());
  co_return stream;
}

asio::awaitable<std::string> Stream::read_line(std::size_t max_line, double timeout) {
  auto guard = arm(timeout);
  // Bytes before scanned have already been searched for a newline, so each pass looks only at
  // newly appended data.
  std::size_t scanned = 0;
  for (;;) {
    auto newline = buffer_.find('\n', scanned);
    if (newline != std::string::npos) {
      std::size_t length = newline;
      if (length > 0 && buffer_[length - 1] == '\r') --length;
      if (length > max_line) throw ProtocolError("line longer than " + std::to_string(max_line) + " bytes");
      std::string line = buffer_.substr(0, length);
      buffer_.erase(0, newline + 1);
      co_return line;
    }
    scanned = buffer_.size();
    // One byte more than the limit may be a CR before the newline.
    if (buffer_.size() > max_line + 1) {
      throw ProtocolError("line longer than " + std::to_string(max_line) + " bytes");
    }
    char chunk[1024];
    // Filling up to max_line + 2 bytes leaves room for a full line plus CR and LF and no more.
    // With max_line 100 and 50 bytes buffered, want is 52. The check above keeps the buffer at
    // most max_line + 1, so want is at least 1.
    std::size_t want = std::min(sizeof chunk, max_line + 2 - buffer_.size());
    boost::system::error_code ec;
    std::size_t got = co_await socket_.async_read_some(asio::buffer(chunk, want),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    // Checked before the error code: the Guard's close makes the read fail, and that failure must
    // surface as a timeout.
    if (guard->expired()) throw TimeoutError("no complete line from the peer in time");
    buffer_.append(chunk, got);
    if (ec == asio::error::eof) throw ProtocolError("the peer closed the stream");
    if (ec) throw ProtocolError("reading from the peer: " + ec.message());
  }
}

asio::awaitable<std::string> Stream::read_line_exact(std::size_t max_line, double timeout) {
  auto guard = arm(timeout);
  for (;;) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::size_t length = newline;
      if (length > 0 && buffer_[length - 1] == '\r') --length;
      if (length > max_line) throw ProtocolError("line longer than " + std::to_string(max_line) + " bytes");
      std::string line = buffer_.substr(0, length);
      buffer_.erase(0, newline + 1);
      co_return line;
    }
    if (buffer_.size() > max_line + 1) {
      throw ProtocolError("line longer than " + std::to_string(max_line) + " bytes");
    }
    // Look at what has arrived without taking it, then take up to the newline only.
    char chunk[1024];
    std::size_t want = std::min(sizeof chunk, max_line + 2 - buffer_.size());
    boost::system::error_code ec;
    // message_peek copies what is waiting without removing it, so the next step can take exactly
    // the bytes up to the newline.
    std::size_t seen = co_await socket_.async_receive(asio::buffer(chunk, want),
                                                      asio::socket_base::message_peek,
                                                      asio::redirect_error(asio::use_awaitable, ec));
    if (guard->expired()) throw TimeoutError("no complete line from the peer in time");
    // A peek that succeeds with zero bytes means the peer shut down its side.
    if (!ec && seen == 0) ec = asio::error::eof;
    if (ec == asio::error::eof) throw ProtocolError("the peer closed the stream");
    if (ec) throw ProtocolError("reading from the peer: " + ec.message());
    const char* end_of_line = static_cast<const char*>(std::memchr(chunk, '\n', seen));
    // Takes everything through the newline when one was seen, otherwise everything peeked; those
    // bytes are already waiting in the socket, so async_read of exactly take bytes consumes
    // nothing beyond them.
    std::size_t take = end_of_line ? static_cast<std::size_t>(end_of_line - chunk) + 1 : seen;
    std::size_t got = co_await asio::async_read(socket_, asio::buffer(chunk, take),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (guard->expired()) throw TimeoutError("no complete line from the peer in time");
    buffer_.append(chunk, got);
    if (ec) throw ProtocolError("reading from the peer: " + ec.message());
  }
}

asio::awaitable<std::string> Stream::read_exact(std::size_t n, double timeout) {
  auto guard = arm(timeout);
  // Each read asks only for the bytes still missing, so the socket keeps anything after the n-th
  // byte; bytes already buffered by an earlier read_line count toward n.
  while (buffer_.size() < n) {
    char chunk[4096];
    std::size_t want = std::min(sizeof chunk, n - buffer_.size());
    boost::system::error_code ec;
    std::size_t got = co_await socket_.async_read_some(asio::buffer(chunk, want),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (guard->expired()) throw TimeoutError("the peer did not send in time");
    buffer_.append(chunk, got);
    if (ec == asio::error::eof) throw ProtocolError("the peer closed the stream");
    if (ec) throw ProtocolError("reading from the peer: " + ec.message());
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  co_return out;
}

// data is taken by value so the buffer lives in the coroutine frame until async_write completes.
asio::awaitable<void> Stream::write(std::string data, double timeout) {
  auto guard = arm(timeout);
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  if (guard->expired()) throw TimeoutError("the peer did not take our data in time");
  if (ec) throw ProtocolError("writing to the peer: " + ec.message());
}

}  // namespace netio

/*
 * Serves and drives the raw TLS baseline. serve_raw_tls binds an acceptor to a kernel-chosen
 * loopback port and spawns an accept loop that starts one coroutine per connection; each coroutine
 * answers requests until the peer goes. RawTlsClient is a blocking peer with its own io_context
 * that connects, handshakes and issues one request per call, moving payload in chunk-sized writes
 * or reads. Both ends build their TLS context from an ephemeral identity.
 */
#include "raw_tls.hpp"

#include "remote/identity.hpp"
#include "remote/tls_context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace bench {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// 1 MiB: the size of each side's buffer and the largest single transfer either end makes.
constexpr std::size_t chunk = 1 << 20;

// Where a durable send puts its bytes: a fresh file in the temporary directory (the file
// system the benchmarks' storage servers use), written as it arrives, flushed at the end
// and removed. Does nothing for a plain send.
class DurableSink {
 public:
  // The file is unlinked right after mkstemp, so it has no name and its space is freed when fd_
  // closes; a failed mkstemp throws.
  explicit DurableSink(bool durable) {
    if (!durable) return;
    std::string path = (std::filesystem::temp_directory_path() / "varno-raw-durable-XXXXXX").string();
    fd_ = ::mkstemp(path.data());
    if (fd_ < 0) throw std::runtime_error("cannot create " + path);
    ::unlink(path.c_str());
  }
  ~DurableSink() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Loops because write may take fewer bytes than asked; with no file (fd_ < 0) it does nothing.
  void write(const char* data, std::size_t n) {
    while (fd_ >= 0 && n > 0) {
      const ssize_t done = ::write(fd_, data, n);
      if (done <= 0) throw std::runtime_error("write failed");
      data += done;
      n -= static_cast<std::size_t>(done);
    }
  }
  // Syncs before the server acknowledges, so a durable send's timing includes reaching the disk.
  void flush() {
    if (fd_ >= 0 && ::fdatasync(fd_) != 0) throw std::runtime_error("fdatasync failed");
  }

 private:
  int fd_ = -1;
};

// Any error, including the peer closing, throws out of the request loop and ends the coroutine,
// destroying the stream.
asio::awaitable<void> serve_connection(tcp::socket socket,
                                       std::shared_ptr<asio::ssl::context> context) {
  asio::ssl::stream<tcp::socket> tls(std::move(socket), *context);
  try {
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    std::vector<char> buffer(chunk, 'd');
    for (;;) {
      char mode;
      std::uint64_t length;
      co_await asio::async_read(tls, asio::buffer(&mode, 1), asio::use_awaitable);
      // The 8 bytes are copied into the integer as they arrive, in host order; both ends run on
      // one host.
      co_await asio::async_read(tls, asio::buffer(&length, 8), asio::use_awaitable);
      if (mode == 'S' || mode == 'D') {
        DurableSink sink(mode == 'D');
        // Each read is capped by the remaining length and the 1 MiB buffer; for example, 2.5 MiB
        // takes at least three reads.
        while (length > 0) {
          const std::size_t n = co_await tls.async_read_some(
              asio::buffer(buffer.data(), std::min<std::uint64_t>(length, buffer.size())),
              asio::use_awaitable);
          sink.write(buffer.data(), n);
          length -= n;
        }
        sink.flush();
        // One byte acknowledges that every payload byte was consumed, and for D also synced.
        co_await asio::async_write(tls, asio::buffer("k", 1), asio::use_awaitable);
      } else if (mode == 'R') {
        while (length > 0) {
          // Answers with the buffer's d filler in writes of up to 1 MiB until the length is spent.
          const std::size_t n = std::min<std::uint64_t>(length, buffer.size());
          co_await asio::async_write(tls, asio::buffer(buffer.data(), n), asio::use_awaitable);
          length -= n;
        }
      } else {
        // Any other mode byte is treated as a ping: exactly 16 bytes are read and echoed, whatever
        // the length said.
        char message[16];
        co_await asio::async_read(tls, asio::buffer(message), asio::use_awaitable);
        co_await asio::async_write(tls, asio::buffer(message), asio::use_awaitable);
      }
    }
  } catch (const std::exception&) {
    // The client went away: the connection ends.
  }
}

asio::awaitable<void> accept_connections(std::shared_ptr<tcp::acceptor> acceptor,
                                         std::shared_ptr<asio::ssl::context> context) {
  for (;;) {
    // Each connection gets Nagle turned off and is served detached; the context is shared by
    // pointer so it lives as long as any connection.
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor->get_executor(), serve_connection(std::move(socket), context),
                   asio::detached);
  }
}

}  // namespace

std::uint16_t serve_raw_tls(asio::io_context& io) {
  auto context = remote::detail::make_tls_context(remote::Identity::ephemeral());
  auto acceptor = std::make_shared<tcp::acceptor>(
      io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The port the kernel chose for port 0 is read before the acceptor is moved into the accept
  // loop.
  const std::uint16_t port = acceptor->local_endpoint().port();
  asio::co_spawn(io, accept_connections(std::move(acceptor), std::move(context)), asio::detached);
  return port;
}

// tls is built from context, so context must stay declared before it.
struct RawTlsClient::Impl {
  asio::io_context io;
  std::shared_ptr<asio::ssl::context> context =
      remote::detail::make_tls_context(remote::Identity::ephemeral());
  asio::ssl::stream<tcp::socket> tls{io, *context};
  std::vector<char> buffer = std::vector<char>(chunk, 'r');

  // One TLS record per request, as a call's frame would be.
  void request(char mode, std::uint64_t length, const char* payload = nullptr) {
    // Header and payload go in one write, so they form one record; the payload must be at most 16
    // bytes, the room after the 9-byte header.
    char message[9 + 16];
    message[0] = mode;
    std::memcpy(message + 1, &length, 8);
    const std::size_t extra = payload ? length : 0;
    if (extra) std::memcpy(message + 9, payload, extra);
    asio::write(tls, asio::buffer(message, 9 + extra));
  }
};

RawTlsClient::RawTlsClient(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->tls.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  impl_->tls.lowest_layer().set_option(tcp::no_delay(true));
  // Blocks until the handshake completes; connection or handshake errors throw from the
  // constructor.
  impl_->tls.handshake(asio::ssl::stream_base::client);
}

RawTlsClient::~RawTlsClient() = default;

void RawTlsClient::send(std::uint64_t total) { send_with('S', total); }

void RawTlsClient::send_durably(std::uint64_t total) { send_with('D', total); }

void RawTlsClient::send_with(char mode, std::uint64_t total) {
  // Header first, then the payload in 1 MiB writes, then one ack byte, which the server sends only
  // after consuming everything.
  impl_->request(mode, total);
  for (std::uint64_t left = total; left > 0;) {
    const std::size_t n = std::min<std::uint64_t>(left, chunk);
    asio::write(impl_->tls, asio::buffer(impl_->buffer.data(), n));
    left -= n;
  }
  char ack;
  asio::read(impl_->tls, asio::buffer(&ack, 1));
}

void RawTlsClient::receive(std::uint64_t total) {
  // Reads exactly total bytes, overwriting the buffer each time; the contents are not checked.
  impl_->request('R', total);
  for (std::uint64_t left = total; left > 0;) {
    const std::size_t n = std::min<std::uint64_t>(left, chunk);
    asio::read(impl_->tls, asio::buffer(impl_->buffer.data(), n));
    left -= n;
  }
}

void RawTlsClient::ping() {
  // The message holds ping plus zero padding, goes inline with the header, and the echo is read
  // back into it.
  char message[16] = "ping";
  impl_->request('P', sizeof message, message);
  asio::read(impl_->tls, asio::buffer(message));
}

}  // namespace bench

/*
 * Support code for the remote tests: it encodes messages for hand-built frames, drives the event
 * loop with a time limit, sets up a fixture with two tubs on one io_context, and provides a raw
 * TLS client. TubPair's constructor builds the server and client tubs on the shared loop. It makes
 * the server listen on a loopback port the OS picks, starts both tubs, and registers the test
 * service to get the furl that connect() resolves. RawPeer keeps its socket, TLS context and
 * identity in a heap-held State. It drives the same io_context through run_until, so each of its
 * methods blocks the test until its operation finishes or a wall-clock deadline passes.
 */
#include "tub_fixture.hpp"

#include "remote/identity.hpp"
#include "remote/tls_context.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

namespace remote_test {

namespace asio = boost::asio;
using asio::ip::tcp;

// Joins the frame's pieces into one contiguous string so a test can write it in a single send.
// NoReferences makes any exported object encode as id 1.
std::string encoded(const remote::Message& message) {
  NoReferences codec;
  auto frame = remote::encode_message(message, codec);
  std::string out;
  for (const auto& piece : frame.pieces) out += piece.view();
  return out;
}

// Decodes with the same stub codec, so any imported or returned object becomes an empty Value.
remote::Message decoded(const std::string& body) {
  NoReferences codec;
  return remote::decode_message(remote::Bytes(body), codec, {});
}

// Steps the loop one handler at a time, each step waiting at most 10 ms, so the predicate and the
// deadline are checked often. The final done() call gives the result, so work that completes just
// as time runs out still reports true.
bool run_until(asio::io_context& io, const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(10));
    // run_one_for stops the context when it runs out of work. Without this restart, later
    // iterations would return at once and spin until the deadline.
    if (io.stopped()) io.restart();
  }
  return done();
}

// With no injected clock, the fixture's RealClock is used. It is declared before `clock`, so it is
// constructed first and the reference is valid.
TubPair::TubPair(remote::TubOptions server_options, runtime::Clock* injected,
                 remote::TubOptions client_options)
    : clock(injected ? *injected : static_cast<runtime::Clock&>(real_clock)) {
  server = std::make_unique<remote::Tub>(io.get_executor(), clock, remote::Identity::ephemeral(),
                                         server_options);
  client = std::make_unique<remote::Tub>(io.get_executor(), clock, remote::Identity::ephemeral(),
                                         client_options);
  // Port 0 lets the OS pick a free port. The port actually bound is returned and then set as the
  // server's location.
  port = server->listen_on("tcp:0:interface=127.0.0.1");
  server->set_location("tcp:127.0.0.1:" + std::to_string(port));
  // run blocks until each start coroutine completes, so both tubs are running before the furl is
  // made.
  run(server->start());
  run(client->start());
  furl = server->register_reference(service);
}

TubPair::~TubPair() {
  // Resetting the tubs explicitly, while io is still alive, lets the poll below run the handlers
  // their shutdown queued.
  client.reset();
  server.reset();
  // Let the closing connections finish their work before the loop goes away.
  io.restart();
  io.poll();
}

// A non-null schema lets the client tub check calls against it before sending.
remote::RemoteReference TubPair::connect(const remote::InterfaceSchema* schema) {
  return run(client->get_reference(furl, schema));
}

remote::Value TubPair::call(const remote::RemoteReference& ref, std::string method,
                            std::vector<remote::Value> args) {
  return run(ref.call(std::move(method), std::move(args)));
}

// Members are initialised in declaration order: identity, then the context made from it, then the
// stream that uses the context. The context is also destroyed after the stream.
struct RawPeer::State {
  explicit State(asio::io_context& io)
      : identity(remote::Identity::ephemeral()),
        context(remote::detail::make_tls_context(identity)),
        tls(io, *context) {}
  remote::Identity identity;
  std::shared_ptr<asio::ssl::context> context;
  asio::ssl::stream<tcp::socket> tls;
  std::uint16_t port = 0;
  std::string source;
};

RawPeer::RawPeer(asio::io_context& io, std::uint16_t port, std::string source)
    : io_(io), state_(std::make_unique<State>(io)) {
  state_->port = port;
  state_->source = std::move(source);
}

RawPeer::~RawPeer() = default;

// Connects synchronously, then runs the asynchronous handshake on the shared loop. A socket error
// returns false before any handshake. Otherwise the handshake's own error code decides the result.
bool RawPeer::handshake() {
  boost::system::error_code ec;
  auto& socket = state_->tls.lowest_layer();
  socket.open(tcp::v4(), ec);
  // Binding to the chosen source address with port 0 lets the OS pick the source port while the
  // peer appears to come from `source`.
  if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(state_->source), 0), ec);
  if (!ec) socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), state_->port), ec);
  if (ec) return false;
  bool done = false;
  state_->tls.async_handshake(asio::ssl::stream_base::client,
                              [&](const boost::system::error_code& e) {
                                ec = e;
                                done = true;
                              });
  run_until(io_, [&] { return done; });
  return done && !ec;
}

// Writes to next_layer, the bare TCP socket, so no TLS record wraps the bytes. The synchronous
// connect and write throw on failure instead of returning a code.
void RawPeer::send_plain(const std::string& bytes) {
  state_->tls.lowest_layer().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), state_->port));
  asio::write(state_->tls.next_layer(), asio::buffer(bytes));
}

// The write's error is ignored, so a write cut short by the server closing the connection still
// returns normally.
void RawPeer::send(const std::string& bytes) {
  bool done = false;
  asio::async_write(state_->tls, asio::buffer(bytes),
                    [&](const boost::system::error_code&, std::size_t) { done = true; });
  run_until(io_, [&] { return done; });
}

// Prefixes a 4-byte big-endian length. For example, a 300-byte body gets the header bytes 00 00 01
// 2C.
std::string RawPeer::frame(const std::string& body) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(body.size() >> 24);
  out[1] = static_cast<char>(body.size() >> 16);
  out[2] = static_cast<char>(body.size() >> 8);
  out[3] = static_cast<char>(body.size());
  return out + body;
}

// Reads the 4-byte header, then exactly the number of bytes it names.
std::optional<std::string> RawPeer::read_frame(double seconds) {
  std::array<char, 4> header{};
  bool done = false;
  boost::system::error_code ec;
  asio::async_read(state_->tls, asio::buffer(header),
                   [&](const boost::system::error_code& e, std::size_t) {
                     ec = e;
                     done = true;
                   });
  if (!run_until(io_, [&] { return done; }, seconds) || ec) {
    // If the header read is still pending, cancelling it and running the loop up to a second more
    // lets its handler, which refers to these locals, complete before the function returns.
    if (!done) state_->tls.lowest_layer().cancel();
    run_until(io_, [&] { return done; }, 1);
    return std::nullopt;
  }
  // Each byte is cast to uint8_t first so values above 0x7f do not sign-extend. The header 00 00
  // 01 2C gives 300.
  std::size_t length = (std::size_t(std::uint8_t(header[0])) << 24) |
                       (std::size_t(std::uint8_t(header[1])) << 16) |
                       (std::size_t(std::uint8_t(header[2])) << 8) | std::uint8_t(header[3]);
  std::string body(length, '\0');
  done = false;
  asio::async_read(state_->tls, asio::buffer(body),
                   [&](const boost::system::error_code& e, std::size_t) {
                     ec = e;
                     done = true;
                   });
  if (!run_until(io_, [&] { return done; }, seconds) || ec) return std::nullopt;
  return body;
}

// Reads and discards whatever arrives until a read fails; end of stream and any other error both
// count as closed. read_more re-arms itself from its own handler, so the chain lasts until an
// error.
bool RawPeer::closed_by_server(double seconds) {
  std::array<char, 4096> sink{};
  bool closed = false;
  bool reading = false;
  std::function<void()> read_more = [&] {
    reading = true;
    state_->tls.async_read_some(asio::buffer(sink),
                                [&](const boost::system::error_code& e, std::size_t) {
                                  reading = false;
                                  if (e) {
                                    closed = true;
                                    return;
                                  }
                                  read_more();
                                });
  };
  read_more();
  bool result = run_until(io_, [&] { return closed; }, seconds);
  // If time ran out with a read still pending, closing the socket makes that read fail. The short
  // run then lets its handler, which refers to `sink` and these locals, finish before they go out
  // of scope.
  if (reading) {
    boost::system::error_code ignored;
    state_->tls.lowest_layer().close(ignored);
    run_until(io_, [&] { return !reading; }, 1);
  }
  return result;
}

}  // namespace remote_test

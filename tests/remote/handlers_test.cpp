// Connection handlers per hint type and listeners that hand over connected streams: the
// seams through which proxies and routers carry the protocol.

#include "tub_fixture.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace remote_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using remote::Value;

using Handlers = TubPair;

// A handler that ignores where the hint points and connects to the test server instead,
// recording what it was asked for: a stand-in for a proxy that reaches the hint's host.
remote::HintConnector to_port(asio::io_context& io, std::uint16_t port,
                              std::vector<std::string>& asked) {
  return [&io, port, &asked](std::string hint, double) -> asio::awaitable<tcp::socket> {
    asked.push_back(hint);
    tcp::socket socket(io);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                  asio::use_awaitable);
    co_return socket;
  };
}

std::string with_hints(const std::string& furl, std::vector<std::string> hints) {
  auto parsed = remote::parse_furl(furl);
  parsed.hints = std::move(hints);
  return parsed.to_string();
}

TEST_F(Handlers, HintOfAnotherTypeGoesThroughItsHandler) {
  std::vector<std::string> asked;
  client->set_connection_handlers({{"tor", {"tor", to_port(io, port, asked)}}});
  remote::ConnectionAttempt attempt;
  std::string onion_furl = with_hints(furl, {"tcp:127.0.0.1:" + std::to_string(port),
                                             "tor:abcdefgh.onion:3457"});
  auto ref = run(client->get_reference(onion_furl, &test_service_schema(), &attempt));
  EXPECT_EQ(call(ref, "add", {Value::integer(2), Value::integer(3)}).as_int64(), 5);
  // Without a "tcp" handler the direct hint is not dialled at all.
  EXPECT_EQ(attempt.hint_statuses["tcp:127.0.0.1:" + std::to_string(port)],
            "no handler for hint type 'tcp'");
  EXPECT_EQ(asked, std::vector<std::string>{"tor:abcdefgh.onion:3457"});
  EXPECT_EQ(attempt.hint_handlers["tor:abcdefgh.onion:3457"], "tor");
  EXPECT_EQ(attempt.winning_hint, "tor:abcdefgh.onion:3457");
}

TEST_F(Handlers, TcpHintsCanBeSentThroughAHandlerOrNowhere) {
  std::vector<std::string> asked;
  // "tcp" hints through a proxy: the handler gets the hint, the TLS check still pins the
  // server's certificate.
  client->set_connection_handlers({{"tcp", {"tor", to_port(io, port, asked)}}});
  std::string remote_furl = with_hints(furl, {"tcp:far.example:1234"});
  auto ref = run(client->get_reference(remote_furl, &test_service_schema()));
  EXPECT_EQ(call(ref, "add", {Value::integer(1), Value::integer(1)}).as_int64(), 2);
  EXPECT_EQ(asked, std::vector<std::string>{"tcp:far.example:1234"});

  auto impostor = remote::parse_furl(remote_furl);
  impostor.tub_id = remote::Identity::ephemeral().tub_id();
  EXPECT_THROW(run(client->get_reference(impostor.to_string())), remote::ConnectionFailure);

  auto other = std::make_unique<remote::Tub>(io.get_executor(), clock,
                                             remote::Identity::ephemeral());
  other->set_connection_handlers({});
  remote::ConnectionAttempt attempt;
  EXPECT_THROW(run(other->get_reference(furl, nullptr, &attempt)), remote::ConnectionFailure);
  EXPECT_EQ(attempt.hint_statuses.begin()->second, "no handler for hint type 'tcp'");
}

TEST_F(Handlers, HandlerFailureIsTheHintStatus) {
  remote::HintConnector refusing = [](std::string, double) -> asio::awaitable<tcp::socket> {
    throw std::runtime_error("SOCKS proxy: host unreachable");
    co_return tcp::socket(co_await asio::this_coro::executor);
  };
  client->set_connection_handlers({{"tor", {"tor", refusing}}});
  remote::ConnectionAttempt attempt;
  try {
    run(client->get_reference(with_hints(furl, {"tor:x.onion:1"}), nullptr, &attempt));
    FAIL() << "connected";
  } catch (const remote::ConnectionFailure& failure) {
    EXPECT_NE(std::string(failure.what()).find("host unreachable"), std::string::npos);
  }
  EXPECT_EQ(attempt.hint_statuses["tor:x.onion:1"], "SOCKS proxy: host unreachable");
}

// Streams accepted on a plain loopback socket, as an I2P listener hands over the streams
// its router accepted.
class LoopbackStreams final : public remote::StreamListener {
 public:
  explicit LoopbackStreams(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  asio::awaitable<remote::AcceptedStream> accept() override {
    if (closed_) throw std::runtime_error("closed");
    ++accepts;
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    co_return remote::AcceptedStream{std::move(socket), "peer-destination"};
  }
  void close() override {
    closed_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  std::string describe() const override { return "loopback streams"; }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool closed() const { return closed_; }
  int accepts = 0;

 private:
  tcp::acceptor acceptor_;
  bool closed_ = false;
};

TEST_F(Handlers, StreamListenerServesWhileTheTubRuns) {
  auto streams = std::make_shared<LoopbackStreams>(io);
  std::uint16_t stream_port = streams->port();
  server->listen_with(streams);
  std::string furl_via_streams = with_hints(furl, {"tcp:127.0.0.1:" + std::to_string(stream_port)});
  auto ref = run(client->get_reference(furl_via_streams, &test_service_schema()));
  EXPECT_EQ(call(ref, "add", {Value::integer(20), Value::integer(22)}).as_int64(), 42);
  EXPECT_GE(streams->accepts, 1);

  run(server->stop());
  EXPECT_TRUE(streams->closed());
  EXPECT_TRUE(run_until(io, [&] { return !ref.connected(); }));
}

}  // namespace
}  // namespace remote_test

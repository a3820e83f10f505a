/*
 * Drives tor::socks5_connect against an in-process fake SOCKS5 proxy on a loopback port.
 * serve_proxy accepts a single connection and hands it to run_proxy, which plays the server side
 * of the handshake according to the shared FakeProxy settings. run_proxy also records the client's
 * CONNECT request there, for the test to inspect after the io_context finishes. Success cases
 * check the exact request bytes, and that the stream delivers the data sent right behind the
 * reply. Failure cases check only that the failure text contains a phrase.
 */
#include "tor/socks5.hpp"

#include "runtime/clock.hpp"
#include "support/scripted_peer.hpp"

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using test_support::failure_text;

// A SOCKS5 proxy that records the request and answers with `reply_code`; on success it
// then echoes one line back, so the test sees the stream carry data after the handshake.
struct FakeProxy {
  // The server's method reply; tests set a first byte other than 5 or a method other than 0 to
  // make the client reject the proxy.
  std::string method_choice = std::string("\x05\x00", 2);
  int reply_code = 0;
  std::string bound = std::string("\x01\x7f\x00\x00\x01\x12\x34", 7);  // IPv4 address, port
  bool freeze_after_greeting = false;
  std::string request;  // bytes of the CONNECT request
};

asio::awaitable<void> run_proxy(asio::ip::tcp::socket socket, std::shared_ptr<FakeProxy> proxy) {
  char greeting[3];
  boost::system::error_code ec;
  co_await asio::async_read(socket, asio::buffer(greeting), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await asio::async_write(socket, asio::buffer(proxy->method_choice), asio::redirect_error(asio::use_awaitable, ec));
  // When frozen, or when a method other than 0 was chosen, the proxy stops answering and only
  // drains the socket until it errors or the client closes it. The client must then time out or
  // give up by itself.
  if (proxy->freeze_after_greeting || proxy->method_choice[1] != 0) {
    char byte;
    while (!ec) co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  char head[5];
  co_await asio::async_read(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  proxy->request.assign(head, 5);
  // head[4] is the length byte of the domain-name form; the rest is that many name bytes plus two
  // port bytes, e.g. 22 + 2 = 24 for the .onion name used below. Only the domain-name form is
  // handled here.
  std::string rest(static_cast<unsigned char>(head[4]) + 2, '\0');
  co_await asio::async_read(socket, asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
  proxy->request += rest;
  std::string reply("\x05", 1);
  reply += static_cast<char>(proxy->reply_code);
  reply += '\0';
  reply += proxy->bound;
  // Sent in the same write as the reply, so the client reads "hello" as its first line only if it
  // consumed exactly the bound address and nothing more.
  reply += "hello\n";
  co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
}

std::uint16_t serve_proxy(asio::io_context& io, std::shared_ptr<FakeProxy> proxy) {
  // Port 0 lets the system pick a free port. The shared_ptr captured by the handler keeps the
  // acceptor alive until its single accept completes.
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor->async_accept([acceptor, proxy, &io](boost::system::error_code ec, asio::ip::tcp::socket socket) {
    if (!ec) asio::co_spawn(io, run_proxy(std::move(socket), proxy), asio::detached);
  });
  return acceptor->local_endpoint().port();
}

TEST(Socks5, HostNamesGoToTheProxyUnresolved) {
  struct Case {
    const char* name;
    std::string bound;
  };
  // The proxy may report its bound address in each form; the client skips it exactly, so
  // the first byte after the handshake is the peer's.
  const std::vector<Case> cases = {
      {"ipv4 bound", std::string("\x01\x7f\x00\x00\x01\x12\x34", 7)},
      {"ipv6 bound", std::string("\x04", 1) + std::string(16, '\0') + std::string("\x12\x34", 2)},
      {"name bound", std::string("\x03\x04host\x12\x34", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    runtime::RealClock clock(io.get_executor());
    auto proxy = std::make_shared<FakeProxy>();
    proxy->bound = c.bound;
    auto port = serve_proxy(io, proxy);
    std::string first_line;
    auto task = [&]() -> asio::awaitable<void> {
      // A name that no resolver knows: only the proxy sees it.
      auto stream = co_await tor::socks5_connect(io.get_executor(), clock,
                                                 "tcp:127.0.0.1:" + std::to_string(port),
                                                 "abcdefghijklmnop.onion", 3457, 30);
      first_line = co_await stream->read_line(100, 30);
    };
    EXPECT_EQ(failure_text(test_support::run_task(io, task())), "");
    // Version 5, CONNECT, reserved 0, address type 3 (domain name), then length 0x16 = 22 for the
    // 22-character name, the name itself, and port 3457 = 0x0d81 (13 * 256 + 129) in network
    // order.
    EXPECT_EQ(proxy->request, std::string("\x05\x01\x00\x03\x16", 5) + "abcdefghijklmnop.onion" +
                                  std::string("\x0d\x81", 2));
    EXPECT_EQ(first_line, "hello");
  }
}

TEST(Socks5, RefusalsAndBadProxies) {
  struct Case {
    const char* name;
    int reply_code = 0;
    std::string method_choice = std::string("\x05\x00", 2);
    bool freeze = false;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"host unreachable", 4, std::string("\x05\x00", 2), false, "host unreachable"},
      {"refused", 5, std::string("\x05\x00", 2), false, "connection refused"},
      {"wants a password", 0, std::string("\x05\x02", 2), false, "wants authentication"},
      {"not socks5", 0, std::string("\x04\x00", 2), false, "does not speak SOCKS5"},
      {"silent after greeting", 0, std::string("\x05\x00", 2), true, "in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // No real time passes here: the frozen proxy can only hit the 30-second limit through
    // run_task_advancing moving this clock forward.
    runtime::ManualClock clock;
    auto proxy = std::make_shared<FakeProxy>();
    proxy->reply_code = c.reply_code;
    proxy->method_choice = c.method_choice;
    proxy->freeze_after_greeting = c.freeze;
    auto port = serve_proxy(io, proxy);
    auto task = [&]() -> asio::awaitable<void> {
      co_await tor::socks5_connect(io.get_executor(), clock, "tcp:127.0.0.1:" + std::to_string(port),
                                   "example.onion", 80, 30);
    };
    std::string failure = failure_text(test_support::run_task_advancing(io, clock, task(), 5.0));
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
  }
}

TEST(Socks5, DestinationHostLimits) {
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  // Three bad hosts: empty, 256 bytes (one more than a one-byte length field can carry), and a
  // name with an embedded NUL. Each must fail with text naming the 1 to 255 byte range.
  for (std::string host : {std::string(), std::string(256, 'a'), std::string("a\0b", 3)}) {
    auto task = [&]() -> asio::awaitable<void> {
      co_await tor::socks5_connect(io.get_executor(), clock, "tcp:127.0.0.1:9", host, 80, 1);
    };
    EXPECT_NE(failure_text(test_support::run_task(io, task())).find("1 to 255 bytes"), std::string::npos);
  }
}

}  // namespace

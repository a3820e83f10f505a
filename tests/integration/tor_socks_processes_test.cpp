// A storage connection between two node processes carried by a SOCKS5 proxy, as
// "[connections] tcp = tor" sends it through Tor. The proxy runs in this test and forwards
// only to this machine (127.0.0.1), so nothing leaves it; it records what each client
// asked for, which shows that host names reach the proxy unresolved.

#include "ferrowind/config/local_network.hpp"
#include "support/command_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// What a client asked the proxy for.
struct SocksRequest {
  // The numbers are the SOCKS5 address types the relay reads from byte 3 of the request.
  int address_type = 0;  // 1 IPv4, 3 host name, 4 IPv6
  std::string host;
  int port = 0;
};

// A SOCKS5 proxy (no authentication, CONNECT only) on its own thread that forwards only
// to 127.0.0.1 (and to "localhost", which it takes as 127.0.0.1); every other destination
// is refused with "connection not allowed by ruleset".
class LoopbackSocksRelay {
 public:
  LoopbackSocksRelay() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping io_ ends the thread's run(); coroutines still waiting for I/O are abandoned, not
  // finished.
  ~LoopbackSocksRelay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The relay thread appends to requests_ while the test reads it, so a copy is returned under the
  // mutex.
  std::vector<SocksRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int forwarded() {
    std::lock_guard lock(mutex_);
    return forwarded_;
  }

 private:
  // Each accepted connection gets its own detached serve coroutine; the loop returns on the first
  // accept error.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }

  // Copies one direction in 16384-byte chunks until a read or write fails, end of stream included.
  // It then shuts down only the sending side of `to`, so the peer sees end of stream while the
  // other direction keeps running.
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buffer[16384];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buffer, n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Follows the SOCKS5 handshake. The greeting is a version byte and a method count, then that
  // many method bytes, which are ignored; the reply 05 00 picks no authentication. The request
  // head is version, command, reserved and address type, and the command byte is not checked. Any
  // failed read or write throws and ends the session silently.
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    try {
      unsigned char greeting[2];
      co_await asio::async_read(*client, asio::buffer(greeting), asio::use_awaitable);
      std::string methods(greeting[1], '\0');
      co_await asio::async_read(*client, asio::buffer(methods), asio::use_awaitable);
      co_await asio::async_write(*client, asio::buffer(std::string("\x05\x00", 2)), asio::use_awaitable);
      unsigned char head[4];
      co_await asio::async_read(*client, asio::buffer(head), asio::use_awaitable);
      SocksRequest request;
      request.address_type = head[3];
      if (head[3] == 3) {
        unsigned char length = 0;
        co_await asio::async_read(*client, asio::buffer(&length, 1), asio::use_awaitable);
        request.host.resize(length);
        co_await asio::async_read(*client, asio::buffer(request.host), asio::use_awaitable);
      } else {
        // Type 1 carries 4 address bytes and any other type 16. The host is recorded as
        // "(address)", which never matches the allowed names, so such requests are refused.
        std::string address(head[3] == 1 ? 4 : 16, '\0');
        co_await asio::async_read(*client, asio::buffer(address), asio::use_awaitable);
        request.host = "(address)";
      }
      unsigned char port[2];
      co_await asio::async_read(*client, asio::buffer(port), asio::use_awaitable);
      // The port is big-endian: bytes 0x1F 0x90 give 8080.
      request.port = port[0] << 8 | port[1];
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      // The reply is 10 bytes: version 5, status 2 (not allowed by ruleset), reserved, address
      // type 1, then zero address and port.
      const std::string refused("\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10);
      if (request.host != "localhost" && request.host != "127.0.0.1") {
        co_await asio::async_write(*client, asio::buffer(refused), asio::use_awaitable);
        co_return;
      }
      auto server = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      co_await server->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                   static_cast<std::uint16_t>(request.port)),
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Status 5 tells the client the connection to the destination was refused.
        co_await asio::async_write(*client, asio::buffer(std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10)),
                                   asio::use_awaitable);
        co_return;
      }
      co_await asio::async_write(*client, asio::buffer(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10)),
                                 asio::use_awaitable);
      {
        std::lock_guard lock(mutex_);
        ++forwarded_;
      }
      // Client-to-server traffic runs in a detached coroutine and server-to-client in this one.
      // Both hold the shared socket pointers, so neither socket is closed while a pump still uses
      // it.
      asio::co_spawn(io_, pump(client, server), asio::detached);
      co_await pump(server, client);
    } catch (const std::exception&) {
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<SocksRequest> requests_;
  int forwarded_ = 0;
};

// Trailing newlines and spaces are stripped, so the key and furl can be placed inside the quoted
// YAML strings below.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Parent directories are created first; an existing file is overwritten.
  std::ofstream(path) << text;
}

class TorSocksProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named per process, so concurrent runs do not collide; leftovers from an
    // earlier run are removed.
    root = fs::temp_directory_path() / ("varno-socks-" + std::to_string(::getpid()));
    fs::remove_all(root);
  }
  void TearDown() override { fs::remove_all(root); }

  // A client node whose tcp hints go through Tor, at the SOCKS port `socks_port`, with the
  // storage server as its one static server.
  fs::path client_dir(const std::string& name, std::uint16_t socks_port, const fs::path& storage) {
    // The client's own tub neither listens nor advertises a location, and its tcp connections go
    // through the SOCKS port. Its servers.yaml uses node.pubkey and private/storage.furl from the
    // storage node's directory. Those files are read when this is called, so it is called only
    // after the storage node's process has been started.
    fs::path dir = root / name;
    write(dir / "varno.cfg",
          "[node]\nnickname = " + name +
              "\ntub.port = disabled\ntub.location = disabled\nreveal-IP-address = false\n"
              "[connections]\ntcp = tor\n[tor]\nsocks.port = tcp:127.0.0.1:" +
              std::to_string(socks_port) + "\n");
    write(dir / "private" / "servers.yaml",
          "storage:\n  \"" + read_file(storage / "node.pubkey") + "\":\n    ann:\n"
          "      nickname: \"hidden\"\n      anonymous-storage-FURL: \"" +
              read_file(storage / "private" / "storage.furl") + "\"\n");
    return dir;
  }

  fs::path root;
};

TEST_F(TorSocksProcesses, StorageConnectionGoesThroughTheProxyWithTheHostName) {
  LoopbackSocksRelay relay;
  const fs::path storage = root / "storage";
  // The port is chosen before the node starts because both tub.port and tub.location must name it.
  const std::uint16_t port = ferrowind::config::allocate_tcp_port();
  const std::string p = std::to_string(port);
  // The server advertises a host name: the proxy, not the client, resolves it.
  write(storage / "varno.cfg", "[node]\nnickname = hidden\ntub.port = tcp:" + p +
                                   ":interface=127.0.0.1\ntub.location = tcp:localhost:" + p + "\n");
  // tub.location names localhost, not an address; through the proxy the client must pass this name
  // on rather than resolve it itself.
  CommandProcess server(VARNO_GRID_NODE, {"storage", storage}, 60s);

  CommandProcess client(VARNO_GRID_NODE, {"client", client_dir("client", relay.port(), storage)}, 60s);
  // rfind with position 0 checks whether the answer starts with "connected ".
  EXPECT_EQ(client.ask("wait 1 60", 90s).rfind("connected ", 0), 0u);
  ASSERT_FALSE(relay.requests().empty());
  // Each request, not just the first, must carry the name "localhost" as address type 3 and the
  // storage node's port.
  for (const SocksRequest& request : relay.requests()) {
    EXPECT_EQ(request.address_type, 3) << "the destination must go to the proxy as a name";
    EXPECT_EQ(request.host, "localhost");
    EXPECT_EQ(request.port, port);
  }
  EXPECT_GE(relay.forwarded(), 1);

  // Without a working proxy the client never falls back to a direct connection.
  const std::uint16_t dead_proxy = ferrowind::config::allocate_tcp_port();
  CommandProcess stranded(VARNO_GRID_NODE, {"client", client_dir("stranded", dead_proxy, storage)}, 60s);
  // "wait 1 3" must answer "timeout", since no connection is made through the dead proxy and none
  // is made around it.
  EXPECT_EQ(stranded.ask("wait 1 3", 30s), "timeout");
  auto lines = stranded.ask_lines("servers", "end");
  ASSERT_EQ(lines.size(), 1u);
  std::istringstream line(lines[0]);
  std::string id, nickname;
  int object = 0, connected = -1;
  // The one "servers" line holds an id, a nickname, an object field and a connected flag;
  // connected must be 0.
  line >> id >> nickname >> object >> connected;
  EXPECT_EQ(connected, 0) << lines[0];
}

}  // namespace

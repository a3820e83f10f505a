/*
 * Runs a scripted relay inside a test's io_context. start binds a loopback acceptor and spawns
 * accept_loop, which spawns one serve_client coroutine per connection. Each client has a
 * write_loop that drains its outbox, while serve_client reads frames and passes each parsed object
 * to handle. All connections share one Relay, and handle edits its nameplates, mailboxes, log and
 * appids. For every message the ack is queued before any reply.
 */
#pragma once
// A minimal wormhole relay for tests: WebSocket on 127.0.0.1, nameplates allocated from 1,
// one mailbox per nameplate, every added message delivered to every reader of the mailbox
// (the sender too), an ack for each client message. Options make it misbehave.

#include "runtime/event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using json = nlohmann::json;

struct RelayBehaviour {
  bool tamper = false;              // flip a bit of each application message's body
  std::string welcome_error;        // non-empty: the welcome carries this error
  bool silent = false;              // accept, then never send anything
};

struct Relay;

// handle only queues text in outbox and signals wake, so write_loop is the only code that writes
// to ws and at most one write is in flight.
struct Client : std::enable_shared_from_this<Client> {
  Client(asio::ip::tcp::socket socket) : ws(std::move(socket)), wake(ws.get_executor()) {}
  beast::websocket::stream<asio::ip::tcp::socket> ws;
  std::deque<std::string> outbox;
  runtime::Event wake;
  // Set by write_loop when a write fails, or by serve_client when reading ends; write_loop stops
  // once it sees it.
  bool closed = false;
  // Set by the latest "open"; an "add" from a client that never opened goes to the mailbox named
  // by the empty string.
  std::string mailbox;

  void post(const json& message) {
    outbox.push_back(message.dump());
    wake.notify_all();
  }
};

struct Mailbox {
  std::vector<json> messages;
  // Entries are never erased; a reader whose coroutines have all ended fails to lock and is
  // skipped.
  std::vector<std::weak_ptr<Client>> readers;
};

struct Relay {
  RelayBehaviour behaviour;
  std::map<std::string, std::string> nameplates;  // nameplate -> mailbox
  std::map<std::string, Mailbox> mailboxes;
  // The first "allocate" hands out "1", the next "2", and so on.
  int next_nameplate = 1;
  std::vector<std::string> log;  // types of client messages, in order
  std::vector<std::string> appids;
};

inline asio::awaitable<void> write_loop(std::shared_ptr<Client> client) {
  while (!client->closed) {
    while (client->outbox.empty() && !client->closed) co_await client->wake.wait();
    while (!client->outbox.empty()) {
      std::string text = std::move(client->outbox.front());
      client->outbox.pop_front();
      boost::system::error_code ec;
      co_await client->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      // Messages still queued after a failed write are dropped.
      if (ec) {
        client->closed = true;
        co_return;
      }
    }
  }
}

inline void handle(Relay& relay, const std::shared_ptr<Client>& client, const json& message) {
  std::string type = message.value("type", "");
  relay.log.push_back(type);
  client->post({{"type", "ack"}, {"id", message.value("id", "")}});
  if (type == "bind") {
    relay.appids.push_back(message.value("appid", ""));
  } else if (type == "allocate") {
    client->post({{"type", "allocated"}, {"nameplate", std::to_string(relay.next_nameplate++)}});
  } else if (type == "claim") {
    std::string nameplate = message.value("nameplate", "");
    // operator[] creates an entry, so claiming a nameplate that was never allocated still works,
    // for example "7" maps to "mb7". Later claims return the same mailbox.
    auto& mailbox = relay.nameplates[nameplate];
    if (mailbox.empty()) mailbox = "mb" + nameplate;
    client->post({{"type", "claimed"}, {"mailbox", mailbox}});
  } else if (type == "open") {
    client->mailbox = message.value("mailbox", "");
    auto& mailbox = relay.mailboxes[client->mailbox];
    // Each open adds another reader entry, then replays the stored messages so a late opener still
    // sees earlier adds.
    mailbox.readers.push_back(client);
    for (const json& old : mailbox.messages) client->post(old);
  } else if (type == "add") {
    json out = {{"type", "message"}, {"side", message.value("side", "")},
                {"phase", message.value("phase", "")}, {"body", message.value("body", "")},
                {"id", message.value("id", "")}};
    std::string phase = out["phase"];
    // pake and version bodies pass untouched. Otherwise the last character becomes '1' if it was
    // '0', and '0' for anything else: "3f" becomes "30". An empty body is unchanged.
    if (relay.behaviour.tamper && phase != "pake" && phase != "version") {
      std::string body = out["body"];
      if (!body.empty()) body.back() = body.back() == '0' ? '1' : '0';
      out["body"] = body;
    }
    auto& mailbox = relay.mailboxes[client->mailbox];
    // The stored copy is the tampered one, so replays to later openers are tampered too.
    mailbox.messages.push_back(out);
    for (auto& weak : mailbox.readers) {
      if (auto reader = weak.lock()) reader->post(out);
    }
  } else if (type == "release") {
    client->post({{"type", "released"}});
  } else if (type == "close") {
    client->post({{"type", "closed"}});
  }
}

// sides is this connection's own string. "bind" sets it, and it then replaces any side the client
// puts in an "add".
inline asio::awaitable<void> serve_client(std::shared_ptr<Relay> relay, asio::ip::tcp::socket socket,
                                          std::shared_ptr<std::string> sides) {
  auto client = std::make_shared<Client>(std::move(socket));
  boost::system::error_code ec;
  co_await client->ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // Reads and discards frames until an error, with no welcome, acks or replies.
  if (relay->behaviour.silent) {
    beast::flat_buffer buffer;
    while (!ec) co_await client->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  // Spawned before the welcome is posted so that a coroutine exists to drain it.
  asio::co_spawn(client->ws.get_executor(), write_loop(client), asio::detached);
  json welcome = {{"type", "welcome"}, {"welcome", {{"motd", "test relay"}}}};
  if (!relay->behaviour.welcome_error.empty()) welcome["welcome"]["error"] = relay->behaviour.welcome_error;
  client->post(welcome);
  for (;;) {
    beast::flat_buffer buffer;
    co_await client->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // Parsing without exceptions turns bad JSON into a discarded value. Like any non-object, it is
    // skipped with no ack and no log entry.
    json message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (!message.is_object()) continue;
    // The relay adds the sender's side, bound at "bind", to what it delivers.
    if (message.value("type", "") == "bind") *sides = message.value("side", "");
    if (message.value("type", "") == "add") message["side"] = *sides;
    handle(*relay, client, message);
  }
  // The wake lets a write_loop blocked on an empty outbox see closed and exit.
  client->closed = true;
  client->wake.notify_all();
}

inline asio::awaitable<void> accept_loop(std::shared_ptr<Relay> relay,
                                         std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Any accept error ends the loop, and no further connections are served.
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(),
                   serve_client(relay, std::move(socket), std::make_shared<std::string>()), asio::detached);
  }
}

// Starts a relay on `io`; returns its URL.
inline std::string start(asio::io_context& io, std::shared_ptr<Relay> relay) {
  // Port 0 lets the system pick a free port, which local_endpoint reports before the URL is built.
  // accept_loop's shared_ptr keeps the acceptor alive after start returns.
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string url = "ws://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()) + "/v1";
  asio::co_spawn(io, accept_loop(relay, acceptor), asio::detached);
  return url;
}

}  // namespace test_relay

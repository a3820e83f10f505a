#pragma once
// A stand-in for an I2P router's SAM v3 bridge on 127.0.0.1 that routes streams between
// the sessions made on it, inside this process: STREAM CONNECT to a session's destination
// is joined to that session's pending STREAM ACCEPT, and the bytes flow both ways. Nothing
// goes further than this machine. It records every command line with keys cut short.

#include "i2p/sam.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace node_test {

// Tests read commands and sessions() directly between runs of the io_context. They must set
// transient_key before any node sends SESSION CREATE with DESTINATION=TRANSIENT.
class FakeSamBridge {
 public:
  using tcp = boost::asio::ip::tcp;

  // Port 0 lets the OS pick a free port, which endpoint() reports. accept_loop is spawned here but
  // starts only when the io_context runs.
  explicit FakeSamBridge(boost::asio::io_context& io)
      : io_(io), acceptor_(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
  }
  // Closing the acceptor makes the pending async_accept fail, so accept_loop returns. Closing each
  // held socket fails the reads and writes pending in serve and pump. Errors are ignored because
  // pump may already have shut a socket down.
  ~FakeSamBridge() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& socket : held_) socket->close(ignored);
  }

  std::string endpoint() const {
    return "tcp:127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Session IDs that are open (their control connection lives).
  std::vector<std::string> sessions() const {
    // Lists only the keys of sessions_. An entry is erased when the serve loop of the connection
    // that created it ends on a read error.
    std::vector<std::string> out;
    for (const auto& [id, destination] : sessions_) out.push_back(id);
    return out;
  }
  // Every received line, in arrival order across all connections, with trailing CR/LF removed and
  // shortened() applied.
  std::vector<std::string> commands;
  // The private key handed out for "DESTINATION=TRANSIENT".
  std::string transient_key;

 private:
  // An accepting connection parked until a CONNECT claims it. leftover holds bytes already pulled
  // into the streambuf after the STREAM ACCEPT line. These must reach the caller before anything
  // read later from the socket.
  struct Stream {
    std::shared_ptr<tcp::socket> socket;
    std::string leftover;  // bytes read past the command line
  };

  // Each socket is also kept in held_ so the destructor can close it. The loop ends on the first
  // accept error, which closing the acceptor causes.
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      held_.push_back(shared);
      boost::asio::co_spawn(io_, serve(shared), boost::asio::detached);
    }
  }

  // Splits on whitespace into KEY=VALUE pairs. A word without '=' maps to an empty value, and a
  // repeated key keeps its last value. "SESSION CREATE STYLE=STREAM ID=a" yields SESSION->"",
  // CREATE->"", STYLE->STREAM and ID->a.
  static std::map<std::string, std::string> words(const std::string& line) {
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
      auto eq = word.find('=');
      out[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
    }
    return out;
  }

  // Words of 60 characters or fewer stay whole. A 500-character DESTINATION=... word becomes its
  // first 40 characters plus "...". A test can therefore still match a key prefix in commands.
  // Runs of whitespace collapse to single spaces.
  static std::string shortened(const std::string& line) {
    std::string out;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
      if (word.size() > 60) word = word.substr(0, 40) + "...";
      out += (out.empty() ? "" : " ") + word;
    }
    return out;
  }

  // Writes first, if it is not empty, then copies from one socket to the other until a read or
  // write fails. It ends by shutting down only the send side of to, so that peer sees end of
  // stream while the opposite pump may keep running.
  static boost::asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::string first,
                                           std::shared_ptr<tcp::socket> to) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    if (!first.empty()) co_await asio::async_write(*to, asio::buffer(first), asio::redirect_error(asio::use_awaitable, ec));
    char buffer[16384];
    while (!ec) {
      std::size_t n = co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buffer, n), asio::redirect_error(asio::use_awaitable, ec));
    }
    to->shutdown(tcp::socket::shutdown_send, ec);
  }

  // Write errors are discarded here, so serve goes on to its next read whatever happened.
  boost::asio::awaitable<void> send(const std::shared_ptr<tcp::socket>& socket, std::string text) {
    boost::system::error_code ec;
    co_await boost::asio::async_write(*socket, boost::asio::buffer(text),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

  // Handles one connection's lines in order. A connection either stays a control connection, whose
  // session is erased when it ends, or becomes a stream after STREAM ACCEPT or a successful STREAM
  // CONNECT. In the stream case it returns early and erases nothing.
  boost::asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    namespace asio = boost::asio;
    asio::streambuf buffer;
    std::string session_id;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await asio::async_read_until(*socket, buffer, '\n',
                                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // async_read_until may read past the newline. Only the first n bytes, the line itself, are
      // copied and consumed, and the rest stays in buffer.
      std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
      buffer.consume(n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      commands.push_back(shortened(line));
      auto w = words(line);
      // Each answer is built first and sent by one statement: GCC 12 mishandles temporaries
      // built inside a co_await expression.
      std::string reply;
      if (line.rfind("HELLO VERSION", 0) == 0) {
        reply = "HELLO REPLY RESULT=OK VERSION=3.1\n";
      } else if (line.rfind("SESSION CREATE", 0) == 0) {
        // Every TRANSIENT session gets the same transient_key. Otherwise the DESTINATION value is
        // taken as the private key itself and echoed back in the reply.
        std::string key = w["DESTINATION"] == "TRANSIENT" ? transient_key : w["DESTINATION"];
        session_id = w["ID"];
        // Only the public part is stored, so lookups and connects are matched against public
        // destinations.
        sessions_[session_id] = i2p::public_destination(key);
        reply = "SESSION STATUS RESULT=OK DESTINATION=" + key + "\n";
      } else if (line.rfind("NAMING LOOKUP", 0) == 0) {
        std::string found;
        // Compares each session's b32 address with NAME. If several match, the last in ID order
        // wins; with no match, found stays empty and KEY_NOT_FOUND is sent.
        for (const auto& [id, destination] : sessions_) {
          if (i2p::b32_address(destination) == w["NAME"]) found = destination;
        }
        if (found.empty()) {
          reply = "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=" + w["NAME"] + "\n";
        } else {
          reply = "NAMING REPLY RESULT=OK NAME=" + w["NAME"] + " VALUE=" + found + "\n";
        }
      } else if (line.rfind("STREAM ACCEPT", 0) == 0) {
        reply = "STREAM STATUS RESULT=OK\n";
        co_await send(socket, reply);
        // Bytes the client sent after STREAM ACCEPT already sit in this coroutine's streambuf,
        // which is destroyed on return. They are copied out into the parked Stream.
        std::string leftover(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        // Parked under the public destination of the session named by ID. Several accepts on one
        // destination queue up oldest first.
        accepting_[sessions_[w["ID"]]].push_back(Stream{socket, leftover});
        co_return;  // the socket now waits for a peer
      } else if (line.rfind("STREAM CONNECT", 0) == 0) {
        // DESTINATION must be a full public destination, as a NAMING reply returns it, because
        // accepting_ is keyed that way.
        auto& waiting = accepting_[w["DESTINATION"]];
        // With nothing parked, the caller is refused but its connection stays open for further
        // commands.
        if (waiting.empty()) {
          reply = "STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"no one accepts\"\n";
          co_await send(socket, reply);
          continue;
        }
        Stream acceptor = waiting.front();
        waiting.pop_front();
        std::string leftover(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        reply = "STREAM STATUS RESULT=OK\n";
        co_await send(socket, reply);
        // The accepting side learns who called, then the caller's bytes follow at once.
        std::string first = sessions_[w["ID"]] + " FROM_PORT=0 TO_PORT=0\n" + leftover;
        // One direction runs detached and the other in this coroutine. This keeps the serve frame,
        // and the caller's socket with it, alive until the acceptor-to-caller direction ends.
        asio::co_spawn(io_, pump(socket, first, acceptor.socket), asio::detached);
        std::string accepted_leftover = acceptor.leftover;
        co_await pump(acceptor.socket, accepted_leftover, socket);
        co_return;
      } else {
        reply = "ERROR RESULT=I2P_ERROR\n";
      }
      co_await send(socket, reply);
    }
    // Reached only when a read fails, that is when the control connection closed. This is what
    // empties sessions() after a node stops.
    if (!session_id.empty()) sessions_.erase(session_id);
  }

  boost::asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
  std::map<std::string, std::string> sessions_;  // session ID -> public destination
  // Public destination mapped to the connections waiting in STREAM ACCEPT, oldest first.
  std::map<std::string, std::deque<Stream>> accepting_;
};

}  // namespace node_test

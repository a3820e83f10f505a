#pragma once
// A scripted line-protocol peer on a real socket (tcp on 127.0.0.1, or a unix socket), for
// the tests of the Tor control, SOCKS and SAM clients. Each step waits for one line from
// the client (recorded), then sends its answer verbatim. A step may instead stay silent
// (a frozen peer) or close the connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

struct PeerStep {
  PeerStep(std::string text = {}) : answer(std::move(text)) {}  // NOLINT: implicit on purpose
  std::string answer;        // sent after the client's line (may hold several lines)
  bool read_first = true;    // false: send without waiting for a line (a greeting)
  bool freeze = false;       // never answer, keep the connection open
  bool close = false;        // close after this step
  // When set, computes the answer from the client's line (instead of `answer`).
  std::function<std::string(const std::string&)> respond;
};

struct PeerRecord {
  std::vector<std::string> lines;  // lines received, terminators removed
  bool done = false;
};

template <class Socket>
boost::asio::awaitable<void> run_script(Socket socket, std::vector<PeerStep> steps,
                                        std::shared_ptr<PeerRecord> record) {
  namespace asio = boost::asio;
  asio::streambuf buffer;
  for (const PeerStep& step : steps) {
    if (step.read_first) {
      boost::system::error_code ec;
      std::size_t n = co_await asio::async_read_until(socket, buffer, '\n',
                                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
      buffer.consume(n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      record->lines.push_back(line);
    }
    if (step.freeze) {
      // Hold the socket until the client gives up and closes it.
      char byte;
      boost::system::error_code ec;
      while (!ec) co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    std::string answer = step.respond ? step.respond(record->lines.back()) : step.answer;
    if (!answer.empty()) {
      boost::system::error_code ec;
      co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (step.close) break;
  }
  record->done = true;
}

// Accepts one connection on 127.0.0.1 and runs the script. Returns the port.
inline std::uint16_t serve_tcp_once(boost::asio::io_context& io, std::vector<PeerStep> steps,
                                    std::shared_ptr<PeerRecord> record) {
  namespace asio = boost::asio;
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port = acceptor->local_endpoint().port();
  acceptor->async_accept([acceptor, steps = std::move(steps), record, &io](
                             boost::system::error_code ec, asio::ip::tcp::socket socket) mutable {
    if (ec) return;
    asio::co_spawn(io, run_script(std::move(socket), std::move(steps), record), asio::detached);
  });
  return port;
}

inline boost::asio::awaitable<void> accept_scripts(
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
    std::vector<std::vector<PeerStep>> scripts, std::vector<std::shared_ptr<PeerRecord>> records) {
  namespace asio = boost::asio;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    boost::system::error_code ec;
    auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), run_script(std::move(socket), scripts[i], records[i]),
                   asio::detached);
  }
}

// Accepts one connection per script, in order, on one 127.0.0.1 port; connection i runs
// scripts[i] and records into records[i]. Returns the port.
inline std::uint16_t serve_tcp_scripts(boost::asio::io_context& io,
                                       std::vector<std::vector<PeerStep>> scripts,
                                       std::vector<std::shared_ptr<PeerRecord>> records) {
  namespace asio = boost::asio;
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port = acceptor->local_endpoint().port();
  asio::co_spawn(io, accept_scripts(acceptor, std::move(scripts), std::move(records)), asio::detached);
  return port;
}

inline void serve_unix_once(boost::asio::io_context& io, const std::filesystem::path& path,
                            std::vector<PeerStep> steps, std::shared_ptr<PeerRecord> record) {
  namespace asio = boost::asio;
  std::filesystem::remove(path);
  auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(
      io, asio::local::stream_protocol::endpoint(path.string()));
  acceptor->async_accept([acceptor, steps = std::move(steps), record, &io](
                             boost::system::error_code ec, asio::local::stream_protocol::socket socket) mutable {
    if (ec) return;
    asio::co_spawn(io, run_script(std::move(socket), std::move(steps), record), asio::detached);
  });
}

// Runs `task` to completion on `io` (with the peers), returning its exception if any.
template <class Awaitable>
std::exception_ptr run_task(boost::asio::io_context& io, Awaitable task) {
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    io.stop();
  });
  io.run();
  io.restart();
  if (!finished) throw std::logic_error("the task did not finish");
  return failure;
}

// As run_task, for a task whose waits are bounded by `clock` (a ManualClock): between
// short slices of loop time the clock moves on by `step` seconds, so a time-out fires
// without the test sleeping through it.
template <class Awaitable, class ManualClock>
std::exception_ptr run_task_advancing(boost::asio::io_context& io, ManualClock& clock,
                                      Awaitable task, double step) {
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  for (int i = 0; i < 1000 && !finished; ++i) {
    io.run_for(std::chrono::milliseconds(5));
    io.restart();
    if (!finished) clock.advance(step);
  }
  io.stop();
  io.restart();
  if (!finished) throw std::logic_error("the task did not finish");
  return failure;
}

inline std::string failure_text(std::exception_ptr failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "unknown";
}

}  // namespace test_support

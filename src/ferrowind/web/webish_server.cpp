/*
 * Runs the HTTP side of the web API on an event loop: an accept loop starts one session coroutine
 * per connection, and each session parses requests with Beast, reads bodies into memory or a spool
 * file (hashing upload bodies as they arrive), renders them through the root resource and writes
 * the answer by hand. A session races rendering and writing against a watch on the client's
 * socket, so a client that closes early cancels its request. The set of live streams and the idle
 * event are shared by sessions, the accept loop and shutdown: they cap connections and let on_stop
 * wait until every session has ended. A /private/logs/v1 answer turns its connection into a
 * websocket that streams structured-log records.
 */
#include "ferrowind/web/webish_server.hpp"

#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/durable_file.hpp"
#include "ferrowind/web/body_key_hasher.hpp"
#include "ferrowind/web/failures.hpp"
#include "ferrowind/web/limits.hpp"
#include "ferrowind/web/site.hpp"
#include "remote/endpoint.hpp"
#include "runtime/event.hpp"
#include "runtime/log.hpp"
#include "runtime/structured_log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <set>

namespace ferrowind::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Makes awaited operations return their error code in a tuple instead of throwing, so failures can
// be told apart by value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Wall-clock seconds since the epoch, with fractions, stored as the request's processing start.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A bare port number becomes a tcp endpoint ("3456" gives "tcp:3456"); anything else, including an
// empty string, is passed on unchanged.
std::string endpoint_description(const std::string& port) {
  if (!port.empty() && port.front() >= '0' && port.front() <= '9') return "tcp:" + port;
  return port;
}

// The decoded path segments after the leading "/".
std::vector<std::string> split_segments(std::string_view path) {
  // "/a/b" gives ["a", "b"], "/a/" gives ["a", ""] (the trailing empty segment is kept), and "" or
  // "/" gives no segments.
  std::vector<std::string> segments;
  if (path.empty() || path == "/") return segments;
  std::string_view rest = path.front() == '/' ? path.substr(1) : path;
  while (true) {
    const auto slash = rest.find('/');
    segments.push_back(percent_decode(rest.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

// Builds the status line from Beast's reason phrases, e.g. 404 gives "HTTP/1.1 404 Not Found\r\n".
std::string status_line(unsigned status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
}

// Structured-log records for one /private/logs/v1 connection. write() may come from any
// thread: records are posted to the loop.
class WebSocketLogDestination final : public runtime::LogDestination,
                                      public std::enable_shared_from_this<WebSocketLogDestination> {
 public:
  explicit WebSocketLogDestination(asio::any_io_executor executor)
      : executor_(executor), event_(executor) {}

  // When the backlog is full, new records are dropped rather than blocking the logging thread.
  // posted_ stops a post being queued for each record: one is queued until next() clears the flag
  // again.
  void write(std::string_view record) override {
    std::lock_guard lock(mutex_);
    if (incoming_.size() >= MAX_LOG_BACKLOG) return;
    incoming_.emplace_back(record);
    if (!posted_) {
      posted_ = true;
      // The post holds only a weak pointer, so a destination destroyed before the post runs is
      // never touched.
      asio::post(executor_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->event_.notify_all();
      });
    }
  }

  // The records that arrived since the last call; waits while there are none.
  asio::awaitable<std::deque<std::string>> next() {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        // posted_ is cleared before the check, so a record written after it queues a fresh
        // notification; that notification is posted to the loop, so it runs only after this
        // coroutine has suspended in wait.
        posted_ = false;
        // Swaps the whole queue out under the lock, so each record is handed out exactly once.
        if (!incoming_.empty()) co_return std::exchange(incoming_, {});
      }
      co_await event_.wait();
    }
  }

 private:
  asio::any_io_executor executor_;
  runtime::Event event_;
  std::mutex mutex_;
  std::deque<std::string> incoming_;
  bool posted_ = false;
};

}  // namespace

struct WebishServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor executor, std::unique_ptr<Resource> root, WebishOptions options)
      : executor(executor), root(std::move(root)), options(std::move(options)), acceptor(executor),
        idle(executor) {}

  asio::any_io_executor executor;
  // Declared before root, so it is destroyed after root, which holds a reference to it.
  std::unique_ptr<IWebClient> owned_client;  // outlives the root that uses it
  std::unique_ptr<Resource> root;
  WebishOptions options;
  tcp::acceptor acceptor;
  std::string scheme = "http";
  std::uint16_t port = 0;
  std::string url;
  // The streams of live sessions: used to close them on stop, to count connections and to cap them
  // at MAX_CONNECTIONS.
  std::set<beast::tcp_stream*> streams;
  runtime::Event idle;  // notified when a connection ends
  bool stopping = false;
  // Hashes upload bodies while they arrive (made at the first one).
  std::unique_ptr<runtime::WorkerPool> hash_worker;

  // A hasher for the body of `req` when the root would upload it, else null.
  std::unique_ptr<BodyKeyHasher> body_hasher(const Request& req, std::optional<std::uint64_t> declared);

  void listen();
  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self);
  static asio::awaitable<void> session(std::shared_ptr<Impl> self, tcp::socket socket);
};

namespace {

// The stream's time-out bounds every operation started after it is set, together: a large
// write under one time-out would cut off a client that reads slowly but steadily. So
// writes go in slices, each given the whole idle time. (The kernel reports a socket
// writable only once a good part of its send buffer is free, so the slowest reader kept is
// about half a send buffer per idle time: some KB/s with the default 2-minute time-out.)
constexpr std::size_t IDLE_WRITE_SLICE = 64 * 1024;

// Each slice gets its own idle time-out: 200 KiB goes out as 64, 64, 64 and 8 KiB, each write
// given the full idle time.
asio::awaitable<void> write_with_idle_limit(beast::tcp_stream& stream, std::string_view data,
                                            std::chrono::seconds idle) {
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), IDLE_WRITE_SLICE);
    stream.expires_after(idle);
    co_await asio::async_write(stream, asio::buffer(data.data(), n), asio::use_awaitable);
    data.remove_prefix(n);
  }
}

// Writes a streamed body, never more than the declared length.
class StreamWriter final : public BodyWriter {
 public:
  StreamWriter(beast::tcp_stream& stream, std::uint64_t limit, std::chrono::seconds idle)
      : stream_(stream), limit_(limit), idle_(idle) {}
  asio::awaitable<void> write(std::string_view data) override {
    // written_ never exceeds limit_, so the subtraction cannot wrap; the check comes before
    // writing, so nothing past the declared length reaches the client.
    if (data.size() > limit_ - written_) throw std::runtime_error("a streamed body exceeded its declared length");
    co_await write_with_idle_limit(stream_, data, idle_);
    written_ += data.size();
  }
  std::uint64_t written() const { return written_; }

 private:
  beast::tcp_stream& stream_;
  std::uint64_t limit_;
  std::chrono::seconds idle_;
  std::uint64_t written_ = 0;
};

// Completes when the client closes its side or fails; data it sends (a pipelined request)
// is kept in `pending` and the watch goes on without reading more.
asio::awaitable<void> watch_client(tcp::socket& socket, std::string& pending, bool& got_data) {
  // Completes only on a read error or close, or when the || race cancels it; the catch swallows
  // the cancellation. After one read with data, it waits on a timer set to the maximum time point,
  // so the race has to end it.
  try {
    if (!got_data) {
      char bytes[4096];
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(bytes), use_tuple);
      if (ec) co_return;
      pending.append(bytes, n);
      got_data = true;
    }
    asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  } catch (...) {
  }
}

// done tells apart a render that finished from one cancelled because watch_client ended first.
struct Outcome {
  Response response;
  bool done = false;
};

asio::awaitable<void> produce_response(Resource& root, Request& req, Outcome& outcome) {
  outcome.response = co_await render_request(root, req);
  outcome.done = true;
}

// Writes the answer; true when the connection may carry another request.
asio::awaitable<void> write_response(beast::tcp_stream& stream, Response& response, bool head_request,
                                     bool keep_alive, std::chrono::seconds idle, bool& complete,
                                     std::uint64_t& sent) {
  // 304, 204 and 1xx answers get no content-length and no body.
  const bool no_body = response.status == 304 || response.status == 204 || (response.status >= 100 && response.status < 200);
  // Streamed and HEAD-style answers declare their length in content_length, because their body
  // string holds no content.
  const std::uint64_t length = response.producer || response.head ? response.content_length : response.body.size();
  std::string head = status_line(response.status);
  for (const auto& [name, value] : response.headers) {
    // Any content-length the resource set is dropped and the computed one written instead, so the
    // header matches what is actually sent.
    if (name == "content-length") continue;
    head += name + ": " + value + "\r\n";
  }
  if (!no_body) head += "content-length: " + std::to_string(length) + "\r\n";
  if (!keep_alive) head += "connection: close\r\n";
  head += "\r\n";
  const bool send_body = !head_request && !response.head && !no_body;
  // An answer without a streamed body goes out in one write, header and body together.
  if (!response.producer || !send_body) {
    if (send_body) head += response.body;
    co_await write_with_idle_limit(stream, head, idle);
    sent = send_body ? response.body.size() : 0;
    complete = true;
    co_return;
  }
  co_await write_with_idle_limit(stream, head, idle);
  StreamWriter writer(stream, length, idle);
  try {
    co_await response.producer->produce(writer);
  } catch (...) {
    // A producer that fails mid-stream leaves the client short of the declared length, so the
    // answer is marked incomplete and the session closes the connection.
    sent = writer.written();
    complete = false;
    co_return;
  }
  sent = writer.written();
  // A producer that returns early also leaves complete false: the client would otherwise wait for
  // bytes that never come.
  complete = sent == length;
}

asio::awaitable<void> serve_log_websocket(beast::tcp_stream stream,
                                         const http::request_parser<http::buffer_body>::value_type& upgrade,
                                         std::set<beast::tcp_stream*>& streams) {
  // The websocket owns the moved-in stream; its address is registered so on_stop can close it, and
  // Forget removes it on every exit.
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  streams.insert(&ws.next_layer());
  struct Forget {
    std::set<beast::tcp_stream*>& streams;
    beast::tcp_stream* stream;
    ~Forget() { streams.erase(stream); }
  } forget{streams, &ws.next_layer()};
  // Beast's suggested server time-outs with keep-alive pings replace the HTTP idle time-out, which
  // the session turned off before the handoff.
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
  }));
  // The upgrade request already read by the session's parser is handed to the accept, so nothing
  // is read again.
  auto [ec] = co_await ws.async_accept(upgrade, use_tuple);
  if (ec) co_return;
  auto destination = std::make_shared<WebSocketLogDestination>(ws.get_executor());
  runtime::StructuredLog::instance().add_destination(destination);
  struct Remove {
    std::shared_ptr<WebSocketLogDestination> d;
    // Unregisters the destination on every exit, so the log stops feeding a closed connection.
    ~Remove() { runtime::StructuredLog::instance().remove_destination(d); }
  } remove{destination};
  ws.text(true);
  // Reads (and drops) what the client sends, so that its close is seen.
  auto reader = [](websocket::stream<beast::tcp_stream>& s) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    // Incoming messages are capped at 64 KiB; a larger one fails the read, which ends the
    // connection.
    buffer.max_size(64 * 1024);
    while (true) {
      auto [error, n] = co_await s.async_read(buffer, use_tuple);
      if (error) co_return;
      buffer.consume(buffer.size());
    }
  };
  auto writer = [](websocket::stream<beast::tcp_stream>& s,
                   std::shared_ptr<WebSocketLogDestination> d) -> asio::awaitable<void> {
    while (true) {
      auto records = co_await d->next();
      for (const auto& record : records) {
        // Each record goes out as its own text message.
        auto [error, n] = co_await s.async_write(asio::buffer(record), use_tuple);
        if (error) co_return;
      }
    }
  };
  // Whichever side ends first cancels the other: a client close stops the reader, which cancels
  // the writer waiting in next().
  co_await (reader(ws) || writer(ws, destination));
}

}  // namespace

std::unique_ptr<BodyKeyHasher> WebishServer::Impl::body_hasher(const Request& req,
                                                              std::optional<std::uint64_t> declared) {
  // The root decides whether this body would be uploaded; null means the body is stored but not
  // hashed.
  std::optional<upload::ConvergentKeyInput> input = root->body_key_input(req, declared);
  if (!input) return nullptr;
  // A single worker thread is created at the first hashed upload and kept for all later ones.
  if (!hash_worker) hash_worker = std::make_unique<runtime::WorkerPool>(1);
  return std::make_unique<BodyKeyHasher>(executor, *hash_worker, std::move(*input));
}

void WebishServer::Impl::listen() {
  const std::string description = endpoint_description(options.port);
  remote::ListenEndpoint endpoint;
  try {
    endpoint = remote::parse_listen_endpoint(description);
  } catch (const std::invalid_argument& e) {
    // Any endpoint text the parser rejects becomes the same listen error.
    throw WebListenError("couldn't find out the scheme or port for the web-API server");
  }
  const tcp::endpoint where(asio::ip::make_address(endpoint.interface), endpoint.port);
  acceptor.open(where.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(where);
  acceptor.listen(endpoint.backlog);
  // Reads the bound port back, so a requested port of 0 reports the port the kernel chose.
  port = acceptor.local_endpoint().port();
  if (port == 0) throw WebListenError("couldn't find out the scheme or port for the web-API server");
  const auto address = acceptor.local_endpoint().address();
  std::string host = address.is_unspecified() ? "127.0.0.1" : address.to_string();
  if (address.is_v6() && !address.is_unspecified()) host = "[" + host + "]";
  url = scheme + "://" + host + ":" + std::to_string(port) + "/";
}

asio::awaitable<void> WebishServer::Impl::accept_loop(std::shared_ptr<Impl> self) {
  while (!self->stopping) {
    auto [ec, socket] = co_await self->acceptor.async_accept(use_tuple);
    if (ec) {
      // operation_aborted comes from closing the acceptor on stop or destruction.
      if (self->stopping || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a little rather than spin.
      asio::steady_timer pause(self->executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    while (self->streams.size() >= MAX_CONNECTIONS && !self->stopping) co_await self->idle.wait();
    if (self->stopping) co_return;
    // Each session holds a shared_ptr to Impl, so Impl outlives the server object while sessions
    // are still ending.
    asio::co_spawn(self->executor, session(self, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> WebishServer::Impl::session(std::shared_ptr<Impl> self, tcp::socket socket) {
  std::string client_ip;
  {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    // If the peer address cannot be read, client_ip stays empty and log lines show none.
    if (!ec) client_ip = remote.address().to_string();
  }
  beast::tcp_stream stream(std::move(socket));
  self->streams.insert(&stream);
  struct Forget {
    Impl& impl;
    beast::tcp_stream* stream;
    // Notifying idle wakes both an accept loop held at the connection cap and an on_stop waiting
    // for sessions to end.
    ~Forget() {
      impl.streams.erase(stream);
      impl.idle.notify_all();
    }
  } forget{*self, &stream};

  beast::flat_buffer buffer;
  std::string pending;
  bool got_data = false;
  while (!self->stopping) {
    if (!pending.empty()) {
      // Bytes that watch_client read during the last request are moved into the parse buffer, and
      // the watch may read again.
      buffer.commit(asio::buffer_copy(buffer.prepare(pending.size()), asio::buffer(pending)));
      pending.clear();
      got_data = false;
    }
    // A fresh parser for each request: a parser cannot be reused after a message.
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(MAX_HEADER_BYTES));
    parser.body_limit(MAX_REQUEST_BODY);
    stream.expires_after(self->options.idle_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) {
      unsigned refusal = 0;
      // Ordinary ends of a connection (close, time-out, abort, reset) get no answer; other parse
      // failures get 400, an oversized header 431.
      if (ec == http::error::header_limit) refusal = 431;
      // The parser refuses a declared length over its body limit while reading the header.
      else if (ec == http::error::body_limit) refusal = 413;
      else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
               ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
               ec != asio::error::eof) refusal = 400;
      if (refusal) {
        std::string answer = status_line(refusal) + "content-length: 0\r\nconnection: close\r\n"
                             "x-frame-options: DENY\r\nreferrer-policy: no-referrer\r\n\r\n";
        // The refusal gets its own 10-second bound, and its write error is ignored because the
        // connection closes anyway.
        stream.expires_after(std::chrono::seconds(10));
        co_await asio::async_write(stream, asio::buffer(answer), use_tuple);
        runtime::log_msg("web: " + client_ip + " - - " + std::to_string(refusal) + " -",
                         runtime::Level::OPERATIONAL, "varno.web");
      }
      break;
    }
    auto& message = parser.get();
    Request req;
    req.method = std::string(message.method_string());
    req.target = std::string(message.target());
    req.client_ip = client_ip;
    req.scheme = self->scheme;
    std::size_t fields = 0;
    for (const auto& field : message) {
      ++fields;
      // Header names are lower-cased so that req.header lookups are case-insensitive.
      req.headers.emplace_back(ascii_lower(field.name_string()), std::string(field.value()));
    }
    const bool keep_alive = message.keep_alive();
    std::optional<Response> early;
    // Too many fields gives 431 without reading the body; close_after then closes the connection.
    if (fields > MAX_HEADER_FIELDS) {
      early = text_plain("too many header fields", 431);
    }
    // The body: in memory when small and of known length, else in a spool file.
    bool body_ok = true;
    bool raw_body_read = false;  // read past the parser (then the parser is left unfinished)
    if (!early) {
      const auto declared = parser.content_length();
      try {
        // Small bodies of known length stay in memory; a chunked, unknown-length or large body
        // that is still to come goes to a spool file in tempdir.
        if (declared && *declared < SPOOL_THRESHOLD) {
          req.body = std::make_shared<RequestBody>();
        } else if (!parser.is_done()) {
          req.body = RequestBody::spooled(self->options.tempdir);
        } else {
          req.body = std::make_shared<RequestBody>();
        }
      } catch (const std::system_error& e) {
        runtime::log_msg(std::string("web: cannot spool a request body: ") + e.code().message(),
                         runtime::Level::UNUSUAL, "varno.web");
        // A spool file that cannot be created gives 507 without reading the body; the unread body
        // then closes the connection.
        early = text_plain("cannot store the request body", 507);
      }
      if (!early && !parser.is_done()) {
        // 100 Continue is sent only when there is a body still to read and no early refusal, so a
        // refused client is not invited to send.
        if (const auto expect = req.header("expect"); expect && ascii_lower(*expect) == "100-continue") {
          static const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(CONTINUE), use_tuple);
          if (wec) break;
        }
        // Large pieces: a spooled body costs one write call per piece. A body the root would
        // upload is hashed as it arrives, each piece read into a buffer of its hasher.
        if (declared && !parser.chunked() && *declared > MAX_REQUEST_BODY) {
          early = text_plain("request body too large", 413);
          body_ok = false;
        }
        std::optional<std::uint64_t> known_length;
        // Only a fixed-length body gives the hasher its length in advance; chunked bodies give
        // none.
        if (declared && !parser.chunked()) known_length = *declared;
        std::unique_ptr<BodyKeyHasher> hasher = body_ok ? self->body_hasher(req, known_length) : nullptr;
        std::vector<char> chunk;
        auto take_chunk = [&]() -> asio::awaitable<void> {
          // With a hasher, each piece is a fresh buffer from it, because spool_chunk hands the
          // piece over by move; without one, a single buffer of HASHING_PIECE_SIZE is allocated
          // once and reused.
          if (hasher) chunk = co_await hasher->buffer();
          else if (chunk.empty()) chunk.resize(HASHING_PIECE_SIZE);
        };
        auto spool_chunk = [&](std::size_t used) {
          req.body->append(std::string_view(chunk.data(), used));
          if (hasher) hasher->add(std::move(chunk), used);
        };
        if (declared && !parser.chunked() && body_ok) {
          // A body of known length is raw bytes: read it straight into the pieces, first what
          // the header read already buffered.
          std::uint64_t remaining = *declared;
          try {
            // Takes at most the declared length from the buffer, so bytes of a pipelined next
            // request stay there.
            const std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining));
            if (buffered) {
              const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffered);
              req.body->append(bytes);
              if (hasher) co_await hasher->add_copy(bytes);
              buffer.consume(buffered);
              remaining -= buffered;
            }
            while (remaining > 0) {
              // A piece is filled before it is spooled and hashed: one write and one hash job
              // per piece, whatever sizes the socket's reads come in.
              co_await take_chunk();
              const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), remaining));
              std::size_t filled = 0;
              while (filled < want) {
                stream.expires_after(self->options.idle_timeout);
                auto [rec, rn] = co_await stream.async_read_some(
                    asio::buffer(chunk.data() + filled, want - filled), use_tuple);
                // A read error mid-body leaves no early answer, so the session ends without
                // replying.
                if (rec) {
                  body_ok = false;
                  break;
                }
                filled += rn;
              }
              if (!body_ok) break;
              spool_chunk(filled);
              remaining -= filled;
            }
          } catch (const std::system_error&) {
            early = text_plain("cannot store the request body", 507);
            body_ok = false;
          }
          // The parser never sees a raw-read body, so it stays unfinished; this flag keeps that
          // from counting as an unread body.
          raw_body_read = body_ok;
        }
        // Beast reads no more than the buffer's free room at a time (512 bytes after a
        // header): give it room for 64 KiB reads.
        if (!raw_body_read && body_ok) buffer.reserve(buffer.size() + 64 * 1024);
        while (!raw_body_read && body_ok && !parser.is_done()) {
          co_await take_chunk();
          // buffer_body writes straight into the piece; after the read, body().size is the room
          // still free.
          message.body().data = chunk.data();
          message.body().size = chunk.size();
          stream.expires_after(self->options.idle_timeout);
          auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
          // need_buffer only means the piece is full, which is the normal case.
          if (rec == http::error::need_buffer) rec = {};
          if (rec) {
            if (rec == http::error::body_limit) early = text_plain("request body too large", 413);
            body_ok = false;
            break;
          }
          try {
            // The bytes used are the piece size minus the room left: a 65536-byte piece with 1536
            // bytes free gives 64000 spooled.
            spool_chunk(chunk.size() - message.body().size);
          } catch (const std::system_error& e) {
            early = text_plain("cannot store the request body", 507);
            body_ok = false;
            break;
          }
        }
        if (hasher) {
          // Ends the hash either way before the request goes on: no job outlives the body.
          if (body_ok && !early && (raw_body_read || parser.is_done())) {
            req.body_key = co_await hasher->finish();
          } else {
            co_await hasher->abandon();
          }
        }
      }
    }
    // Without an answer to give, the connection simply ends.
    if (!body_ok && !early) break;  // the client went away or timed out mid-body
    // A body left unread must not be taken for the next request.
    if (!parser.is_done() && !raw_body_read) body_ok = false;
    // Every request the resource sees has a body object, empty when no body was read.
    if (!req.body) req.body = std::make_shared<RequestBody>();

    const auto qmark = req.target.find('?');
    req.path = req.target.substr(0, qmark);
    req.websocket_upgrade = websocket::is_upgrade(message);
    try {
      if (!early) {
        // Everything after the first '?' is the query; target "/uri?t=json" gives path "/uri".
        if (qmark != std::string::npos) req.args = parse_query(std::string_view(req.target).substr(qmark + 1));
        req.segments = split_segments(req.path);
        if (req.method == "POST") {
          const std::string type = req.header("content-type").value_or("");
          if (const auto boundary = multipart_boundary(type)) {
            // A multipart "file" field without a filename gets "unknown-filename", so later code
            // always has a name.
            req.fields = parse_multipart(*req.body, *boundary);
            for (auto& part : req.fields) {
              if (part.name == "file" && !part.filename) part.filename = "unknown-filename";
            }
            req.has_fields = true;
          } else if (ascii_lower(trim(type.substr(0, type.find(';')))) == "application/x-www-form-urlencoded") {
            for (auto& [name, value] : parse_urlencoded_form(req.body->read_all(MAX_URLENCODED_FORM))) {
              FormPart part;
              part.name = std::move(name);
              part.length = value.size();
              part.value = std::move(value);
              req.fields.push_back(std::move(part));
            }
            req.has_fields = true;
          }
        }
      }
    } catch (...) {
      // A parse failure goes through the error table like a render failure, e.g. a WebError
      // answers with its own status and text.
      early = exception_response(req, std::current_exception());
    }
    // Stamped after the body is read, so the time excludes upload time.
    req.processing_started_timestamp = now_seconds();

    Outcome outcome;
    bool client_gone = false;
    if (early) {
      // Early answers skip render_request, which otherwise sets these security headers.
      early->set_header("x-frame-options", "DENY");
      early->set_header("referrer-policy", "no-referrer");
      outcome.response = std::move(*early);
      outcome.done = true;
    } else {
      // A client that closes while its request renders ends watch_client, and the race cancels the
      // render.
      co_await (produce_response(*self->root, req, outcome) ||
                watch_client(stream.socket(), pending, got_data));
      client_gone = !outcome.done;
    }
    // The target is censored before logging, so only the censored form reaches the log.
    const std::string logged_uri = censor_uri(req.target);
    if (client_gone) {
      runtime::log_msg("web: " + client_ip + " " + req.method + " " + logged_uri + " - - (client went away)",
                       runtime::Level::OPERATIONAL, "varno.web");
      break;
    }
    Response& response = outcome.response;
    if (response.log_websocket) {
      runtime::log_msg("web: " + client_ip + " " + req.method + " " + logged_uri + " 101 -",
                       runtime::Level::OPERATIONAL, "varno.web");
      // The websocket sets its own time-outs, so the HTTP expiry must not fire on it.
      stream.expires_never();
      // The stream is about to be moved, so its address here is dropped; serve_log_websocket
      // registers the address of the moved-to stream.
      self->streams.erase(&stream);
      co_await serve_log_websocket(std::move(stream), message, self->streams);
      // Returning skips the shutdown below: the websocket owns and closes the socket. Forget still
      // runs and notifies idle.
      co_return;
    }
    // 431 always closes, since the header may not have been fully read.
    const bool close_after = !keep_alive || !body_ok || self->stopping || response.status == 431;
    bool complete = false;
    std::uint64_t sent = 0;
    try {
      // Racing the write against watch_client lets a client that hangs up mid-write end it, and
      // collects any pipelined bytes into pending for the next loop.
      co_await (write_response(stream, response, req.method == "HEAD", !close_after,
                               self->options.idle_timeout, complete, sent) ||
                watch_client(stream.socket(), pending, got_data));
    } catch (...) {
      // A write failure or time-out means the client may have a partial answer, so the connection
      // closes.
      complete = false;
    }
    runtime::log_msg("web: " + client_ip + " " + req.method + " " + logged_uri + " " +
                         std::to_string(response.status) + " " + (sent ? std::to_string(sent) : "-"),
                     runtime::Level::OPERATIONAL, "varno.web");
    // An incomplete answer leaves the client out of step with the stream, so the connection must
    // close.
    if (!complete || close_after) break;
  }
  // Errors on shutdown are ignored: the peer may already be gone.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

WebishServer::WebishServer(asio::any_io_executor executor, IWebClient& client, runtime::Clock& clock,
                           WebishOptions options, std::optional<std::filesystem::path> static_dir)
    : runtime::MultiService("webish") {
  // The operations table is a child service of this server, so it starts and stops with it;
  // ClientRoot shares it.
  auto& operations = add_service(std::make_unique<OphandleTable>(clock));
  operations_ = &operations;
  impl_ = std::make_shared<Impl>(executor, std::make_unique<ClientRoot>(client, operations, std::move(static_dir)),
                                 std::move(options));
}

WebishServer::WebishServer(asio::any_io_executor executor, std::unique_ptr<IWebClient> client,
                           runtime::Clock& clock, WebishOptions options,
                           std::optional<std::filesystem::path> static_dir)
    : WebishServer(executor, *client, clock, std::move(options), std::move(static_dir)) {
  // Ownership is taken after the delegated constructor built the root over *client; owned_client's
  // declared position makes it outlive that root.
  impl_->owned_client = std::move(client);
}

// For a root supplied whole, such as the introducer's: no operations table is added here.
WebishServer::WebishServer(asio::any_io_executor executor, std::unique_ptr<Resource> root, WebishOptions options)
    : runtime::MultiService("webish"), impl_(std::make_shared<Impl>(executor, std::move(root), std::move(options))) {}

WebishServer::~WebishServer() {
  // Sessions still hold Impl through their shared_ptr; closing their sockets makes them end at
  // their next step.
  impl_->stopping = true;
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto* stream : impl_->streams) stream->socket().close(ignored);
}

const std::string& WebishServer::scheme() const { return impl_->scheme; }
std::uint16_t WebishServer::port() const { return impl_->port; }
const std::string& WebishServer::url() const { return impl_->url; }
std::size_t WebishServer::connections() const { return impl_->streams.size(); }

asio::awaitable<void> WebishServer::on_start() {
  // Cleared so the server can start again after a stop.
  impl_->stopping = false;
  // May throw WebListenError; the URL file and accept loop come only after a successful bind.
  impl_->listen();
  if (!impl_->options.node_url_file.empty()) {
    // Written only after binding, so it always names the real port.
    util::write_file_durably(impl_->options.node_url_file, impl_->url + "\n");
  }
  runtime::log_msg("web: listening on " + impl_->url, runtime::Level::OPERATIONAL, "varno.web");
  asio::co_spawn(impl_->executor, Impl::accept_loop(impl_), asio::detached);
  co_return;
}

asio::awaitable<void> WebishServer::on_stop() {
  impl_->stopping = true;
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  // Wakes an accept loop held at the connection cap, so it sees stopping and exits.
  impl_->idle.notify_all();
  for (auto* stream : impl_->streams) stream->socket().close(ignored);
  // Sessions end at their next step once their sockets are closed (an operation under way is
  // cancelled; one that must clean up, as an upload aborting its buckets, ends its bounded
  // steps first). They use the node's parts, so this waits for every one: the node is
  // dropped after its services stop. A slow one is named in the log now and then.
  while (!impl_->streams.empty()) {
    // Waits in 5-second rounds, logging the number of sessions still running after each round that
    // ends with some left.
    const auto deadline = runtime::Event::Clock::now() + std::chrono::seconds(5);
    while (!impl_->streams.empty() && runtime::Event::Clock::now() < deadline) {
      co_await impl_->idle.wait_until(deadline);
    }
    if (!impl_->streams.empty()) {
      runtime::log_msg("web: waiting for " + std::to_string(impl_->streams.size()) +
                           " session(s) to end",
                       runtime::Level::UNUSUAL, "varno.web");
    }
  }
}

std::unique_ptr<WebishServer> make_introducer_web_server(asio::any_io_executor executor,
                                                         const grid::IntroducerService& service,
                                                         std::string nodeid, std::string version,
                                                         std::string port,
                                                         std::filesystem::path node_url_file) {
  WebishOptions options;
  options.port = std::move(port);
  options.node_url_file = std::move(node_url_file);
  // The introducer spools request bodies in the system's temporary directory.
  options.tempdir = std::filesystem::temp_directory_path();
  return std::make_unique<WebishServer>(
      executor, std::make_unique<IntroducerRoot>(service, IntroducerIdentity{std::move(nodeid), std::move(version)}),
      std::move(options));
}

}  // namespace ferrowind::web

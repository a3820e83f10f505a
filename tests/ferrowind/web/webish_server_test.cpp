// The HTTP server itself, through real sockets, with a root resource of the test's own that
// reports what the server handed it.

#include "ferrowind/web/webish_server.hpp"

#include "ferrowind/web/common.hpp"
#include "ferrowind/web/limits.hpp"
#include "runtime/log.hpp"
#include "ferrowind/web/http_test_client.hpp"
#include "ferrowind/web/server_fixture.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace ferrowind::web {
namespace {

namespace asio = boost::asio;
using webtest::eventually;
using webtest::request;

// 16 << 20 is 16,777,216 bytes, far more than the socket buffers, so the slow reader needs many
// reads.
constexpr std::size_t BIG_BODY = 16 << 20;

// Atomic because the resource writes these on the server's loop thread while the test thread reads
// them, often through eventually.
struct Probe {
  std::atomic<int> slow_started{0};
  std::atomic<int> slow_cancelled{0};
  std::atomic<bool> spooled{false};
  std::atomic<std::uint64_t> body_size{0};
};

// Streams `total` bytes but fails after `good` of them.
class FailingProducer final : public BodyProducer {
 public:
  // Streams good bytes of 'x' and then throws, so the failure happens after the status and headers
  // have gone out.
  FailingProducer(std::uint64_t good) : good_(good) {}
  asio::awaitable<void> produce(BodyWriter& writer) override {
    co_await writer.write(std::string(good_, 'x'));
    throw std::runtime_error("lost the shares");
  }

 private:
  std::uint64_t good_;
};

class ProbeRoot final : public Resource {
 public:
  explicit ProbeRoot(Probe& probe) : probe_(probe) {}
  // Dispatches on the first remaining path segment; no segment, or any unknown one, answers
  // "root".
  asio::awaitable<Response> render(Request& req, std::span<const std::string> rest) override {
    const std::string name = rest.empty() ? "" : rest.front();
    if (name == "echo") {
      // Set on every echo request, so a check sees only the most recent request's body.
      probe_.spooled = !req.body->in_memory();
      probe_.body_size = req.body->size();
      // Answer format, for example: PUT "abc" gives "PUT 3"; GET /echo?x=1 gives "GET 0 arg:x=1";
      // args come before form fields.
      std::string out = req.method + " " + std::to_string(req.body->size());
      for (const auto& [k, v] : req.args) {
        // An arg named "bytes" echoes the body itself, read up to 8 * SPOOL_THRESHOLD bytes, more
        // than the largest body sent with it (3 * SPOOL_THRESHOLD + 1).
        if (k == "bytes") out += " body:" + req.body->read_all(8 * SPOOL_THRESHOLD);
        else out += " arg:" + k + "=" + v;
      }
      for (const auto& f : req.fields) {
        // A field without a value in memory is shown by its length, as "<n>".
        out += " field:" + f.name + "=" + (f.value ? *f.value : "<" + std::to_string(f.length) + ">");
      }
      co_return text_plain(out);
    }
    if (name == "slow") {
      ++probe_.slow_started;
      // The 60-second wait ends early only if the server cancels it; the catch counts that, and
      // the rethrow lets the cancellation go on unwinding.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(60));
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (...) {
        ++probe_.slow_cancelled;
        throw;
      }
      co_return text_plain("late");
    }
    if (name == "partial") {
      Response r;
      r.set_header("content-type", "application/octet-stream");
      // Declares 200000 bytes while the producer delivers only 100000 before failing.
      r.content_length = 200000;
      r.producer = std::make_unique<FailingProducer>(100000);
      co_return r;
    }
    if (name == "big") co_return text_plain(std::string(BIG_BODY, 'b'));
    // The "<b>" shows whether the error page escapes the message (HTML) or leaves it as is (plain
    // text).
    if (name == "fail") throw std::logic_error("broken <b>");
    // A WebError given no code; the tests expect it answered with 400 and the message as the whole
    // body.
    if (name == "bad") throw WebError("invalid boolean argument: 'yes'");
    co_return text_plain("root");
  }

 private:
  Probe& probe_;
};

class WebishServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by process id and test name so runs of different tests or processes don't share files.
    base = std::filesystem::temp_directory_path() /
           ("webish-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "tmp");
    runtime::add_log_sink(sink);
    WebishOptions options;
    // Port 0 lets the system choose; the chosen port is read back through server->port().
    options.port = "tcp:0:interface=127.0.0.1";
    options.node_url_file = base / "node.url";
    // The spool directory for large bodies; several tests check that it ends up empty.
    options.tempdir = base / "tmp";
    server = std::make_unique<WebishServer>(loop.io.get_executor(), std::make_unique<ProbeRoot>(probe), options);
    // start runs on the loop thread, and loop.run blocks until it has finished or thrown.
    loop.run(server->start());
    port = server->port();
  }
  // Order: the server stops on its loop, then the loop thread ends, and only then is the server
  // destroyed and the log sink and files removed.
  void TearDown() override {
    loop.run(server->stop());
    loop.stop();
    server.reset();
    runtime::remove_log_sink(sink);
    std::filesystem::remove_all(base);
  }
  // Polls for up to 5 s, since the access-log line is written on the loop thread and need not be
  // there when the client has its answer.
  bool logged(const std::string& line) {
    return eventually([&] {
      for (const auto& l : sink->messages()) {
        if (l == line) return true;
      }
      return false;
    }, 5);
  }

  std::filesystem::path base;
  Probe probe;
  std::shared_ptr<varno_test::LogCapture> sink = std::make_shared<varno_test::LogCapture>();
  webtest::LoopThread loop;
  std::unique_ptr<WebishServer> server;
  std::uint16_t port = 0;
};

TEST_F(WebishServerTest, NodeUrlNamesTheBoundAddressAndPort) {
  std::ifstream in(base / "node.url");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file holds the URL followed by a newline; url() gives the same text without it.
  EXPECT_EQ(text, "http://127.0.0.1:" + std::to_string(port) + "/\n");
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(request(port, "GET", "/").body, "root");
}

TEST_F(WebishServerTest, EveryAnswerCarriesTheSecurityHeaders) {
  // Includes a route that throws a std::logic_error and one that throws a WebError, so error
  // answers carry the headers too.
  for (const char* target : {"/", "/fail", "/bad", "/echo?x=1"}) {
    const auto answer = request(port, "GET", target);
    EXPECT_EQ(answer.header("x-frame-options"), "DENY") << target;
    EXPECT_EQ(answer.header("referrer-policy"), "no-referrer") << target;
  }
  // A single header holding MAX_HEADER_BYTES bytes on its own, plus the request line and host,
  // goes over the byte limit.
  const auto refused = webtest::send_raw(
      port, "GET / HTTP/1.1\r\nhost: x\r\nbig: " + std::string(MAX_HEADER_BYTES, 'a') + "\r\n\r\n");
  EXPECT_EQ(refused.status, 431);
  EXPECT_EQ(refused.header("x-frame-options"), "DENY");
}

TEST_F(WebishServerTest, HeaderFieldLimit) {
  std::vector<std::pair<std::string, std::string>> headers;
  // The <= adds MAX_HEADER_FIELDS + 1 headers, and request() adds host and connection on top, so
  // the count is over the field limit.
  for (std::size_t i = 0; i <= MAX_HEADER_FIELDS; ++i) headers.emplace_back("x-h" + std::to_string(i), "v");
  EXPECT_EQ(request(port, "GET", "/", "", headers).status, 431);
}

TEST_F(WebishServerTest, UnhandledFailureIs500NamingTheQualifiedType) {
  const auto page = request(port, "GET", "/fail");
  EXPECT_EQ(page.status, 500);
  EXPECT_NE(page.body.find("<title>Exception</title>"), std::string::npos);
  // The type is shown as std.logic_error and the HTML page escapes "<b>".
  EXPECT_NE(page.body.find("std.logic_error: broken &lt;b&gt;"), std::string::npos);
  // Asking for JSON gets a plain-text error with the message unescaped.
  const auto plain = request(port, "GET", "/fail", "", {{"accept", "application/json"}});
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.header("content-type"), "text/plain");
  EXPECT_NE(plain.body.find("std.logic_error: broken <b>"), std::string::npos);
  const auto bad = request(port, "GET", "/bad");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("content-type"), "text/plain;charset=utf-8");
  EXPECT_EQ(bad.body, "invalid boolean argument: 'yes'");
}

TEST_F(WebishServerTest, SmallBodiesInMemoryLargeAndUnknownLengthSpooledAndRemoved) {
  // 3 bytes stay in memory.
  EXPECT_EQ(request(port, "PUT", "/echo", "abc").body, "PUT 3");
  EXPECT_FALSE(probe.spooled);
  // A body of exactly SPOOL_THRESHOLD bytes is expected to spool, so reaching the threshold is
  // enough.
  const std::string big(SPOOL_THRESHOLD, 'b');
  EXPECT_EQ(request(port, "PUT", "/echo", big).body, "PUT " + std::to_string(big.size()));
  EXPECT_TRUE(probe.spooled);
  // Chunked, so the length isn't known up front; 3 + 2 = 5 bytes, and it is spooled as well.
  const auto chunked = webtest::send_raw(
      port, "PUT /echo HTTP/1.1\r\nhost: x\r\nconnection: close\r\ntransfer-encoding: chunked\r\n\r\n"
            "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, "PUT 5");
  EXPECT_TRUE(probe.spooled);
  // The spool files of both spooled bodies are gone once their answers have arrived.
  EXPECT_TRUE(std::filesystem::is_empty(base / "tmp"));
}

TEST_F(WebishServerTest, DeclaredBodyOverTheLimitIs413AndTheConnectionCloses) {
  // Only the header declaring MAX_REQUEST_BODY + 1 is sent; the 413 comes without any body being
  // read.
  const auto answer = webtest::send_raw(port, "PUT /echo HTTP/1.1\r\nhost: x\r\ncontent-length: " +
                                                  std::to_string(MAX_REQUEST_BODY + 1) + "\r\n\r\n");
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.header("connection"), "close");
}

// The idle time-out is for a client that stops reading, not for one that reads slowly: a
// body far larger than the socket buffers reaches a steady reader whose whole download
// takes about two idle times.
TEST_F(WebishServerTest, SlowButSteadyReaderGetsTheWholeBody) {
  // A second server on the same loop with a 2 s idle time-out and no node.url file.
  WebishOptions options;
  options.port = "tcp:0:interface=127.0.0.1";
  options.tempdir = base / "tmp";
  options.idle_timeout = std::chrono::seconds(2);
  auto slow_server = std::make_unique<WebishServer>(loop.io.get_executor(), std::make_unique<ProbeRoot>(probe), options);
  loop.run(slow_server->start());

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  // A 64 KiB receive buffer and at most 64 KiB per read every 10 ms cap the rate near 6.4 MB/s, so
  // 16 MiB takes seconds, longer than one idle time.
  socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  socket.connect({asio::ip::make_address("127.0.0.1"), slow_server->port()});
  asio::write(socket, asio::buffer(std::string("GET /big HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")));
  std::string received;
  std::vector<char> piece(64 * 1024);
  boost::system::error_code ec;
  // Ends at end of stream, which the server causes because the request asked for connection:
  // close.
  while (!ec) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a few MB/s
    received.append(piece.data(), socket.read_some(asio::buffer(piece), ec));
  }
  const auto answer = webtest::parse_answer(std::move(received));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.size(), BIG_BODY);
  // The fixture's own server is stopped by TearDown; this one must be stopped here.
  loop.run(slow_server->stop());
}

TEST_F(WebishServerTest, UnstorableBodyIs507AndTheConnectionCloses) {
  // With the spool directory gone, a body of 2 * SPOOL_THRESHOLD bytes has nowhere to go.
  std::filesystem::remove_all(base / "tmp");
  // Only the header is sent: the answer comes before the body, and the connection ends (the
  // unread body must never be parsed as a request).
  const auto answer = webtest::send_raw(port, "PUT /echo HTTP/1.1\r\nhost: x\r\ncontent-length: " +
                                                  std::to_string(2 * SPOOL_THRESHOLD) + "\r\n\r\n");
  EXPECT_EQ(answer.status, 507);
  EXPECT_EQ(answer.header("connection"), "close");
  // Restores the directory layout the fixture set up.
  std::filesystem::create_directories(base / "tmp");
}

TEST_F(WebishServerTest, FormsParsedForPost) {
  // One plain field and one file field, which has a filename.
  const auto [type, body] = webtest::multipart({{"t", std::nullopt, "upload"}, {"file", "a.txt", "hello"}});
  // "x=" arrives as an arg with an empty value, listed before the form fields.
  EXPECT_EQ(request(port, "POST", "/echo?x=", body, {{"content-type", type}}).body,
            "POST " + std::to_string(body.size()) + " arg:x= field:t=upload field:file=hello");
  // The body "a=1&b=%20" is 9 bytes, and %20 decodes to the single space at the end of the
  // expected answer.
  EXPECT_EQ(request(port, "POST", "/echo", "a=1&b=%20", {{"content-type", "application/x-www-form-urlencoded"}}).body,
            "POST 9 field:a=1 field:b= ");
  // An opening boundary with no closing one is answered 400 with a fixed message.
  const auto broken = request(port, "POST", "/echo", "--zz\r\n", {{"content-type", "multipart/form-data; boundary=zz"}});
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, "malformed multipart/form-data body");
  // A PUT body is not a form.
  EXPECT_EQ(request(port, "PUT", "/echo", "a=1", {{"content-type", "application/x-www-form-urlencoded"}}).body,
            "PUT 3");
}

TEST_F(WebishServerTest, AccessLogCensorsCapabilities) {
  // The capability in the path is replaced by [CENSORED]; the trailing "200 4" matches the status
  // and the 4 bytes of "root".
  request(port, "GET", "/uri/URI:CHK:aaaa:bbbb:3:10:100?t=json");
  EXPECT_TRUE(logged("web: 127.0.0.1 GET /uri/[CENSORED]?t=json 200 4"));
  request(port, "GET", "/uri?t=x&uri=URI:LIT:abc");
  // A capability given as a query value is censored too, and the other args are left as they are.
  EXPECT_TRUE(logged("web: 127.0.0.1 GET /uri?t=x&uri=[CENSORED] 200 4"));
  request(port, "HEAD", "/");
  // A HEAD answer sends no body, and its size is logged as "-".
  EXPECT_TRUE(logged("web: 127.0.0.1 HEAD / 200 -"));
  // No line at all may contain a capability prefix.
  for (const auto& line : sink->messages()) EXPECT_EQ(line.find("URI:"), std::string::npos) << line;
}

// The socket closes at the end of this block, after the slow handler has started and while it
// still waits.
TEST_F(WebishServerTest, ClientLeavingCancelsTheWork) {
  {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string raw = "GET /slow HTTP/1.1\r\nhost: x\r\n\r\n";
    asio::write(socket, asio::buffer(raw));
    ASSERT_TRUE(eventually([&] { return probe.slow_started == 1; }));
  }
  // Leaving must cancel the 60 s wait and drop the connection, rather than wait for the timer.
  EXPECT_TRUE(eventually([&] { return probe.slow_cancelled == 1; }));
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
}

TEST_F(WebishServerTest, StreamFailingAfterDataNeverFillsTheDeclaredLength) {
  // The 200 status and the declared length went out before the producer failed; the client reads
  // to end of stream, so it sees the short body.
  const auto answer = request(port, "GET", "/partial");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-length"), "200000");
  EXPECT_EQ(answer.body, std::string(100000, 'x'));  // cut short, then the connection closed
}

TEST_F(WebishServerTest, KeepAliveAndPipelinedRequests) {
  // The first request leaves the connection open and the second closes it; raw is checked because
  // parse_answer splits only the first answer.
  const auto answer = webtest::send_raw(
      port, "GET / HTTP/1.1\r\nhost: x\r\n\r\nGET /echo?n=2 HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  EXPECT_NE(answer.raw.find("\r\n\r\nroot"), std::string::npos);
  EXPECT_NE(answer.raw.find("GET 0 arg:n=2"), std::string::npos);
  // A body of known length ends exactly where the next request begins.
  const auto with_body = webtest::send_raw(
      port, "PUT /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nabcdePUT /echo?n=3 HTTP/1.1\r\n"
            "host: x\r\ncontent-length: 2\r\nconnection: close\r\n\r\nfg");
  EXPECT_NE(with_body.raw.find("PUT 5"), std::string::npos) << with_body.raw;
  EXPECT_NE(with_body.raw.find("PUT 2 arg:n=3"), std::string::npos) << with_body.raw;
}

// A body of declared length is taken to its last byte and no further, whether it fits in the
// first read with the header or spans many reads: what follows is the next request.
TEST_F(WebishServerTest, PipelinedRequestAfterABodyOfDeclaredLength) {
  // 5 bytes fit in the first read with the header; the two larger sizes spool and span many reads.
  for (const std::size_t size : {std::size_t{5}, std::size_t{SPOOL_THRESHOLD + 3}, std::size_t{3 * SPOOL_THRESHOLD + 1}}) {
    std::string body(size, '\0');
    // The i / 251 term shifts the 26-letter cycle every 251 bytes (i=251 gives 'q' rather than
    // 'p'), so a body cut or shifted at some offset no longer matches.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    const auto answer = webtest::send_raw(
        port, "PUT /echo?bytes HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(size) + "\r\n\r\n" +
                  body + "GET /echo?n=2 HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    // The echoed body must be followed directly by the next status line, so no byte of the next
    // request was taken as body.
    EXPECT_NE(answer.raw.find("\r\n\r\nPUT " + std::to_string(size) + " body:" + body + "HTTP/1.1 200"),
              std::string::npos) << size;
    EXPECT_NE(answer.raw.find("GET 0 arg:n=2"), std::string::npos) << size;
  }
  // The spooled bodies of the two larger sizes leave no files behind.
  EXPECT_TRUE(std::filesystem::is_empty(base / "tmp"));
}

TEST_F(WebishServerTest, ExpectContinueIsAnswered) {
  // request() sends the body right away, without waiting for the interim answer.
  const auto answer = request(port, "PUT", "/echo", "abcd", {{"expect", "100-continue"}});
  // The 100 Continue comes first; parse_answer skips it, so status and body are those of the final
  // answer.
  EXPECT_EQ(answer.raw.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u);
  EXPECT_EQ(answer.body, "PUT 4");
}

// A test of its own, with its own loop thread and directory, since it needs a 2 s idle time-out.
TEST(WebishServerIdle, AClientThatStopsSendingLosesItsConnection) {
  webtest::LoopThread loop;
  Probe probe;
  const auto dir = std::filesystem::temp_directory_path() / ("webish-idle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  WebishOptions options;
  options.port = "tcp:0:interface=127.0.0.1";
  options.tempdir = dir;
  options.idle_timeout = std::chrono::seconds(2);
  auto server = std::make_unique<WebishServer>(loop.io.get_executor(), std::make_unique<ProbeRoot>(probe), options);
  loop.run(server->start());
  // The first input lacks the blank line ending the header; the second sends 3 of 10 declared body
  // bytes.
  for (const std::string partial : {"GET / HTTP/1.1\r\nhost: x\r\n", "PUT /echo HTTP/1.1\r\ncontent-length: 10\r\n\r\nabc"}) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server->port()});
    asio::write(socket, asio::buffer(partial));
    // A server without the time-out would leave this read waiting: give up after 30 s.
    timeval limit{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);  // ends when the server closes
    // End of stream shows the server closed the connection once the idle time passed; a time-out
    // on the read would fail this.
    EXPECT_EQ(ec, asio::error::eof) << partial << ": " << ec.message();
  }
  // Closed connections must also leave the server's count.
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
  loop.run(server->stop());
  loop.stop();
  server.reset();
  std::filesystem::remove_all(dir);
}

TEST(WebishServerListen, DigitsMeanTcpAndAnUnusableEndpointFailsStartup) {
  webtest::LoopThread loop;
  Probe probe;
  const auto dir = std::filesystem::temp_directory_path() / ("webish-listen-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  WebishOptions options;
  // Bare digits are taken as a TCP port; 0 lets the system choose one.
  options.port = "0";
  options.node_url_file = dir / "node.url";
  options.tempdir = dir;
  auto server = std::make_unique<WebishServer>(loop.io.get_executor(), std::make_unique<ProbeRoot>(probe), options);
  loop.run(server->start());
  EXPECT_NE(server->port(), 0);
  EXPECT_EQ(request(server->port(), "GET", "/").body, "root");
  loop.run(server->stop());
  // The same options with an endpoint start cannot use, which must fail with WebListenError.
  options.port = "unix:/nowhere";
  auto bad = std::make_unique<WebishServer>(loop.io.get_executor(), std::make_unique<ProbeRoot>(probe), options);
  try {
    loop.run(bad->start());
    FAIL();
  } catch (const WebListenError& e) {
    EXPECT_EQ(std::string(e.what()), "couldn't find out the scheme or port for the web-API server");
  }
  // The loop thread ends before the servers are destroyed and the directory removed.
  loop.stop();
  server.reset();
  bad.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ferrowind::web

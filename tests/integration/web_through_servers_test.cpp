// The web API of a client node's parts (uploader, broker, blacklist, file nodes) over storage
// server processes, driven through real sockets: uploads, downloads with ranges and entity
// tags, the error texts, the private tree and its log WebSocket, incidents, static files,
// and unrecoverable files.

#include "ferrowind/download/filenode.hpp"
#include "ferrowind/nodemaker/blacklist.hpp"
#include "ferrowind/nodemaker/node_maker.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/web/grid_client.hpp"
#include "ferrowind/web/http_parsing.hpp"
#include "ferrowind/web/http_test_client.hpp"
#include "ferrowind/web/server_fixture.hpp"
#include "ferrowind/web/webish_server.hpp"
#include "integration/upload_servers.hpp"
#include "runtime/incident.hpp"
#include "runtime/log.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <mutex>
#include <thread>

namespace integration {
namespace {

using namespace ferrowind;
using webtest::request;

const std::string TOKEN = "test-api-token-0123456789";

// The node's client, recording the key each upload was handed (hashed while its body arrived).
class KeyRecordingClient final : public web::IWebClient {
 public:
  // Holds the inner client by reference, so the inner client must outlive the wrapper. In WebGrid,
  // `client` is declared before `recorder`, so it is destroyed after it.
  explicit KeyRecordingClient(web::IWebClient& inner) : inner_(inner) {}
  web::WebNode create_node_from_uri(std::string_view cap) override { return inner_.create_node_from_uri(cap); }
  // Stores the key under the mutex before forwarding, because the server calls this on the
  // event-loop thread while the test thread reads last_key(). Each call replaces the previous
  // record, so last_key() reflects only the most recent upload that passed through here. The key
  // is copied into last_key_ before it is moved on.
  boost::asio::awaitable<std::string> upload_immutable(std::unique_ptr<immutable::IUploadable> source,
                                                       std::optional<upload::PrecomputedKey> key) override {
    {
      std::lock_guard lock(mutex_);
      last_key_ = key;
    }
    return inner_.upload_immutable(std::move(source), std::move(key));
  }
  // This override and the next three forward unchanged, so the recorder alters nothing about how
  // the node behaves; it only observes upload keys.
  std::optional<upload::ConvergentKeyInput> convergent_key_input(std::uint64_t size) const override {
    return inner_.convergent_key_input(size);
  }
  std::string get_auth_token() const override { return inner_.get_auth_token(); }
  web::NodeSummary summary() const override { return inner_.summary(); }
  // Returns a copy taken under the lock. The hashing test reads it right after its PUT answer
  // arrives, before it pauses the loop.
  std::optional<upload::PrecomputedKey> last_key() const {
    std::lock_guard lock(mutex_);
    return last_key_;
  }

 private:
  web::IWebClient& inner_;
  // Declared mutable so that the const last_key() can lock it.
  mutable std::mutex mutex_;
  std::optional<upload::PrecomputedKey> last_key_;
};

// A body in chunked transfer coding, in chunks of `piece` bytes.
std::string chunked(const std::string& data, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const std::size_t take = std::min(piece, data.size() - at);
    char size[32];
    // %zx writes lowercase hex with no leading zeros, which is the form the chunk-size line takes.
    std::snprintf(size, sizeof size, "%zx\r\n", take);
    out += size + data.substr(at, take) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The grid, a web server over it, and the event loop on its own thread while a test runs.
class WebGrid {
 public:
  // Builds everything on the test thread in dependency order. The uploader must exist before the
  // node maker takes its secrets. The client is wrapped by the recorder, and the server is given
  // the recorder, so every upload goes through it. The grid has 10 storage servers, which the root
  // summary test counts. `tmp` is the server's spool directory; tests later check that it is
  // empty.
  explicit WebGrid(const std::filesystem::path& base) : base_(base), grid(base, 10) {
    std::filesystem::create_directories(base / "tmp");
    std::filesystem::create_directories(base / "static" / "sub");
    std::ofstream(base / "static" / "hello.txt") << "hello static";
    std::ofstream(base / "secret.txt") << "outside";
    // A link inside the static directory that points to a file outside it, so the static test can
    // show that such links are not followed.
    std::filesystem::create_symlink(base / "secret.txt", base / "static" / "link.txt");
    grid.make_uploader();
    // The blacklist file does not exist at start. The blacklist test writes it and removes it
    // while the server runs.
    blacklist = std::make_unique<nodemaker::Blacklist>(base / "access.blacklist");
    nodemaker::NodeMaker::Parts maker;
    maker.executor = grid.grid.io.get_executor();
    maker.storage_broker = grid.broker.get();
    maker.secret_holder = &grid.uploader->secrets();
    maker.uploader = grid.uploader.get();
    // Points at the `encoding` member, which is declared before node_maker and so is initialized
    // before this body runs. With k=3 and 131072-byte segments, the suite's 300000-byte file spans
    // three segments. The lost-servers test kills 8 of the 10 servers, leaving 2, which is fewer
    // than k.
    maker.encoding_parameters = &encoding;
    maker.blacklist = blacklist.get();
    node_maker = std::make_unique<nodemaker::NodeMaker>(maker);
    web::GridWebClientParts parts;
    parts.nodemaker = node_maker.get();
    parts.broker = grid.broker.get();
    parts.uploader = grid.uploader.get();
    // Contains HTML tags so the welcome page test can check that the nickname is escaped.
    parts.nickname = "<b>client</b>";
    parts.nodeid = "testnodeid";
    parts.auth_token = TOKEN;
    client = std::make_unique<web::GridWebClient>(parts);
    recorder = std::make_unique<KeyRecordingClient>(*client);
    web::WebishOptions options;
    // Port 0 lets the system pick a free port; the chosen port is read back from server->port()
    // after start.
    options.port = "tcp:0:interface=127.0.0.1";
    options.node_url_file = base / "node.url";
    options.tempdir = base / "tmp";
    server = std::make_unique<web::WebishServer>(grid.grid.io.get_executor(), *recorder, grid.grid.clock, options,
                                                 base / "static");
    // start() is driven to completion on this thread before the loop thread exists, so the port is
    // known when the constructor returns.
    grid.grid.run(server->start());
    port = server->port();
    // From this point the io_context runs on its own thread, and the test thread makes blocking
    // HTTP requests against it.
    start_loop();
  }
  ~WebGrid() {
    // The loop thread must be stopped first so that grid.run can drive stop() on this thread
    // without another thread also running the io_context.
    stop_loop();
    grid.grid.run(server->stop());
    server.reset();
  }
  void start_loop() {
    // The work guard keeps io.run() from returning while idle. restart() is needed because a
    // stopped io_context will not run again until it is restarted.
    guard_.emplace(grid.grid.io.get_executor());
    grid.grid.io.restart();
    thread_ = std::thread([this] { grid.grid.io.run(); });
  }
  void stop_loop() {
    // Drops the guard, stops the loop and joins it, then restarts the context so that a later
    // grid.run or start_loop can use it. Tests call this pair to do direct grid uploads on the
    // test thread without racing the loop thread.
    guard_.reset();
    grid.grid.io.stop();
    if (thread_.joinable()) thread_.join();
    grid.grid.io.restart();
  }
  // The answer body of a successful PUT /uri is the new cap. A non-200 status is recorded as a
  // test failure, but the body is still returned.
  std::string put(const std::string& data) {
    const auto answer = request(port, "PUT", "/uri", data);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
  }

  std::filesystem::path base_;
  UploadGrid grid;
  std::unique_ptr<nodemaker::Blacklist> blacklist;
  upload::EncodingDefaults encoding{{"k", 3}, {"happy", 7}, {"n", 10}, {"max_segment_size", 131072}};
  std::unique_ptr<nodemaker::NodeMaker> node_maker;
  std::unique_ptr<web::GridWebClient> client;
  std::unique_ptr<KeyRecordingClient> recorder;
  std::unique_ptr<web::WebishServer> server;
  std::uint16_t port = 0;

 private:
  // Kept optional so it can be dropped in stop_loop and re-created in start_loop.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

// One grid and one uploaded file are shared by every test in the suite and set up once. Tests
// therefore share the blacklist file, the spool directory and the recorder's last key.
class WebThroughServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps concurrent runs apart. Any leftovers from an earlier run
    // are removed first.
    base() = std::filesystem::temp_directory_path() / ("web-through-servers-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base());
    web() = std::make_unique<WebGrid>(base());
    // A fixed seed makes the data, and so its convergent cap, repeatable.
    data() = random_bytes_seeded(300000, 7);
    cap() = web()->put(data());
  }
  static void TearDownTestSuite() {
    // The server is stopped, and its files closed, before the directory is removed.
    web().reset();
    std::filesystem::remove_all(base());
  }
  // Function-local statics give the static SetUp and TearDown somewhere to keep shared state
  // without static initialization order issues.
  static std::filesystem::path& base() {
    static std::filesystem::path p;
    return p;
  }
  static std::unique_ptr<WebGrid>& web() {
    static std::unique_ptr<WebGrid> w;
    return w;
  }
  static std::string& data() {
    static std::string d;
    return d;
  }
  static std::string& cap() {
    static std::string c;
    return c;
  }
  std::uint16_t port() const { return web()->port; }
  // The cap contains colons, so it is percent-encoded before going into the path.
  std::string cap_path() const { return "/uri/" + web::percent_encode(cap()); }
};

TEST_F(WebThroughServers, PutThenGetRoundTripsWithRangesAndHead) {
  ASSERT_EQ(cap().rfind("URI:CHK:", 0), 0u);
  const auto whole = request(port(), "GET", cap_path());
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data());
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.header("content-length"), std::to_string(data().size()));

  // The range 131000-131099 straddles the first segment boundary at 131072, so both segments must
  // be fetched and joined.
  const auto part = request(port(), "GET", cap_path(), "", {{"range", "bytes=131000-131099"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("content-range"), "bytes 131000-131099/300000");
  EXPECT_EQ(part.body, data().substr(131000, 100));
  // A suffix range: bytes=-7 means the last 7 bytes.
  const auto tail = request(port(), "GET", cap_path(), "", {{"range", "bytes=-7"}});
  EXPECT_EQ(tail.body, data().substr(data().size() - 7));
  // A first byte equal to the file size (300000) lies past the last byte (299999), so the server
  // answers 416.
  const auto beyond = request(port(), "GET", cap_path(), "", {{"range", "bytes=300000-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.body, "First beyond end of file");

  const auto head = request(port(), "HEAD", cap_path());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "300000");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(WebThroughServers, EntityTagsAndNotModified) {
  // The entity tag is the storage index in base32, followed by "-" and the t value, all in quotes.
  // For plain content the t part is empty.
  const std::string si = util::b2a(*caps::from_string(cap())->get_storage_index());
  const auto first = request(port(), "GET", cap_path());
  EXPECT_EQ(first.header("etag"), "\"" + si + "-\"");
  // An If-None-Match header that matches the current tag yields 304 with an empty body.
  const auto again = request(port(), "GET", cap_path(), "", {{"if-none-match", *first.header("etag")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  const auto json = request(port(), "GET", cap_path() + "?t=json");
  EXPECT_EQ(json.header("etag"), "\"" + si + "-json\"");
  // The json view has its own tag, so the plain content's tag does not match it and the full 200
  // answer comes back.
  EXPECT_EQ(request(port(), "GET", cap_path() + "?t=json", "", {{"if-none-match", *first.header("etag")}}).status, 200);
  const auto description = nlohmann::json::parse(json.body);
  // The description is a two-element array: the node kind, then an object of fields.
  EXPECT_EQ(description[0], "filenode");
  EXPECT_EQ(description[1]["mutable"], false);
  EXPECT_EQ(description[1]["format"], "CHK");
  EXPECT_EQ(description[1]["size"], 300000);
  EXPECT_EQ(description[1]["ro_uri"], cap());
  EXPECT_EQ(description[1]["verify_uri"], caps::from_string(cap())->get_verify_cap()->to_string());
  EXPECT_EQ(json.body.back(), '\n');
  EXPECT_EQ(request(port(), "GET", cap_path() + "?t=uri").body, cap());
  EXPECT_EQ(request(port(), "GET", cap_path() + "?t=readonly-uri").body, cap());
}

TEST_F(WebThroughServers, LiteralFilesAndTheirRanges) {
  // An empty body gives a literal cap with nothing after its prefix, and reading it back yields an
  // empty body.
  const std::string empty = web()->put("");
  EXPECT_EQ(empty, "URI:LIT:");
  EXPECT_EQ(request(port(), "GET", "/uri/" + empty).body, "");
  const std::string five = web()->put("hello");
  ASSERT_EQ(five.rfind("URI:LIT:", 0), 0u);
  // A suffix longer than the file is clamped to the whole file: -10 on 5 bytes gives 0-4/5.
  const auto suffix = request(port(), "GET", "/uri/" + five, "", {{"range", "bytes=-10"}});
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.header("content-range"), "bytes 0-4/5");
  EXPECT_EQ(suffix.body, "hello");
  // Start 5 equals the size of "hello", so the range is unsatisfiable.
  EXPECT_EQ(request(port(), "GET", "/uri/" + five, "", {{"range", "bytes=5-"}}).status, 416);
  // A range unit other than bytes is ignored and the whole body is served. The absence of an etag
  // shows that literal files get no entity tag.
  const auto other_unit = request(port(), "GET", "/uri/" + five, "", {{"range", "items=0-1"}});
  EXPECT_EQ(other_unit.status, 200);
  EXPECT_EQ(other_unit.body, "hello");
  EXPECT_FALSE(other_unit.header("etag"));
}

TEST_F(WebThroughServers, FileAndNamedDownloadsWithSave) {
  const std::string enc = web::percent_encode(cap());
  // Under /named/ the content type comes from the last path segment's extension; .pdf gives
  // application/pdf.
  const auto named = request(port(), "GET", "/named/" + enc + "/dir/report.pdf");
  EXPECT_EQ(named.body, data());
  EXPECT_EQ(named.header("content-type"), "application/pdf");
  // With save=true the filename goes into an attachment disposition. The quote is
  // backslash-escaped and the CR and LF are dropped, so a"b\r\n.txt becomes a\"b.txt. The content
  // type then follows the .txt name.
  const auto saved = request(port(), "GET", "/file/" + enc + "/x?save=true&filename=" +
                                                web::percent_encode("a\"b\r\n.txt"));
  EXPECT_EQ(saved.header("content-disposition"), "attachment; filename=\"a\\\"b.txt\"");
  EXPECT_EQ(saved.header("content-type"), "text/plain");
}

TEST_F(WebThroughServers, UploadFormWithWhenDoneAndResultsPage) {
  const auto [type, body] = webtest::multipart({{"file", "f.bin", random_bytes_seeded(5000, 3)}});
  // when_done carries the %(uri)s placeholder, percent-encoded as %25 in the query. The server
  // replaces it with the new cap and redirects.
  const auto done = request(port(), "POST", "/uri?t=upload&when_done=/uri/%25(uri)s", body, {{"content-type", type}});
  EXPECT_EQ(done.status, 302);
  const auto location = done.header("location").value_or("");
  // The redirect is absolute, naming the loopback host and the server's port, with the cap's
  // colons percent-encoded.
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port()) + "/uri/URI%3ACHK%3A";
  EXPECT_EQ(location.rfind(prefix, 0), 0u) << location;
  // The offset of 5 skips the length of "/uri/" to reach the encoded cap.
  const std::string new_cap = web::percent_decode(location.substr(location.find("/uri/") + 5), false);
  EXPECT_EQ(request(port(), "GET", "/uri/" + web::percent_encode(new_cap)).body, random_bytes_seeded(5000, 3));
  // The same form without when_done gets a 200 results page instead of a redirect.
  const auto page = request(port(), "POST", "/uri", body, {{"content-type", type}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("done!"), std::string::npos);
  EXPECT_NE(page.body.find(new_cap), std::string::npos);  // convergent: the same file, the same cap
}

TEST_F(WebThroughServers, ErrorTextsOfTheFileEndpoints) {
  const std::string enc = web::percent_encode(cap());
  // A directory cap built from filler bytes; only its form matters to the checks below.
  const std::string dircap = "URI:DIR2:" + util::b2a(std::string(16, 'k')) + ":" + util::b2a(std::string(32, 'f'));
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  };
  // Each request must get exactly this status and body text. The loop also requires the
  // frame-denying header on every one of these error answers.
  const std::vector<Case> cases = {
      {"GET", "/uri", "", 400, "GET /uri requires uri="},
      {"GET", "/uri?uri=nonsense", "", 400, "Invalid capability"},
      {"GET", "/uri/URI:CHK:bad", "", 400, "'URI:CHK:bad' is not a valid file- or directory- cap"},
      {"GET", "/file", "", 404, "/file must be followed by a file-cap and a name"},
      {"PUT", "/file/" + enc + "/x", "", 400, "/file can only be used with GET or HEAD"},
      {"GET", "/file/" + dircap + "/x", "", 400, "'" + dircap + "' is not a file-cap"},
      {"GET", "/file/garbage/x", "", 400, "'garbage' is not a valid file- or directory- cap"},
      {"GET", "/uri/" + enc + "?t=bogus", "", 400, "GET file: bad t=bogus"},
      {"PUT", "/uri/" + enc + "?replace=false", "x", 409,
       "There was already a child by that name, and you asked me to not replace it."},
      {"PUT", "/uri/" + enc + "?offset=3", "x", 400, "PUT to a file: append operation invoked on an immutable cap"},
      {"PUT", "/uri/" + enc, "x", 400,
       "PUT to a file reached only by its capability: there is no directory entry to replace"},
      {"PUT", "/uri/" + enc + "?t=zz", "x", 400, "PUT to a file: bad t=zz"},
      {"POST", "/uri/" + enc + "?t=zz", "", 400, "POST to file: bad t=zz"},
      {"DELETE", "/uri/" + enc, "", 400,
       "DELETE of a file reached only by its capability: there is no directory entry to unlink"},
      {"GET", "/uri/" + enc + "/child", "", 400, "Files have no children named 'child'"},
      {"PUT", "/uri/" + enc + "/child", "x", 409,
       "Cannot create directory 'child', because its parent is a file, not a directory"},
      {"PUT", "/uri?t=bogus", "", 400, "/uri accepts only PUT, PUT?t=mkdir, POST?t=upload, and POST?t=mkdir"},
      {"PUT", "/uri?mutable=yes", "x", 400, "invalid boolean argument: 'yes'"},
      {"PUT", "/uri?format=zip", "x", 400, "Unknown format: zip, I know CHK, SDMF, MDMF"},
      {"PUT", "/uri?format=mdmf", "x", 501, "creating mutable files (format=MDMF) is not implemented by this node yet"},
      {"PUT", "/uri?t=mkdir&format=chk", "", 400, "format=CHK not accepted for PUT /uri?t=mkdir"},
      {"POST", "/uri?t=mkdir", "{}", 400, "t=mkdir does not accept children=, try t=mkdir-with-children instead"},
      {"POST", "/uri?t=mkdir&format=CHK", "", 400, "format=CHK not currently accepted for POST /uri?t=mkdir"},
      {"GET", "/uri/" + dircap, "", 501, "serving directories is not implemented by this node yet"},
      {"GET", "/uri/" + enc + "?t=info", "", 501, "t=info (the more-information page) is not implemented by this node yet"},
      {"POST", "/uri/" + enc + "?t=check", "", 501, "t=check (file checking) is not implemented by this node yet"},
      {"GET", "/uri/URI:NEWKIND:x?t=bogus", "", 400,
       "GET unknown URI type: can only do t=info and t=json, not t=bogus.\n"
       "Using a webapi server that supports a later version of Varno may help."},
      {"GET", "/report_incident", "", 400, "/report_incident can only be used with POST"},
      {"GET", "/operations/nope", "", 404, "unknown/expired handle 'nope'"},
      {"GET", "/statistics", "", 501, "the /statistics page is not implemented by this node yet"},
  };
  for (const auto& c : cases) {
    // Makes a failure name the request that caused it.
    SCOPED_TRACE(c.method + " " + c.target);
    const auto answer = request(port(), c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.text);
    EXPECT_EQ(answer.header("x-frame-options"), "DENY");
  }
  // A HEAD answer has no body to compare, so this refusal is checked by status alone.
  EXPECT_EQ(request(port(), "HEAD", "/uri/" + enc + "?t=json").status, 400);
}

TEST_F(WebThroughServers, RedirectsOfUriLookups) {
  const std::string enc = web::percent_encode(cap());
  // A lookup by the uri argument redirects to the path form and keeps the other query arguments in
  // order, including the empty x=.
  const auto by_arg = request(port(), "GET", "/uri?uri=" + enc + "&t=json&x=");
  EXPECT_EQ(by_arg.status, 302);
  EXPECT_EQ(by_arg.header("location"), "/uri/" + enc + "?t=json&x=");
  const auto cap_alias = request(port(), "GET", "/cap?uri=" + enc);
  EXPECT_EQ(cap_alias.header("location"), "/cap/" + enc);
  // A doubled slash is redirected to the single-slash path. Here the cap in the location is left
  // unencoded.
  const auto doubled = request(port(), "GET", "/uri//" + enc + "?t=json");
  EXPECT_EQ(doubled.status, 302);
  EXPECT_EQ(doubled.header("location"), "/uri/" + cap() + "?t=json");
  EXPECT_EQ(request(port(), "GET", "/cap/" + enc).body, data());
}

TEST_F(WebThroughServers, RootSummaryAndFormats) {
  // The t value is matched regardless of case.
  for (const char* t : {"json", "JSON"}) {
    const auto answer = request(port(), "GET", std::string("/?t=") + t);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
    const auto summary = nlohmann::json::parse(answer.body);
    EXPECT_TRUE(summary["introducers"]["statuses"].is_array());
    ASSERT_EQ(summary["servers"].size(), 10u);
    for (const auto& server : summary["servers"]) {
      // Each of the 10 server entries has exactly six fields, and each must report a connected
      // status.
      EXPECT_EQ(server.size(), 6u);
      EXPECT_EQ(server["nickname"].get<std::string>().front(), 's');
      EXPECT_TRUE(server["connection_status"].get<std::string>().rfind("Connected", 0) == 0) << server.dump();
    }
  }
  // An unknown t gets an HTML error page rather than plain text.
  const auto bad = request(port(), "GET", "/?t=foo");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("<title>Bad Format</title>"), std::string::npos);
  EXPECT_NE(bad.body.find("Unknown t value: 'foo'"), std::string::npos);
  const auto welcome = request(port(), "GET", "/");
  EXPECT_EQ(welcome.status, 200);
  // The nickname given to the client contains tags, so the page must show them escaped and never
  // raw.
  EXPECT_NE(welcome.body.find("&lt;b&gt;client&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(welcome.body.find("<b>client</b>"), std::string::npos);
  EXPECT_EQ(request(port(), "GET", "/varno.css").header("content-type"), "text/css");
  EXPECT_EQ(request(port(), "GET", "/nothing-here").status, 404);
  EXPECT_EQ(request(port(), "GET", "/storage-plugins/none").status, 404);
}

TEST_F(WebThroughServers, BlacklistedFilesAre403UntilTheEntryGoes) {
  const std::string si = util::b2a(*caps::from_string(cap())->get_storage_index());
  // A blacklist line is a storage index followed by a reason. The reason is returned verbatim in
  // the plain-text 403 body. The file is read while requests are served: writing it after startup
  // takes effect, and deleting it restores access.
  std::ofstream(base() / "access.blacklist") << si << " it is <bad>\n";
  // The raw cap path, the /file/ form and the json view of the same file are all refused.
  for (const std::string& target : {cap_path(), "/file/" + web::percent_encode(cap()) + "/x.txt", cap_path() + "?t=json"}) {
    const auto answer = request(port(), "GET", target);
    EXPECT_EQ(answer.status, 403) << target;
    EXPECT_EQ(answer.body, "Access Prohibited: it is <bad>");
  }
  std::filesystem::remove(base() / "access.blacklist");
  EXPECT_EQ(request(port(), "GET", cap_path()).status, 200);
}

TEST_F(WebThroughServers, PrivateTreeNeedsTheCurrentToken) {
  // All three are refused: no header, a stale token, and the right token under the wrong scheme.
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"authorization", "varno-pelm old-token"}}, {{"authorization", "Bearer " + TOKEN}}}) {
    const auto answer = request(port(), "GET", "/private/logs/v1", "", headers);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.header("www-authenticate"), "varno-pelm realm=\"varno-pelm\"");
  }
  // The right scheme and token on an unknown private path gives 404 instead of 401, showing that
  // authorization passed.
  EXPECT_EQ(request(port(), "GET", "/private/other", "", {{"authorization", "varno-pelm " + TOKEN}}).status, 404);
}

TEST_F(WebThroughServers, LogWebSocketStreamsStructuredRecords) {
  namespace beast = boost::beast;
  // A separate io_context used synchronously on the test thread, independent of the server's loop
  // thread.
  boost::asio::io_context io;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port()});
  // The decorator adds the token header to the upgrade request, since the private tree needs it
  // for the handshake too.
  ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
    req.set(beast::http::field::authorization, "varno-pelm " + TOKEN);
  }));
  ws.handshake("127.0.0.1", "/private/logs/v1");
  // Making a request after the handshake causes a render record to be sent over the socket.
  request(port(), "GET", "/?t=json");
  bool saw_render = false;
  // Up to 20 messages are read to skip unrelated records. Every frame must be text holding one
  // JSON record.
  for (int i = 0; i < 20 && !saw_render; ++i) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_TRUE(ws.got_text());
    const auto record = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    if (record.value("action_type", "") == "ferrowind:web:common-render") {
      saw_render = true;
      EXPECT_EQ(record["uri"], "/?t=json");
    }
  }
  EXPECT_TRUE(saw_render);
  ws.close(beast::websocket::close_code::normal);
}

TEST_F(WebThroughServers, ReportIncidentWritesAnIncidentFile) {
  const auto dir = base() / "logs" / "incidents";
  // The recorder is a log sink that writes incident files into dir; it is attached only for the
  // two reports.
  auto recorder = std::make_shared<runtime::IncidentRecorder>(dir, "test");
  runtime::add_log_sink(recorder);
  const auto answer = request(port(), "POST", "/report_incident", "details=it+broke",
                              {{"content-type", "application/x-www-form-urlencoded"}});
  // A second report at once is saved too: the rate limit is for what peers provoke.
  const auto again = request(port(), "POST", "/report_incident", "details=again",
                             {{"content-type", "application/x-www-form-urlencoded"}});
  // The sink is detached before the checks so that later log records cannot add files.
  runtime::remove_log_sink(recorder);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(answer.body, "An incident report has been saved to logs/incidents/ in the node directory.");
  const auto reports = runtime::list_incidents(dir);
  ASSERT_EQ(reports.size(), 2u);
  // The order of the incident files is not fixed, so their trigger messages are compared as a set.
  std::set<std::string> triggers;
  for (const std::string& name : reports) {
    std::ifstream in(dir / name);
    triggers.insert(nlohmann::json::parse(in)["trigger"]["message"].get<std::string>());
  }
  EXPECT_EQ(triggers, (std::set<std::string>{"User reports incident through web page: it broke",
                                             "User reports incident through web page: again"}));
}

TEST_F(WebThroughServers, StaticServesOnlyFilesInsideItsDirectory) {
  const auto hello = request(port(), "GET", "/static/hello.txt");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "hello static");
  // Each of these gets 404: a symlink leading out of the directory, parent traversal written
  // plainly or percent-encoded, a directory, an empty name, and encoded slashes.
  for (const char* target : {"/static/link.txt", "/static/../secret.txt", "/static/%2E%2E/secret.txt",
                             "/static/sub", "/static/", "/static/sub%2F..%2F..%2Fsecret.txt"}) {
    EXPECT_EQ(request(port(), "GET", target).status, 404) << target;
  }
}

TEST_F(WebThroughServers, LargeUploadIsSpooledAndRemoved) {
  // 3 MiB plus 17 bytes is large enough that the body is spooled to tmp. The spool file must be
  // gone once the cap is returned.
  const std::string big = random_bytes_seeded(3 * 1024 * 1024 + 17, 11);
  const std::string big_cap = web()->put(big);
  EXPECT_TRUE(std::filesystem::is_empty(base() / "tmp"));
  const std::string big_path = "/uri/" + web::percent_encode(big_cap);
  EXPECT_EQ(request(port(), "GET", big_path).body, big);
  // Ranges that start and end inside segments, streamed after the first piece.
  for (const auto& [first, last] : std::vector<std::pair<std::size_t, std::size_t>>{
           {700001, 2900003}, {131071, big.size() - 1}, {1, 1048577}}) {
    const auto part = request(port(), "GET", big_path, "",
                              {{"range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, big.substr(first, last - first + 1)) << first << "-" << last;
  }
  // A client that takes a little of the answer and leaves: the paused download is stopped
  // (its access-log line names the bytes sent) and the server serves the next client whole.
  class Sink final : public runtime::LogSink {
   public:
    void write(const runtime::LogRecord& record) override {
      std::lock_guard lock(mutex);
      // Only access-log lines for this censored path with status 200 are kept; the rest of each
      // line is the count of bytes sent.
      if (record.message.starts_with("web: 127.0.0.1 GET /uri/[CENSORED] 200 ")) lines.push_back(record.message);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  auto sink = std::make_shared<Sink>();
  runtime::add_log_sink(sink);
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
    const std::string get = "GET " + big_path + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(get));
    char buffer[4096];
    std::size_t received = 0;
    while (received < 100000) received += socket.read_some(boost::asio::buffer(buffer));
  }
  // Exactly one access line must appear, and it must name fewer bytes than the full size, because
  // the download was cut short.
  EXPECT_TRUE(webtest::eventually([&] {
    std::lock_guard lock(sink->mutex);
    return sink->lines.size() == 1 && sink->lines[0] != "web: 127.0.0.1 GET /uri/[CENSORED] 200 " +
                                                          std::to_string(big.size());
  }));
  runtime::remove_log_sink(sink);
  // A later whole download still succeeds after the abandoned one.
  EXPECT_EQ(request(port(), "GET", big_path).body, big);
}

TEST_F(WebThroughServers, PutBodyHashedWhileItArrivesGivesTheCapOfADirectUpload) {
  // For each size, the body is PUT over HTTP and the recorded key is read. The loop is then paused
  // and the same data is uploaded directly on the test thread as a reference. The two caps must
  // match, and tmp must be empty afterwards.
  struct Case {
    std::size_t size;
    bool chunked;
  };
  const std::size_t mib = 1024 * 1024;
  const std::vector<Case> cases = {
      {0, false},          {1, false},       {56, false},  // literal, literal, the smallest CHK
      {300000, false},                                     // in memory, three segments
      {3 * mib + 17, false},                               // spooled, four pieces
      {1000, true},        {3 * mib + 17, true},           // lengths not known in advance
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    // The seed comes from the size, so different cases use different data.
    const std::string data = random_bytes_seeded(c.size, static_cast<unsigned>(c.size) + 100);
    const auto answer = c.chunked ? request(port(), "PUT", "/uri", chunked(data, 70000),
                                            {{"transfer-encoding", "chunked"}})
                                  : request(port(), "PUT", "/uri", data);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto key = web()->recorder->last_key();
    // The loop is stopped before the grid is used directly, so only the test thread runs the
    // io_context.
    web()->stop_loop();
    const std::string direct = web()->grid.upload(data)->uri;
    // The key-pass input the uploader itself would use for this size, to compare with what was
    // hashed as the body arrived.
    const auto input = web()->grid.uploader->convergent_key_input(c.size);
    web()->start_loop();
    EXPECT_EQ(answer.body, direct);
    EXPECT_TRUE(std::filesystem::is_empty(base() / "tmp"));
    // Sizes at or below the literal threshold become literal caps and never record a key.
    if (c.size <= upload::URI_LIT_SIZE_THRESHOLD) {
      EXPECT_FALSE(key.has_value());  // a literal file has no key to hash
      continue;
    }
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size, c.size);
    // Hashed from what the upload's key pass would hash, so it is the key of the cap; a small
    // body of unknown length was hashed as a large one, which the upload refuses (its own
    // pass made the cap above).
    ASSERT_TRUE(input.has_value());
    // A chunked body smaller than one 131072-byte segment was hashed as a large one. For 1000
    // chunked bytes fits is false, so the input and key differ, yet the cap still matches. For 3
    // MiB+17 chunked, fits is true.
    const bool fits = !(c.chunked && c.size < 131072);
    EXPECT_EQ(key->input == *input, fits);
    EXPECT_EQ(key->key == caps::CHKFileURI::init_from_string(direct)->key(), fits);
  }
}

TEST_F(WebThroughServers, BodyCutOffWhileHashedEndsItsRequest) {
  const std::string part = random_bytes_seeded(3 * 1024 * 1024, 21);
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
    // The request declares 8 MiB but sends only 3 MiB, then the socket closes as the scope ends.
    const std::string head = "PUT /uri HTTP/1.1\r\nhost: x\r\ncontent-length: " +
                             std::to_string(8 * 1024 * 1024) + "\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(head));
    boost::asio::write(socket, boost::asio::buffer(part));
  }
  // The session (which waits for its hash to end) is gone, and so is the spool file.
  EXPECT_TRUE(webtest::eventually([&] { return web()->server->connections() == 0; }));
  EXPECT_TRUE(std::filesystem::is_empty(base() / "tmp"));
  // Each side leaves the loop running, so either order of evaluating the two arguments works. The
  // same 3 MiB uploaded whole must give the direct upload's cap, showing the server recovered.
  EXPECT_EQ(web()->put(part), [&] {
    web()->stop_loop();
    const std::string direct = web()->grid.upload(part)->uri;
    web()->start_loop();
    return direct;
  }());
}

TEST_F(WebThroughServers, MissingFileIsNoSharesError) {
  // A made-up CHK cap with filler bytes, whose shares no server holds, with k=3, n=10 and size
  // 1000.
  const std::string missing = "URI:CHK:" + util::b2a(std::string(16, 'q')) + ":" +
                              util::b2a(std::string(32, 'u')) + ":3:10:1000";
  const auto answer = request(port(), "GET", "/uri/" + missing);
  EXPECT_EQ(answer.status, 410);
  // Only the prefix is compared, since the full error message follows it.
  EXPECT_EQ(answer.body.rfind(
                "NoSharesError: no shares could be found. Zero shares usually indicates a corrupt URI, or "
                "that no servers were connected, but it might also indicate severe corruption. You should "
                "perform a filecheck on this object to learn more.\n\nThe full error message is:\n", 0),
            0u)
      << answer.body;
}

// Its own grid: servers are stopped.
TEST(WebServersLost, NotEnoughSharesThenNoServers) {
  // This test has its own grid because it kills servers, which would break the shared suite.
  const auto base = std::filesystem::temp_directory_path() / ("web-servers-lost-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  {
    WebGrid web(base);
    const std::string data = random_bytes_seeded(200000, 5);
    const std::string cap = web.put(data);
    // Killing 8 of 10 leaves 2 servers, fewer than k=3, so the download fails for lack of shares
    // rather than lack of servers.
    for (int j = 0; j < 8; ++j) web.grid.process(j).kill();
    const auto answer = request(web.port, "GET", "/uri/" + web::percent_encode(cap));
    EXPECT_EQ(answer.status, 410);
    EXPECT_EQ(answer.body.rfind(
                  "NotEnoughSharesError: This indicates that some servers were unavailable, or that shares "
                  "have been lost to server departure, hard drive failure, or disk corruption. You should "
                  "perform a filecheck on this object to learn more.\n\nThe full error message is:\n", 0),
              0u)
        << answer.body;
    for (int j = 8; j < 10; ++j) web.grid.process(j).kill();
    // Waits, with the longer limit passed as 60, until no server entry in the summary reports a
    // connected status.
    ASSERT_TRUE(webtest::eventually([&] {
      return web.server && nlohmann::json::parse(request(web.port, "GET", "/?t=json").body)["servers"].dump().find(
                               "\"Connected") == std::string::npos;
    }, 60));
    // With no servers left, the upload fails with 500. The plain-text accept header makes the body
    // carry the error's type name.
    const auto none = request(web.port, "PUT", "/uri", random_bytes_seeded(1000, 9), {{"accept", "text/plain"}});
    EXPECT_EQ(none.status, 500);
    EXPECT_NE(none.body.find("ferrowind.interfaces.NoServersError"), std::string::npos) << none.body;
  }
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace integration

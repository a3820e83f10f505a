/*
 * Tests the control-port client and its helpers: reply parsing, keyword and PROTOCOLINFO parsing,
 * the ControlClient against scripted peers over a unix socket or loopback TCP, cookie files, onion
 * key files and endpoint descriptions. A scripted peer from serve_unix_once or serve_tcp_once
 * answers each line the client sends with its next PeerStep and stores the received lines in a
 * shared PeerRecord. Tests can therefore check both what the client returned and the exact
 * commands it wrote. Coroutine tests run through run_task, and failure_text gives an empty string
 * when the task ended without an exception.
 */
#include "tor/control_client.hpp"

#include "netio/stream.hpp"
#include "runtime/clock.hpp"
#include "support/scripted_peer.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

namespace asio = boost::asio;
using test_support::PeerRecord;
using test_support::PeerStep;
using test_support::failure_text;
using test_support::run_task;

// The name joins the process ID and the current test's name, so concurrent test processes and
// different tests get separate directories. Removing it first drops leftovers; a test that calls
// this once per case, as CookieAuthentications does, wipes the previous case's files.
std::filesystem::path temp_dir() {
  auto dir = std::filesystem::temp_directory_path() /
             ("tor_test_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// --- reply parsing --------------------------------------------------------------------

struct ReplyCase {
  const char* name;
  std::vector<std::string> lines;
  bool ok;                      // parses into a complete reply
  // Status and texts are checked only for cases that should parse; refused cases leave them
  // defaulted.
  int status = 0;
  std::vector<std::string> texts = {};
};

TEST(ControlReply, ParsesOrRefusesEachShapeOfReply) {
  // In "data block with dot-stuffing", "..dotted" loses one dot and the lone "." ends the block.
  // The block's lines join with '\n' after the keyword line's text, giving "info=line
  // one\n.dotted". In "status changes", a 251 end line follows 250 mid lines, so the reply is
  // refused.
  const std::vector<ReplyCase> cases = {
      {"single", {"250 OK"}, true, 250, {"OK"}},
      {"mid lines", {"250-ServiceID=abc", "250-PrivateKey=ED25519-V3:xyz", "250 OK"}, true, 250,
       {"ServiceID=abc", "PrivateKey=ED25519-V3:xyz", "OK"}},
      {"data block with dot-stuffing", {"250+info=", "line one", "..dotted", ".", "250 OK"}, true, 250,
       {"info=line one\n.dotted", "OK"}},
      {"data lines ending in '='", {"250+keys=", "a=", "b", ".", "250 OK"}, true, 250, {"keys=a=\nb", "OK"}},
      {"refusal", {"552 Unrecognized key"}, true, 552, {"Unrecognized key"}},
      {"status changes", {"250-a", "251 b"}, false},
      {"no separator", {"250OK"}, false},
      {"letters for status", {"2x0 OK"}, false},
      {"bare text", {"hello"}, false},
      {"empty line", {""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tor::ReplyParser parser;
    bool complete = false;
    bool threw = false;
    try {
      // Only the last feed's result is kept, so a case counts as complete only when its final line
      // finishes the reply.
      for (const auto& line : c.lines) complete = parser.feed(line);
    } catch (const netio::ProtocolError&) {
      threw = true;
    }
    // A refused case passes whether the parser threw or simply never reported completion.
    EXPECT_EQ(c.ok, !threw && complete);
    if (c.ok && complete) {
      auto reply = parser.take();
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.lines, c.texts);
    }
  }
}

// With max_lines 10, twenty "250-x" lines must throw, and so must twenty lines inside a data
// block. A single line of 104 characters ("250 " plus 100) exceeds max_line 64.
TEST(ControlReply, LimitsStopAReplyThatKeepsGrowing) {
  tor::ReplyLimits limits;
  limits.max_lines = 10;
  limits.max_line = 64;
  tor::ReplyParser lines(limits);
  EXPECT_THROW(
      {
        for (int i = 0; i < 20; ++i) lines.feed("250-x");
      },
      netio::ProtocolError);
  tor::ReplyParser data(limits);
  data.feed("250+big=");
  EXPECT_THROW(
      {
        for (int i = 0; i < 20; ++i) data.feed("more data");
      },
      netio::ProtocolError);
  tor::ReplyParser wide(limits);
  EXPECT_THROW(wide.feed("250 " + std::string(100, 'a')), netio::ProtocolError);
}

TEST(ControlReply, KeywordsAndQuotedValues) {
  auto words = tor::parse_keywords(R"(METHODS=COOKIE,SAFECOOKIE COOKIEFILE="/var/run/a \"b\"\\c\101" FLAG)");
  EXPECT_EQ(words["METHODS"], "COOKIE,SAFECOOKIE");
  EXPECT_EQ(words["COOKIEFILE"], "/var/run/a \"b\"\\cA");
  EXPECT_TRUE(words.contains("FLAG"));
  // These are refused in order: an unterminated quote, an unknown escape, an octal escape above
  // one byte (0777 is 511), and a trailing backslash.
  for (const char* bad : {R"(A="unterminated)", R"(A="bad \q escape")", R"(A="\777")", R"(A="ends in \)"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(tor::parse_keywords(bad), netio::ProtocolError);
  }
  // Each quoted listener is unquoted, and brackets around an IPv6 address are kept.
  EXPECT_EQ(tor::parse_listener_list(R"("127.0.0.1:9050" "[::1]:9050")"),
            (std::vector<std::string>{"127.0.0.1:9050", "[::1]:9050"}));
}

TEST(ControlReply, ProtocolInfo) {
  tor::ControlReply reply{250,
                          {"PROTOCOLINFO 1", R"(AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE="/x/cookie")",
                           R"(VERSION Tor="0.4.8.9")", "OK"}};
  // The comma list after METHODS becomes a set, COOKIEFILE loses its quotes, and the version comes
  // from Tor=.
  auto info = tor::parse_protocol_info(reply);
  EXPECT_EQ(info.auth_methods, (std::set<std::string>{"COOKIE", "SAFECOOKIE"}));
  EXPECT_EQ(info.cookie_file, "/x/cookie");
  EXPECT_EQ(info.tor_version, "0.4.8.9");
  // A 250 reply without an AUTH line is refused, and so is any non-250 status.
  EXPECT_THROW(tor::parse_protocol_info({250, {"PROTOCOLINFO 1", "OK"}}), netio::ProtocolError);
  EXPECT_THROW(tor::parse_protocol_info({515, {"Bad"}}), netio::ProtocolError);
}

// --- the client against a scripted control port ---------------------------------------

const std::string protocolinfo_null =
    "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n250-VERSION Tor=\"0.4.8\"\r\n250 OK\r\n";

// Six scripted replies answer six commands in order, and the expected record below is the exact
// wire text of each.
TEST(ControlClient, NullAuthSocksQueryAndOnionLifecycleOverUnixSocket) {
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  auto dir = temp_dir();
  auto record = std::make_shared<PeerRecord>();
  test_support::serve_unix_once(
      io, dir / "control",
      {{protocolinfo_null},
       {"250 OK\r\n"},
       // An asynchronous event before the reply is skipped.
       {"650 CIRC 1 BUILT\r\n250-net/listeners/socks=\"unix:/x\" \"127.0.0.1:9050\"\r\n250 OK\r\n"},
       {"250-ServiceID=abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx\r\n"
        "250-PrivateKey=ED25519-V3:c2VjcmV0\r\n250 OK\r\n"},
       {"250 OK\r\n"},
       {"250-ServiceID=abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx\r\n250 OK\r\n"}},
      record);
  std::string socks;
  tor::OnionService service;
  tor::OnionService again;
  auto task = [&]() -> asio::awaitable<void> {
    auto client = co_await tor::ControlClient::connect(io.get_executor(), clock,
                                                       "unix:" + (dir / "control").string());
    co_await client->authenticate();
    socks = co_await client->socks_endpoint();
    service = co_await client->add_onion(std::nullopt, 3457, 40000);
    co_await client->del_onion(service.service_id);
    // Named first: GCC 12 destroys a braced temporary inside co_await twice.
    std::optional<tor::OnionKey> stored = tor::OnionKey{"ED25519-V3:c2VjcmV0"};
    // With a stored key, the command sends that key and adds DiscardPK. A reply without PrivateKey
    // then leaves again.key empty.
    again = co_await client->add_onion(stored, 3457, 40000);
  };
  EXPECT_EQ(failure_text(run_task(io, task())), "");
  // Of the two listeners, one a unix path, the client must return the TCP one in "tcp:host:port"
  // form.
  EXPECT_EQ(socks, "tcp:127.0.0.1:9050");
  EXPECT_EQ(service.service_id, "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx");
  ASSERT_TRUE(service.key);
  EXPECT_EQ(service.key->value, "ED25519-V3:c2VjcmV0");
  EXPECT_FALSE(again.key);
  EXPECT_EQ(record->lines,
            (std::vector<std::string>{
                "PROTOCOLINFO 1", "AUTHENTICATE", "GETINFO net/listeners/socks",
                "ADD_ONION NEW:ED25519-V3 Flags=Detach Port=3457,127.0.0.1:40000",
                "DEL_ONION abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx",
                "ADD_ONION ED25519-V3:c2VjcmV0 Flags=Detach,DiscardPK Port=3457,127.0.0.1:40000"}));
}

// This is HMAC-SHA256, so out receives 32 raw bytes and length reports how many were written.
std::string hmac(std::string_view key, std::string_view message) {
  unsigned char out[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length);
  return std::string(reinterpret_cast<char*>(out), length);
}

// Output is uppercase, two digits per byte, high nibble first; for example, byte 0xAF becomes
// "AF".
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Each pair of characters makes one byte; an odd trailing character is dropped, and stoi throws on
// a non-hex pair.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// A control port with cookie authentication over TCP. `honest`: whether the port proves
// knowledge of the cookie (a port that does not is an impostor the client must refuse).
struct CookiePort {
  // The shared_ptr lets the challenge lambda, which runs on the peer side, and the test body see
  // the same fields. The body needs the client nonce the lambda captured to compute the expected
  // proof.
  std::string cookie = std::string(32, '\x5a');
  std::string server_nonce = std::string(32, '\x11');
  // This is filled by the challenge step from the nonce in the client's AUTHCHALLENGE line.
  std::string client_nonce;
  bool honest = true;
};

TEST(ControlClient, CookieAuthentications) {
  struct Case {
    const char* name;
    std::string methods;
    bool honest;
    std::string failure;  // empty: success
  };
  // When both methods are offered, the expected proof is the HMAC one, so the client must prefer
  // SAFECOOKIE over sending the raw cookie.
  const std::vector<Case> cases = {
      {"safecookie", "COOKIE,SAFECOOKIE", true, ""},
      {"safecookie impostor", "SAFECOOKIE", false, "does not know our cookie"},
      {"plain cookie", "COOKIE", true, ""},
      {"password only", "HASHEDPASSWORD", true, "no authentication method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    runtime::RealClock clock(io.get_executor());
    auto dir = temp_dir();
    auto port = std::make_shared<CookiePort>();
    port->honest = c.honest;
    {
      // The inner scope closes the stream, so the cookie is on disk before the client reads it.
      std::ofstream(dir / "cookie", std::ios::binary) << port->cookie;
    }
    auto record = std::make_shared<PeerRecord>();
    std::string info = "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=" + c.methods + " COOKIEFILE=\"" +
                       (dir / "cookie").string() + "\"\r\n250 OK\r\n";
    std::vector<PeerStep> steps = {{info}};
    // Only ports offering SAFECOOKIE get an AUTHCHALLENGE step; otherwise PROTOCOLINFO is followed
    // directly by the final OK.
    if (c.methods.find("SAFECOOKIE") != std::string::npos) {
      PeerStep challenge;
      challenge.respond = [port](const std::string& line) {
        // The client's nonce is the hex text after the command prefix.
        port->client_nonce = unhex(line.substr(std::string("AUTHCHALLENGE SAFECOOKIE ").size()));
        std::string message = port->cookie + port->client_nonce + port->server_nonce;
        std::string proof = hmac("Tor safe cookie authentication server-to-controller hash", message);
        // Flipping one bit of the server hash makes the port unable to prove it knows the cookie.
        if (!port->honest) proof[0] ^= 1;
        return "250 AUTHCHALLENGE SERVERHASH=" + hex(proof) + " SERVERNONCE=" + hex(port->server_nonce) + "\r\n";
      };
      steps.push_back(challenge);
    }
    // This OK answers AUTHENTICATE; in failing cases the client must never reach it.
    steps.push_back({"250 OK\r\n"});
    std::uint16_t tcp = test_support::serve_tcp_once(io, steps, record);
    auto task = [&]() -> asio::awaitable<void> {
      auto client = co_await tor::ControlClient::connect(io.get_executor(), clock,
                                                         "tcp:127.0.0.1:" + std::to_string(tcp));
      co_await client->authenticate();
    };
    std::string failure = failure_text(run_task(io, task()));
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "");
      ASSERT_FALSE(record->lines.empty());
      // SAFECOOKIE must send the controller-to-server HMAC over cookie, client nonce and server
      // nonce, while plain COOKIE sends the cookie itself. Both are hex-encoded.
      std::string expected_proof =
          c.methods.find("SAFECOOKIE") != std::string::npos
              ? hmac("Tor safe cookie authentication controller-to-server hash",
                     port->cookie + port->client_nonce + port->server_nonce)
              : port->cookie;
      EXPECT_EQ(record->lines.back(), "AUTHENTICATE " + hex(expected_proof));
    } else {
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
      // Neither the cookie nor a proof from it went out to an impostor.
      for (const auto& line : record->lines) EXPECT_FALSE(line.starts_with("AUTHENTICATE")) << line;
    }
    // No failure message carries the cookie.
    EXPECT_EQ(failure.find(hex(port->cookie)), std::string::npos);
  }
}

TEST(ControlClient, ACookieFileOfTheWrongSizeIsRefused) {
  auto dir = temp_dir();
  // Sizes just below, just above and far above 32 all throw, as does an empty file; only exactly
  // 32 bytes are read back unchanged.
  for (std::size_t size : {0, 31, 33, 4096}) {
    SCOPED_TRACE(size);
    { std::ofstream(dir / "cookie", std::ios::binary) << std::string(size, 'c'); }
    EXPECT_ANY_THROW(tor::read_cookie_file(dir / "cookie", 32));
  }
  { std::ofstream(dir / "cookie", std::ios::binary) << std::string(32, 'c'); }
  EXPECT_EQ(tor::read_cookie_file(dir / "cookie", 32), std::string(32, 'c'));
}

TEST(ControlClient, MisbehavingPortsFailClearly) {
  struct Case {
    const char* name;
    std::vector<PeerStep> steps;
    std::string failure;
  };
  // A frozen step never answers, which leaves the client's timeout as the only way out.
  PeerStep frozen;
  frozen.freeze = true;
  // This step sends a mid line and then closes, so the reply ends unfinished.
  PeerStep closing{"250-PROTOCOLINFO 1\r\n"};
  closing.close = true;
  const std::vector<Case> cases = {
      {"garbage", {{"HTTP/1.0 400 Bad Request\r\n"}}, "malformed control reply line"},
      {"overlong line", {{"250-" + std::string(20000, 'x') + "\r\n"}}, "line longer than"},
      {"endless reply", {{[] {
         std::string s;
         for (int i = 0; i < 600; ++i) s += "250-x\r\n";
         return s;
       }()}},
       "too many lines"},
      {"closes mid reply", {closing}, "closed the stream"},
      {"silent", {frozen}, "in time"},
      {"refuses", {{"515 Authentication required.\r\n"}}, "PROTOCOLINFO refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // A ManualClock makes the silent case's deadline depend on run_task_advancing rather than real
    // waiting.
    runtime::ManualClock clock;
    auto record = std::make_shared<PeerRecord>();
    std::uint16_t tcp = test_support::serve_tcp_once(io, c.steps, record);
    auto task = [&]() -> asio::awaitable<void> {
      auto client = co_await tor::ControlClient::connect(io.get_executor(), clock,
                                                         "tcp:127.0.0.1:" + std::to_string(tcp));
      co_await client->authenticate();
    };
    // The task runs while the manual clock is advanced by steps of 1.0, and each case's expected
    // phrase must appear in the failure.
    std::string failure = failure_text(test_support::run_task_advancing(io, clock, task(), 1.0));
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
  }
}

// The port's refusal echoes the key it was given. The failure must report the refusal without
// including that key text.
TEST(ControlClient, RefusedOnionServiceNamesNoKey) {
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  auto record = std::make_shared<PeerRecord>();
  std::uint16_t tcp = test_support::serve_tcp_once(
      io, {{"512 Bad argument: ED25519-V3:c2VjcmV0\r\n"}}, record);
  auto task = [&]() -> asio::awaitable<void> {
    auto client = co_await tor::ControlClient::connect(io.get_executor(), clock,
                                                       "tcp:127.0.0.1:" + std::to_string(tcp));
    std::optional<tor::OnionKey> stored = tor::OnionKey{"ED25519-V3:c2VjcmV0"};
    co_await client->add_onion(stored, 3457, 1234);
  };
  std::string failure = failure_text(run_task(io, task()));
  EXPECT_NE(failure.find("refused the onion service"), std::string::npos) << failure;
  EXPECT_EQ(failure.find("c2VjcmV0"), std::string::npos) << failure;
}

TEST(ControlClient, InjectedCommandsAndReplyFieldsAreRefused) {
  struct Case {
    const char* name;
    std::string reply;
  };
  // Each reply to an add_onion without a stored key must make the call fail: a missing ServiceID,
  // a ServiceID with non-base32 characters, or a new service returned without a PrivateKey.
  const std::vector<Case> bad_replies = {
      {"no service id", "250-PrivateKey=ED25519-V3:a\r\n250 OK\r\n"},
      {"service id not base32", "250-ServiceID=../../x\r\n250-PrivateKey=ED25519-V3:a\r\n250 OK\r\n"},
      {"no key for a new service", "250-ServiceID=abc\r\n250 OK\r\n"},
  };
  for (const auto& c : bad_replies) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    runtime::RealClock clock(io.get_executor());
    auto record = std::make_shared<PeerRecord>();
    std::uint16_t tcp = test_support::serve_tcp_once(io, {{c.reply}}, record);
    auto task = [&]() -> asio::awaitable<void> {
      auto client = co_await tor::ControlClient::connect(io.get_executor(), clock,
                                                         "tcp:127.0.0.1:" + std::to_string(tcp));
      co_await client->add_onion(std::nullopt, 3457, 1234);
    };
    EXPECT_NE(failure_text(run_task(io, task())), "");
  }
  // A key or key that would split the command line never reaches the port.
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  auto record = std::make_shared<PeerRecord>();
  // The peer offers one OK that none of the refused calls below should consume.
  std::uint16_t tcp = test_support::serve_tcp_once(io, {{"250 OK\r\n"}}, record);
  auto task = [&]() -> asio::awaitable<void> {
    auto client = co_await tor::ControlClient::connect(io.get_executor(), clock,
                                                       "tcp:127.0.0.1:" + std::to_string(tcp));
    std::optional<tor::OnionKey> injected = tor::OnionKey{"ED25519-V3:a\r\nSIGNAL HALT"};
    // A line break in a key, a space in a service ID, or a newline in a raw command each throw
    // invalid_argument before anything is written.
    EXPECT_THROW(co_await client->add_onion(injected, 1, 2), std::invalid_argument);
    EXPECT_THROW(co_await client->del_onion("abc DEL"), std::invalid_argument);
    EXPECT_THROW(co_await client->command("GETINFO x\nSIGNAL HALT", 1), std::invalid_argument);
  };
  EXPECT_EQ(failure_text(run_task(io, task())), "");
  // An empty record shows that connect itself sent nothing and that none of the rejected commands
  // reached the port.
  EXPECT_TRUE(record->lines.empty());
}

TEST(OnionKeyFile, WrittenPrivateAndReadBack) {
  auto dir = temp_dir();
  // The key file must end up with mode 0600, and writing again replaces its content rather than
  // appending.
  tor::write_onion_key(dir / "tor_onion.privkey", tor::OnionKey{"ED25519-V3:c2VjcmV0"});
  struct stat st {};
  ASSERT_EQ(::stat((dir / "tor_onion.privkey").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(tor::read_onion_key(dir / "tor_onion.privkey").value, "ED25519-V3:c2VjcmV0");
  tor::write_onion_key(dir / "tor_onion.privkey", tor::OnionKey{"ED25519-V3:b3RoZXI="});
  EXPECT_EQ(tor::read_onion_key(dir / "tor_onion.privkey").value, "ED25519-V3:b3RoZXI=");
  { std::ofstream(dir / "bad") << "two words\n"; }
  // A file whose content is two words is not accepted as a key.
  EXPECT_ANY_THROW(tor::read_onion_key(dir / "bad"));
}

TEST(ClientEndpoint, Descriptions) {
  using K = netio::ClientEndpoint::Kind;
  struct Case {
    const char* text;
    bool ok;
    // Cases that must throw leave expected defaulted.
    netio::ClientEndpoint expected = {};
  };
  // Both positional and host=/port= TCP forms are accepted, and a bracketed IPv6 host loses its
  // brackets. Ports 0 and 70000, a missing port, an empty host, an empty unix path and an unknown
  // scheme must all throw.
  const std::vector<Case> cases = {
      {"unix:/var/run/tor/control", true, {K::unix_socket, "/var/run/tor/control", "", 0}},
      {"tcp:127.0.0.1:9051", true, {K::tcp, "", "127.0.0.1", 9051}},
      {"tcp:host=localhost:port=9151", true, {K::tcp, "", "localhost", 9151}},
      {"tcp:[::1]:9051", true, {K::tcp, "", "::1", 9051}},
      {"tcp:127.0.0.1:0", false},
      {"tcp:127.0.0.1:70000", false},
      {"tcp:127.0.0.1", false},
      {"tcp::9051", false},
      {"unix:", false},
      {"ssl:host:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.ok) {
      EXPECT_EQ(netio::parse_client_endpoint(c.text), c.expected);
    } else {
      EXPECT_THROW(netio::parse_client_endpoint(c.text), std::invalid_argument);
    }
  }
  // A unix path of 200 characters is refused for its length alone.
  EXPECT_THROW(netio::parse_client_endpoint("unix:" + std::string(200, 'p')), std::invalid_argument);
}

}  // namespace

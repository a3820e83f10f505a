/*
 * Tests the SAM client against scripted TCP peers: I2P base64 and b32 addresses, reply-line
 * parsing, destination generation with private key storage, session creation, outgoing and
 * accepted streams, and the failures for refusing or misbehaving bridges. Each client test serves
 * one script per connection with serve_tcp_scripts and runs the client as a coroutine on an
 * io_context. It then compares the lines each PeerRecord captured with the commands the client
 * must send. Fake destinations are built byte by byte, so the key parsers see a full key layout
 * rather than random text.
 */
#include "i2p/sam.hpp"

#include "runtime/clock.hpp"
#include "support/scripted_peer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace {

namespace asio = boost::asio;
using test_support::PeerRecord;
using test_support::PeerStep;
using test_support::failure_text;

// A destination as a router makes one: 384 bytes of keys, then a key certificate (type 5,
// payload length 4: Ed25519 signing, ElGamal encryption); its private key appends the
// private encryption and signing keys.
std::string fake_destination_bytes(char fill) {
  std::string bytes(384, fill);
  bytes += std::string("\x05\x00\x04\x00\x07\x00\x00", 7);
  return bytes;
}
std::string fake_private_key(char fill) {
  // The 288 trailing bytes make the private key longer than the destination, so public_destination
  // has to cut them off to match fake_destination.
  return i2p::i2p_base64_encode(fake_destination_bytes(fill) + std::string(256 + 32, 'k'));
}
std::string fake_destination(char fill) { return i2p::i2p_base64_encode(fake_destination_bytes(fill)); }

// Every script opens with this line, the answer to the HELLO the client sends first on each
// connection.
const std::string hello_ok = "HELLO REPLY RESULT=OK VERSION=3.3\n";

// One record per scripted connection; tests read rec[i]->lines to see what the client sent on
// connection i.
std::vector<std::shared_ptr<PeerRecord>> records(std::size_t n) {
  std::vector<std::shared_ptr<PeerRecord>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_shared<PeerRecord>());
  return out;
}

TEST(SamEncoding, Base64AndAddresses) {
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\xff\xfe\xfd\x00", 4)}) {
    EXPECT_EQ(i2p::i2p_base64_decode(i2p::i2p_base64_encode(bytes)), bytes);
  }
  // The I2P alphabet: '-' and '~' where the usual one has '+' and '/'.
  EXPECT_EQ(i2p::i2p_base64_encode("\xfb\xff"), "-~8=");
  // Length not a multiple of four, standard-alphabet characters, too much padding, padding before
  // data, only padding, and an embedded newline.
  for (const char* bad : {"abc", "ab+/", "a===", "ab=c", "====", "ab\ncd"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(i2p::i2p_base64_decode(bad), netio::ProtocolError);
  }
  EXPECT_EQ(i2p::public_destination(fake_private_key('d')), fake_destination('d'));
  std::string address = i2p::b32_address(fake_destination('d'));
  // 52 encoded characters followed by the 8-character ".b32.i2p" suffix.
  EXPECT_EQ(address.size(), 52u + 8u);
  EXPECT_TRUE(address.ends_with(".b32.i2p"));
  EXPECT_NE(address, i2p::b32_address(fake_destination('e')));
  // A key whose certificate claims more bytes than it has.
  std::string truncated = fake_destination_bytes('d');
  // Index 384 holds the certificate type, so this overwrites the length byte that follows it.
  truncated[385] = '\x10';
  EXPECT_THROW(i2p::public_destination(i2p::i2p_base64_encode(truncated)), netio::ProtocolError);
  EXPECT_THROW(i2p::public_destination(i2p::i2p_base64_encode(std::string(100, 'x'))),
               netio::ProtocolError);
}

TEST(SamReplyParser, Lines) {
  struct Case {
    const char* line;
    bool ok;
    // Left empty for the cases that must throw.
    std::map<std::string, std::string> values = {};
  };
  // Escaped quotes inside a quoted value are unescaped, extra spaces are tolerated, and a bare key
  // gets an empty value. A reply needs two words before its pairs, and an unterminated quote, a
  // repeated key or an empty key is refused.
  const std::vector<Case> cases = {
      {"HELLO REPLY RESULT=OK VERSION=3.3", true, {{"RESULT", "OK"}, {"VERSION", "3.3"}}},
      {R"(STREAM STATUS RESULT=I2P_ERROR MESSAGE="no \"tunnels\" yet")", true,
       {{"RESULT", "I2P_ERROR"}, {"MESSAGE", "no \"tunnels\" yet"}}},
      {"SESSION STATUS  RESULT=OK  FLAG", true, {{"RESULT", "OK"}, {"FLAG", ""}}},
      {"HELLO", false},
      {"", false},
      {"A=B C=D", false},
      {R"(STREAM STATUS MESSAGE="open)", false},
      {"STREAM STATUS RESULT=OK RESULT=I2P_ERROR", false},
      {"STREAM STATUS =x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.ok) {
      EXPECT_EQ(i2p::parse_sam_reply(c.line).values, c.values);
    } else {
      EXPECT_THROW(i2p::parse_sam_reply(c.line), netio::ProtocolError);
    }
  }
}

TEST(SamClient, GeneratesADestinationAndStoresItsKeyPrivately) {
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  auto rec = records(1);
  std::string reply = "DEST REPLY PUB=" + fake_destination('d') + " PRIV=" + fake_private_key('d') + "\n";
  // One connection: the hello answer, then the DEST reply carrying both keys.
  auto port = test_support::serve_tcp_scripts(io, {{{hello_ok}, {reply}}}, rec);
  i2p::GeneratedDestination generated;
  auto task = [&]() -> asio::awaitable<void> {
    auto sam = co_await i2p::SamConnection::open(io.get_executor(), clock, "tcp:127.0.0.1:" + std::to_string(port));
    generated = co_await sam->generate_destination();
  };
  ASSERT_EQ(failure_text(test_support::run_task(io, task())), "");
  // The client announces the 3.1 to 3.3 version range, then asks for signature type 7.
  EXPECT_EQ(rec[0]->lines, (std::vector<std::string>{"HELLO VERSION MIN=3.1 MAX=3.3",
                                                     "DEST GENERATE SIGNATURE_TYPE=7"}));
  EXPECT_EQ(generated.public_destination, fake_destination('d'));
  // A directory per process id keeps concurrent test runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("i2p_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  i2p::write_private_key(dir / "i2p_dest.privkey", generated.private_key);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "i2p_dest.privkey").c_str(), &st), 0);
  // The stored key must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(i2p::read_private_key(dir / "i2p_dest.privkey"), generated.private_key);
  // Text that does not parse as a key is refused before anything is written.
  EXPECT_THROW(i2p::write_private_key(dir / "bad", "not a key"), netio::ProtocolError);
  { std::ofstream(dir / "bad") << "garbage\n"; }
  // A file of garbage must fail to load; the exception type is not pinned.
  EXPECT_ANY_THROW(i2p::read_private_key(dir / "bad"));
  std::filesystem::remove_all(dir);
}

TEST(SamClient, SessionConnectAndAccept) {
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  // Three connections: the session's control connection, one for the outgoing stream, one for the
  // accepted stream.
  auto rec = records(3);
  std::string key = fake_private_key('a');
  std::string peer = fake_destination('p');
  std::string peer_b32 = i2p::b32_address(peer);
  auto port = test_support::serve_tcp_scripts(
      io,
      {// the session's control connection
       {{hello_ok}, {"SESSION STATUS RESULT=OK DESTINATION=" + key + "\n"}},
       // an outgoing stream, to a name looked up first; then the peer says hello
       {{hello_ok}, {"NAMING REPLY RESULT=OK NAME=" + peer_b32 + " VALUE=" + peer + "\n"},
        {"STREAM STATUS RESULT=OK\nfrom peer\n"}},
       // an accepted stream: the peer's destination line, then its bytes
       {{hello_ok}, {"STREAM STATUS RESULT=OK\n" + peer + " FROM_PORT=0 TO_PORT=0\nincoming\n"}}},
      rec);
  std::string outgoing;
  std::string incoming;
  std::string accepted_peer;
  std::string own;
  // The order matters: each connect or accept opens the next scripted connection.
  auto task = [&]() -> asio::awaitable<void> {
    auto session = co_await i2p::SamSession::create(io.get_executor(), clock,
                                                    "tcp:127.0.0.1:" + std::to_string(port), "varno-1", key);
    own = session->destination();
    auto stream = co_await session->connect(peer_b32);
    outgoing = co_await stream->read_line(100, 10);
    auto accepted = co_await session->accept(10);
    accepted_peer = accepted.peer_destination;
    incoming = co_await accepted.stream->read_line(100, 10);
  };
  ASSERT_EQ(failure_text(test_support::run_task(io, task())), "");
  // The session reports the public part of the private key it was given.
  EXPECT_EQ(own, fake_destination('a'));
  EXPECT_EQ(outgoing, "from peer");
  EXPECT_EQ(incoming, "incoming");
  EXPECT_EQ(accepted_peer, peer);
  EXPECT_EQ(rec[0]->lines.at(1), "SESSION CREATE STYLE=STREAM ID=varno-1 DESTINATION=" + key + " SIGNATURE_TYPE=7");
  EXPECT_EQ(rec[1]->lines.at(1), "NAMING LOOKUP NAME=" + peer_b32);
  // A b32 name is first resolved with NAMING LOOKUP, and the stream then connects to the full
  // destination the lookup returned.
  EXPECT_EQ(rec[1]->lines.at(2), "STREAM CONNECT ID=varno-1 DESTINATION=" + peer + " SILENT=false");
  EXPECT_EQ(rec[2]->lines.at(1), "STREAM ACCEPT ID=varno-1 SILENT=false");
}

TEST(SamClient, RefusalsAndMisbehavingBridges) {
  struct Case {
    const char* name;
    std::vector<PeerStep> script;
    std::string failure;
    // Stays empty when the bridge failed without a RESULT value.
    std::string result = {};  // the SamError result, when the bridge refused
  };
  PeerStep frozen;
  // A step that never replies, so only the clock can end the wait.
  frozen.freeze = true;
  std::string key = fake_private_key('a');
  const std::vector<Case> cases = {
      {"no version", {{"HELLO REPLY RESULT=NOVERSION\n"}}, "refused", "NOVERSION"},
      {"version 2", {{"HELLO REPLY RESULT=OK VERSION=2.0\n"}}, "no version 3"},
      {"duplicated id", {{hello_ok}, {"SESSION STATUS RESULT=DUPLICATED_ID\n"}}, "DUPLICATED_ID", "DUPLICATED_ID"},
      {"other destination", {{hello_ok}, {"SESSION STATUS RESULT=OK DESTINATION=" + fake_private_key('z') + "\n"}},
       "another destination"},
      {"wrong topic", {{"SESSION STATUS RESULT=OK\n"}}, "unexpected SAM reply"},
      {"garbage", {{"\x01\x02\n"}}, "malformed SAM reply"},
      {"overlong", {{std::string(20000, 'A') + "\n"}}, "line longer than"},
      {"silent", {frozen}, "in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // ManualClock with run_task_advancing moves time forward, so the silent case reaches its
    // timeout without real waiting.
    runtime::ManualClock clock;
    auto rec = records(1);
    auto port = test_support::serve_tcp_scripts(io, {c.script}, rec);
    std::string result;
    auto task = [&]() -> asio::awaitable<void> {
      try {
        co_await i2p::SamSession::create(io.get_executor(), clock, "tcp:127.0.0.1:" + std::to_string(port),
                                         "s", key);
      } catch (const i2p::SamError& e) {
        result = e.result();
        // Rethrown so failure_text still sees the error and its message.
        throw;
      }
    };
    std::string failure = failure_text(test_support::run_task_advancing(io, clock, task(), 10.0));
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    EXPECT_EQ(result, c.result);
    // The private key never appears in a failure.
    EXPECT_EQ(failure.find(key.substr(0, 40)), std::string::npos);
  }
}

TEST(SamClient, StreamRefusalCarriesItsResult) {
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  auto rec = records(2);
  std::string key = fake_private_key('a');
  auto port = test_support::serve_tcp_scripts(
      io,
      {{{hello_ok}, {"SESSION STATUS RESULT=OK DESTINATION=" + key + "\n"}},
       {{hello_ok}, {"STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"no lease set\"\n"}}},
      rec);
  std::string result;
  auto task = [&]() -> asio::awaitable<void> {
    auto session = co_await i2p::SamSession::create(io.get_executor(), clock,
                                                    "tcp:127.0.0.1:" + std::to_string(port), "s", key);
    try {
      // A full destination needs no NAMING LOOKUP, so the second script answers the connect
      // directly with the refusal.
      co_await session->connect(fake_destination('p'));
    } catch (const i2p::SamError& e) {
      result = e.result();
    }
    // Names and destinations that would split the command never reach the bridge.
    EXPECT_THROW(co_await session->connect("abc DESTINATION=x"), std::invalid_argument);
  };
  EXPECT_EQ(failure_text(test_support::run_task(io, task())), "");
  EXPECT_EQ(result, "CANT_REACH_PEER");
}

}  // namespace

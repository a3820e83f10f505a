/*
 * Client for a Tor control port over a netio::Stream, plus helpers that read the cookie file and
 * read or write onion key files. Every higher-level method goes through command(), which writes
 * one line and then reads lines into a fresh ReplyParser until a reply other than a 650 event
 * completes, all under a single deadline. A client therefore carries one command at a time.
 * authenticate() first asks PROTOCOLINFO and then picks NULL, SAFECOOKIE or COOKIE; on the other
 * commands, the client checks each outgoing value with is_token and checks what comes back before
 * returning it.
 */
#include "tor/control_client.hpp"

#include "netio/hex.hpp"

#include "netio/secret_file.hpp"
#include "netio/stream.hpp"
#include "runtime/clock.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace tor {

namespace asio = boost::asio;
using netio::ProtocolError;

namespace {

// The cookie must hold exactly this many bytes, whatever max_size allows; the nonces on both sides
// have the same length.
constexpr std::size_t cookie_size = 32;
constexpr std::size_t nonce_size = 32;
constexpr std::string_view server_hash_key =
    "Tor safe cookie authentication server-to-controller hash";
// The server key checks Tor's SERVERHASH and the client key forms our proof; using either key in
// the other's place makes the exchange fail.
constexpr std::string_view client_hash_key =
    "Tor safe cookie authentication controller-to-server hash";

// Hex in upper case, as the control port writes it.
std::string to_hex(std::string_view bytes) { return netio::to_hex(bytes, netio::HexCase::upper); }

// Throws ProtocolError rather than returning nothing, so a reply with bad hex ends authentication.
std::string from_hex(std::string_view hex) {
  std::optional<std::string> bytes = netio::from_hex(hex);
  if (!bytes) throw ProtocolError("bad hex value");
  return *bytes;
}

// The output length comes from HMAC itself; for SHA-256 it is 32 bytes, well inside the
// EVP_MAX_MD_SIZE buffer.
std::string hmac_sha256(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &length);
  return std::string(reinterpret_cast<char*>(out.data()), length);
}

// A value that goes into a command line: no space, CR, LF or NUL may split the command.
bool is_token(std::string_view value) {
  // Only bytes 0x21 to 0x7E pass: "a b" fails at the space, and any byte of 0x80 or above fails as
  // well.
  if (value.empty()) return false;
  for (unsigned char c : value) {
    if (c <= ' ' || c >= 127) return false;
  }
  return true;
}

}  // namespace

// read_small_file is bounded by max_size; the exact-size check after it still refuses a shorter
// file, such as 31 bytes.
std::string read_cookie_file(const std::filesystem::path& path, std::size_t max_size) {
  std::string cookie = netio::read_small_file(path, max_size);
  if (cookie.size() != cookie_size) {
    throw ControlError("the Tor cookie file " + path.string() + " does not hold 32 bytes");
  }
  return cookie;
}

void write_onion_key(const std::filesystem::path& path, const OnionKey& key) {
  netio::write_secret_file(path, key.value);
}

// Trailing CR and LF are stripped so that a file ending in a newline still reads back. What is
// left must be one token with a ':' in it, such as "ED25519-V3:<blob>".
OnionKey read_onion_key(const std::filesystem::path& path) {
  std::string text = netio::read_small_file(path, 4096);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!is_token(text) || text.find(':') == std::string::npos) {
    throw std::runtime_error("the onion key file " + path.string() + " does not hold a key");
  }
  return OnionKey{text};
}

// parse_client_endpoint throws for a malformed description before any connection is tried.
asio::awaitable<std::unique_ptr<ControlClient>> ControlClient::connect(
    asio::any_io_executor executor, runtime::Clock& clock, std::string endpoint,
    ControlOptions options) {
  auto parsed = netio::parse_client_endpoint(endpoint);
  auto stream = co_await netio::Stream::connect(executor, clock, parsed, options.connect_timeout);
  co_return std::make_unique<ControlClient>(std::move(stream), options);
}

ControlClient::ControlClient(std::unique_ptr<netio::Stream> stream, ControlOptions options)
    : stream_(std::move(stream)), options_(options) {}

ControlClient::~ControlClient() = default;

void ControlClient::close() { stream_->close(); }

asio::awaitable<ControlReply> ControlClient::command(std::string line, double timeout) {
  // A CR, LF or NUL inside the line could end it early and start a second command, so the whole
  // line is refused.
  if (line.find_first_of("\r\n") != std::string::npos || line.find('\0') != std::string::npos) {
    throw std::invalid_argument("a control command is one line");
  }
  // The write is always bounded by reply_timeout; the `timeout` argument bounds only the reading
  // of the reply.
  co_await stream_->write(line + "\r\n", options_.reply_timeout);
  ReplyParser parser(options_.limits);
  // One bound for the whole reply (event lines included), not one per line.
  const double deadline = stream_->clock().monotonic() + timeout;
  for (;;) {
    // Each read gets only the time that is left. With a timeout of 30 and event lines that took 12
    // seconds, the next read_line gets 18.
    double left = deadline - stream_->clock().monotonic();
    if (left <= 0) throw netio::TimeoutError("no complete control reply in time");
    std::string reply_line = co_await stream_->read_line(options_.limits.max_line, left);
    // take() resets the parser, so after a 650 event the lines that follow are parsed as a new
    // reply.
    if (parser.feed(reply_line)) {
      ControlReply reply = parser.take();
      // The event is dropped here and is not handed on to anything.
      if (reply.status == 650) continue;  // an asynchronous event, not our reply
      co_return reply;
    }
  }
}

asio::awaitable<ProtocolInfo> ControlClient::protocol_info() {
  auto reply = co_await command("PROTOCOLINFO 1", options_.reply_timeout);
  co_return parse_protocol_info(reply);
}

asio::awaitable<void> ControlClient::authenticate() {
  ProtocolInfo info = co_await protocol_info();
  // NULL wins over every other method; AUTHENTICATE then goes with no argument at all.
  if (info.auth_methods.contains("NULL")) {
    auto reply = co_await command("AUTHENTICATE", options_.reply_timeout);
    if (!reply.ok()) throw ControlError("Tor refused authentication: " + reply.summary());
    co_return;
  }
  // When both cookie methods are offered, SAFECOOKIE is chosen.
  bool safe = info.auth_methods.contains("SAFECOOKIE");
  if (!safe && !info.auth_methods.contains("COOKIE")) {
    throw ControlError("the Tor control port offers no authentication method we support");
  }
  if (!info.cookie_file || info.cookie_file->empty()) {
    throw ControlError("the Tor control port names no cookie file");
  }
  std::string cookie = read_cookie_file(*info.cookie_file, options_.max_cookie_file_size);
  // For plain COOKIE the proof is the raw cookie, sent as upper-case hex.
  std::string proof = cookie;
  if (safe) {
    std::string client_nonce(nonce_size, '\0');
    // 32 random bytes become 64 hex characters on the AUTHCHALLENGE line.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(client_nonce.data()), nonce_size) != 1) {
      throw std::runtime_error("no random bytes for the client nonce");
    }
    auto reply = co_await command("AUTHCHALLENGE SAFECOOKIE " + to_hex(client_nonce),
                                  options_.reply_timeout);
    // The challenge is read from the last reply line, which must start with "AUTHCHALLENGE ".
    if (!reply.ok() || reply.lines.empty() || !reply.lines.back().starts_with("AUTHCHALLENGE ")) {
      throw ControlError("Tor refused the cookie challenge: " + std::to_string(reply.status));
    }
    // 14 is the length of "AUTHCHALLENGE ". A missing keyword reads as an empty value through
    // operator[], and its decoded length then has to pass the size check below.
    auto words = parse_keywords(std::string_view(reply.lines.back()).substr(14));
    auto server_hash = from_hex(words["SERVERHASH"]);
    auto server_nonce = from_hex(words["SERVERNONCE"]);
    // 32 is the length of an HMAC-SHA256 result.
    if (server_hash.size() != 32 || server_nonce.size() != nonce_size) {
      throw ProtocolError("malformed cookie challenge reply");
    }
    // cookie, client nonce, then server nonce: 32 + 32 + 32 = 96 bytes, in this order on both
    // sides.
    std::string message = cookie + client_nonce + server_nonce;
    std::string expected = hmac_sha256(server_hash_key, message);
    // CRYPTO_memcmp takes the same time wherever the bytes differ; both sides are 32 bytes by the
    // check above.
    if (CRYPTO_memcmp(expected.data(), server_hash.data(), expected.size()) != 0) {
      throw ControlError("the Tor control port does not know our cookie");
    }
    // The proof is sent only after Tor has shown that it knows the cookie.
    proof = hmac_sha256(client_hash_key, message);
  }
  auto reply = co_await command("AUTHENTICATE " + to_hex(proof), options_.reply_timeout);
  // Only the status number goes into the message, not the reply text.
  if (!reply.ok()) throw ControlError("Tor refused authentication: " + std::to_string(reply.status));
}

asio::awaitable<std::string> ControlClient::get_info(std::string key) {
  // The key must be a single token, so it cannot add words or a second line to the command.
  if (!is_token(key)) throw std::invalid_argument("bad GETINFO key");
  auto reply = co_await command("GETINFO " + key, options_.reply_timeout);
  if (!reply.ok()) throw ControlError("GETINFO " + key + " refused: " + reply.summary());
  std::string prefix = key + "=";
  // The value follows "key=". For a "250+key=" data block the parser has appended the data lines
  // joined by "\n", so the whole block comes back.
  for (const std::string& line : reply.lines) {
    if (line.starts_with(prefix)) co_return line.substr(prefix.size());
  }
  throw ProtocolError("GETINFO reply without " + key);
}

asio::awaitable<std::string> ControlClient::socks_endpoint() {
  std::string value = co_await get_info("net/listeners/socks");
  for (const std::string& listener : parse_listener_list(value)) {
    // Unix socket listeners are skipped; the first TCP one wins.
    if (listener.starts_with("unix:")) continue;
    try {
      auto endpoint = netio::parse_client_endpoint("tcp:" + listener);
      co_return netio::describe(endpoint);
    } catch (const std::invalid_argument&) {
      // A listener that does not parse is reported as a protocol error; no later listener is
      // tried.
      throw ProtocolError("Tor reported a malformed SOCKS listener");
    }
  }
  throw ControlError("Tor has no TCP SOCKS listener");
}

asio::awaitable<OnionService> ControlClient::add_onion(std::optional<OnionKey> key,
                                                       std::uint16_t virtual_port,
                                                       std::uint16_t local_port) {
  // Without a key Tor makes a new v3 key. With one, DiscardPK stops Tor from sending the key back.
  std::string key_spec = "NEW:ED25519-V3";
  std::string flags = " Flags=Detach";
  if (key) {
    if (!is_token(key->value) || key->value.find(':') == std::string::npos) {
      throw std::invalid_argument("malformed onion key");
    }
    key_spec = key->value;
    flags = " Flags=Detach,DiscardPK";
  }
  std::string line = "ADD_ONION " + key_spec + flags + " Port=" + std::to_string(virtual_port) +
                     ",127.0.0.1:" + std::to_string(local_port);
  auto reply = co_await command(std::move(line), options_.add_onion_timeout);
  // The refusal text may echo the command; it is not copied into the message.
  if (!reply.ok()) throw ControlError("Tor refused the onion service: status " + std::to_string(reply.status));
  OnionService service;
  for (const std::string& entry : reply.lines) {
    if (entry.starts_with("ServiceID=")) {
      // 10 and 11 are the lengths of "ServiceID=" and "PrivateKey=".
      service.service_id = entry.substr(10);
    } else if (entry.starts_with("PrivateKey=")) {
      service.key = OnionKey{entry.substr(11)};
    }
  }
  // The ID must be 1 to 64 characters, each in a-z or 2-7; anything else is refused before a
  // caller uses it as a host name.
  if (service.service_id.empty() || service.service_id.size() > 64) {
    throw ProtocolError("ADD_ONION reply without a service ID");
  }
  for (char c : service.service_id) {
    if (!(c >= 'a' && c <= 'z') && !(c >= '2' && c <= '7')) {
      throw ProtocolError("ADD_ONION reply with a malformed service ID");
    }
  }
  // A service made with a new key is useless unless the reply carries that key.
  if (!key && (!service.key || !is_token(service.key->value))) {
    throw ProtocolError("ADD_ONION reply without the new key");
  }
  // When the caller supplied the key, any key in the reply is dropped, so `key` is set only for a
  // new key.
  if (key) service.key.reset();
  co_return service;
}

asio::awaitable<void> ControlClient::del_onion(std::string service_id) {
  // The same token rule as for GETINFO keeps the ID from splitting the command.
  if (!is_token(service_id)) throw std::invalid_argument("bad onion service ID");
  auto reply = co_await command("DEL_ONION " + service_id, options_.reply_timeout);
  if (!reply.ok()) throw ControlError("DEL_ONION refused: " + reply.summary());
}

}  // namespace tor

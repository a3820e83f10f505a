/*
 * Implements the client side of a wormhole relay session over a WebSocket. Mailbox::connect opens
 * the connection, waits for the welcome and binds. allocate_code or set_code then claims a
 * nameplate, opens its mailbox and posts this side's SPAKE2 message as phase 'pake'. Every relay
 * message passes parse_server_message in read_one, which files the peer's messages into pending by
 * phase, so waits for a relay reply never lose peer data. The first send or receive finishes the
 * key exchange and checks it with sealed 'version' messages. Later messages use numbered phases,
 * each sealed under a key derived from the sender's side and the phase.
 */
#include "wormhole/mailbox.hpp"

#include "netio/hex.hpp"

#include "netio/stream.hpp"
#include "runtime/clock.hpp"
#include "wormhole/spake2.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <charconv>
#include <cstring>
#include <set>

namespace wormhole {

namespace asio = boost::asio;
namespace beast = boost::beast;
using json = nlohmann::json;

namespace {

// Bound on each text field the relay sends, checked by is_text_field; message bodies are bounded
// separately through max_message.
constexpr std::size_t max_field = 4096;  // nameplates, mailbox IDs, sides, error texts

using netio::to_hex;

// Turns bad hex from the relay into MailboxError, so malformed peer input surfaces as a protocol
// failure rather than an empty optional.
std::string from_hex(std::string_view hex) {
  std::optional<std::string> bytes = netio::from_hex(hex);
  if (!bytes) throw MailboxError("bad hex in a relay message");
  return *bytes;
}

// Fills n bytes from libsodium's generator; used for sides, message ids and nonces, all after
// connect has called sodium_init.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length);
  return std::string(reinterpret_cast<char*>(out), length);
}

// HKDF with SHA-256, no salt, 32 bytes of output (one block).
std::string hkdf32(std::string_view ikm, std::string_view info) {
  // Extract step: with no salt, the key is 32 zero bytes, the length of a SHA-256 output.
  std::string prk = hmac_sha256(std::string(32, '\0'), ikm);
  // Expand step with a single block, HMAC(prk, info followed by 0x01), which is exactly the 32
  // bytes wanted; the pseudorandom key is wiped afterwards.
  std::string block(info);
  block += '\x01';
  std::string okm = hmac_sha256(prk, block);
  sodium_memzero(prk.data(), prk.size());
  return okm;
}

// Words for the code's secret part: two of them give 12 bits beyond the nameplate, and the
// key exchange allows an attacker one guess per run.
constexpr std::array<std::string_view, 64> words = {
    "acorn",  "amber",  "anchor", "apple",  "arrow",  "aspen",  "badger", "basil",
    "beacon", "birch",  "bison",  "breeze", "brook",  "cactus", "candle", "canyon",
    "cedar",  "cherry", "cinder", "clover", "comet",  "copper", "coral",  "cotton",
    "crane",  "daisy",  "delta",  "ember",  "falcon", "fern",   "forest", "galaxy",
    "garnet", "ginger", "glacier", "granite", "harbor", "hazel", "heron",  "indigo",
    "island", "jasper", "juniper", "lagoon", "lantern", "lemon", "lilac",  "maple",
    "marble", "meadow", "nectar", "oasis",  "orchid", "otter",  "pebble", "pepper",
    "quartz", "raven",  "saffron", "summit", "thistle", "tulip", "velvet", "willow"};

// True only when the key is present, holds a JSON string, and that string is at most max_field
// bytes; a number or null in its place fails.
bool is_text_field(const json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>().size() <= max_field;
}

}  // namespace

// Parses with exceptions off, so bad JSON becomes a discarded value and then MailboxError. Only
// the fields later read for each known type are checked: welcome needs an object, allocated a
// nameplate, claimed a mailbox, message a side, a phase and a string body, and error its text.
// Other types, such as released or closed, pass with only their type checked.
json parse_server_message(std::string_view text, std::size_t max_size) {
  if (text.size() > max_size) throw MailboxError("relay message too large");
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) throw MailboxError("relay message is not a JSON object");
  if (!is_text_field(message, "type")) throw MailboxError("relay message without a type");
  const std::string& type = message["type"].get_ref<const std::string&>();
  auto require = [&](const char* key) {
    if (!is_text_field(message, key)) throw MailboxError("relay '" + type + "' message without " + key);
  };
  if (type == "welcome") {
    auto it = message.find("welcome");
    if (it == message.end() || !it->is_object()) throw MailboxError("relay welcome without its object");
  } else if (type == "allocated") {
    require("nameplate");
  } else if (type == "claimed") {
    require("mailbox");
  } else if (type == "message") {
    require("side");
    require("phase");
    auto body = message.find("body");
    if (body == message.end() || !body->is_string()) throw MailboxError("relay message without a body");
  } else if (type == "error") {
    require("error");
  }
  return message;
}

RelayUrl parse_relay_url(std::string_view url) {
  if (!url.starts_with("ws://")) throw std::invalid_argument("relay URL must start with ws://");
  std::string_view rest = url.substr(5);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  RelayUrl out;
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
    out.port = "80";
  } else {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
    unsigned port = 0;
    // The whole port text must be digits with a value in 1..65535, so '80x', '0' and '70000' are
    // all rejected.
    auto [end, ec] = std::from_chars(out.port.data(), out.port.data() + out.port.size(), port);
    if (out.port.empty() || ec != std::errc() || end != out.port.data() + out.port.size() || port == 0 ||
        port > 65535) {
      throw std::invalid_argument("bad port in relay URL");
    }
  }
  if (out.host.empty()) throw std::invalid_argument("relay URL without a host");
  // Spaces and control characters would break the request line of the WebSocket handshake.
  for (char c : out.path) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 127) throw std::invalid_argument("bad relay URL path");
  }
  return out;
}

// '4-acorn-amber' gives '4'. A code is rejected when it has no '-', nothing after the first '-'
// ('4-'), an empty nameplate ('-x'), more than 16 characters before the dash, or any character
// other than letters, digits and '-' anywhere.
std::string code_nameplate(std::string_view code) {
  auto dash = code.find('-');
  std::string_view nameplate = code.substr(0, dash);
  if (nameplate.empty() || nameplate.size() > 16 || dash == std::string_view::npos ||
      dash + 1 >= code.size()) {
    throw std::invalid_argument("a wormhole code is <number>-<words>");
  }
  for (char c : nameplate) {
    if (c < '0' || c > '9') throw std::invalid_argument("a wormhole code starts with a number");
  }
  for (char c : code) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
      throw std::invalid_argument("a wormhole code holds letters, digits and '-' only");
    }
  }
  return std::string(nameplate);
}

// The info string is the label followed by SHA-256 of the side and of the phase, 15 + 32 + 32 = 79
// bytes, so each sender and phase gets its own 32-byte key. A side seals under its own side and
// opens the peer's messages under peer_side.
std::string derive_phase_key(std::string_view key, std::string_view side, std::string_view phase) {
  std::string info = "wormhole:phase:";
  info += sha256(side);
  info += sha256(phase);
  return hkdf32(key, info);
}

// The box is a fresh random nonce followed by the secretbox output, MAC and ciphertext. With
// libsodium's 24-byte nonce and 16-byte MAC, a 10-byte plaintext gives a 50-byte box.
std::string seal(std::string_view key, std::string_view plaintext) {
  if (key.size() != crypto_secretbox_KEYBYTES) throw std::invalid_argument("secretbox key size");
  std::string nonce = random_bytes(crypto_secretbox_NONCEBYTES);
  std::string box(nonce.size() + crypto_secretbox_MACBYTES + plaintext.size(), '\0');
  std::memcpy(box.data(), nonce.data(), nonce.size());
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data() + nonce.size()),
                        reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                        reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(key.data()));
  return box;
}

// Takes the nonce from the front and opens the rest. A box shorter than nonce plus MAC, or one
// that fails authentication, counts as the other side's fault and raises WrongCodeError.
std::string open_box(std::string_view key, std::string_view box) {
  if (key.size() != crypto_secretbox_KEYBYTES) throw std::invalid_argument("secretbox key size");
  if (box.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    throw WrongCodeError("a message from the other side is too short to open");
  }
  std::string plaintext(box.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plaintext.data()),
                                 reinterpret_cast<const unsigned char*>(box.data() + crypto_secretbox_NONCEBYTES),
                                 box.size() - crypto_secretbox_NONCEBYTES,
                                 reinterpret_cast<const unsigned char*>(box.data()),
                                 reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    throw WrongCodeError("a message from the other side did not verify: wrong code, or altered on the way");
  }
  return plaintext;
}

// State of one relay session: the WebSocket, this side's random identity, the peer's side once
// seen, the claimed nameplate and mailbox, the SPAKE2 state, the derived key, and the peer
// messages held by phase until they are asked for.
class Mailbox::Impl {
 public:
  using Socket = asio::ip::tcp::socket;

  // The side is 5 random bytes in hex, 10 characters, and identifies this end within the mailbox.
  Impl(asio::any_io_executor executor, runtime::Clock& clock, std::string appid, MailboxOptions options)
      : ws(executor), clock(clock), appid(std::move(appid)), options(options),
        side(to_hex(random_bytes(5))) {}

  // Wipes the shared key when the session ends.
  ~Impl() {
    if (!key.empty()) sodium_memzero(key.data(), key.size());
  }

  // Closes the connection when the deadline passes; built in an ordinary function, so no
  // coroutine owns the lambda.
  class Guard {
   public:
    // Arms a timer that marks expiry and closes the TCP socket under the WebSocket, so a pending
    // read, write or handshake completes with an error. Callers test expired() before the error
    // code, so the outcome is reported as a timeout.
    Guard(Impl& impl, double timeout) {
      auto expired = expired_;
      Socket* socket = &impl.ws.next_layer();
      call_ = impl.clock.call_later(timeout, [expired, socket] {
        *expired = true;
        boost::system::error_code ignored;
        socket->close(ignored);
      });
    }
    bool expired() const { return *expired_; }

   private:
    // Shared with the timer callback, which holds its own reference to the flag.
    std::shared_ptr<bool> expired_ = std::make_shared<bool>(false);
    std::unique_ptr<runtime::DelayedCall> call_;
  };

  asio::awaitable<void> send_json(json message) {
    // Each request carries a fresh id of 4 hex characters made from 2 random bytes.
    message["id"] = to_hex(random_bytes(2));
    std::string text = message.dump();
    Guard guard(*this, options.relay_timeout);
    boost::system::error_code ec;
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (guard.expired()) throw netio::TimeoutError("the relay did not take our message in time");
    if (ec) throw MailboxError("sending to the relay: " + ec.message());
  }

  // Reads one relay message and files it; returns it for the caller to look at.
  asio::awaitable<json> read_one(double timeout) {
    Guard guard(*this, timeout);
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    // The limit set by read_message_max in connect applies here, so an oversized frame ends in an
    // error instead of a large buffer.
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (guard.expired()) throw netio::TimeoutError("no message from the relay in time");
    if (ec) throw MailboxError("reading from the relay: " + ec.message());
    std::string text = beast::buffers_to_string(buffer.data());
    json message = parse_server_message(text, options.max_message);
    const std::string& type = message["type"].get_ref<const std::string&>();
    // An error from the relay ends the session at once, whatever the caller was waiting for.
    if (type == "error") throw MailboxError("the relay reported an error: " + message["error"].get<std::string>());
    // Peer messages are filed whatever the caller waits for, so a peer entry that arrives before
    // 'claimed' or 'released' is kept.
    if (type == "message") file_message(message);
    co_return message;
  }

  void file_message(const json& message) {
    const std::string& from = message["side"].get_ref<const std::string&>();
    if (from == side) return;  // our own, echoed back to every reader of the mailbox
    // The first foreign side seen becomes the peer for the rest of the session; any other side
    // after that is rejected.
    if (peer_side.empty()) peer_side = from;
    if (from != peer_side) throw MailboxError("a third party wrote into our mailbox");
    const std::string& phase = message["phase"].get_ref<const std::string&>();
    // Held messages are capped at max_pending. Each phase may appear once over the whole session,
    // whether it is still pending or already consumed.
    if (pending.size() >= options.max_pending) throw MailboxError("the other side sent too many messages");
    if (consumed.contains(phase) || pending.contains(phase)) {
      throw MailboxError("the other side sent one phase twice");
    }
    const std::string& body = message["body"].get_ref<const std::string&>();
    // The body is hex, two characters per byte, hence the limit of twice max_message.
    if (body.size() > 2 * options.max_message) throw MailboxError("relay message too large");
    pending[phase] = from_hex(body);
  }

  // One deadline of relay_timeout covers the whole wait, however many unrelated messages arrive.
  // Those are dropped after read_one has filed any peer message among them.
  asio::awaitable<json> wait_for_type(std::string type) {
    const double deadline = clock.monotonic() + options.relay_timeout;
    for (;;) {
      double left = deadline - clock.monotonic();
      if (left <= 0) throw netio::TimeoutError("the relay did not answer '" + type + "' in time");
      json message = co_await read_one(left);
      if (message["type"] == type) co_return message;
    }
  }

  // A single peer_timeout deadline covers the whole wait. Once the phase is present, its body
  // moves out of pending and the phase into consumed, so a later copy is refused by file_message.
  asio::awaitable<std::string> wait_for_phase(std::string phase) {
    const double deadline = clock.monotonic() + options.peer_timeout;
    while (!pending.contains(phase)) {
      double left = deadline - clock.monotonic();
      if (left <= 0) throw netio::TimeoutError("the other side sent nothing in time");
      co_await read_one(left);
    }
    std::string body = std::move(pending[phase]);
    pending.erase(phase);
    consumed.insert(phase);
    co_return body;
  }

  asio::awaitable<void> add(std::string phase, std::string body) {
    // Bodies travel as hex text inside the JSON. For 'pake' the body is itself JSON text, then
    // hex-encoded.
    json message = {{"type", "add"}, {"phase", phase}, {"body", to_hex(body)}};
    co_await send_json(std::move(message));
  }

  // The order matters: claim the nameplate, learn the mailbox from 'claimed', open it, then post
  // this side's SPAKE2 message. This copy of the code is wiped once Spake2 holds it. The nameplate
  // is kept so close can release it.
  asio::awaitable<void> start(std::string code) {
    nameplate = code_nameplate(code);
    json claim = {{"type", "claim"}, {"nameplate", nameplate}};
    co_await send_json(std::move(claim));
    json claimed = co_await wait_for_type("claimed");
    mailbox = claimed["mailbox"].get<std::string>();
    json open = {{"type", "open"}, {"mailbox", mailbox}};
    co_await send_json(std::move(open));
    spake = std::make_unique<Spake2>(code, appid);
    sodium_memzero(code.data(), code.size());
    // The SPAKE2 message is 32 bytes, sent as 64 hex characters under 'pake_v1'.
    json pake = {{"pake_v1", to_hex(std::string_view(reinterpret_cast<const char*>(spake->message().data()), 32))}};
    co_await add("pake", pake.dump());
  }

  // Finishes the key exchange, then proves the key both ways with the version messages.
  asio::awaitable<void> ensure_key() {
    // The exchange runs only once: with a key already present, send and receive go straight to
    // their phases.
    if (!key.empty()) co_return;
    // Sending or receiving before allocate_code or set_code is a usage error.
    if (!spake) throw std::logic_error("no code set on the wormhole");
    std::string body = co_await wait_for_phase("pake");
    json pake = json::parse(body, nullptr, false);
    if (pake.is_discarded() || !pake.is_object() || !pake.contains("pake_v1") || !pake["pake_v1"].is_string()) {
      throw WrongCodeError("the other side's key-exchange message is malformed");
    }
    std::string peer = from_hex(pake["pake_v1"].get<std::string>());
    Bytes32 shared{};
    // A SPAKE2 failure is reported as a wrong code, the same as a box that does not open.
    try {
      shared = spake->finish(peer);
    } catch (const Spake2Error& e) {
      throw WrongCodeError(e.what());
    }
    // The key is copied into a string for derive_phase_key and the local array is wiped; the
    // string itself is wiped in ~Impl.
    key.assign(reinterpret_cast<const char*>(shared.data()), shared.size());
    sodium_memzero(shared.data(), shared.size());
    json versions = {{"app_versions", json::object()}};
    // Both sides send first and then wait, so neither blocks the other. The content, an empty
    // app_versions object, matters less than the fact that it opens.
    co_await add("version", seal(derive_phase_key(key, side, "version"), versions.dump()));
    std::string box = co_await wait_for_phase("version");
    // The first message under the key: it opens only when both sides used the same code.
    json peer_versions = json::parse(open_box(derive_phase_key(key, peer_side, "version"), box), nullptr, false);
    // A box that opened but does not hold a JSON object is a protocol fault, not a wrong code.
    if (peer_versions.is_discarded() || !peer_versions.is_object()) {
      throw MailboxError("the other side's version message is malformed");
    }
  }

  asio::awaitable<void> send(std::string plaintext) {
    co_await ensure_key();
    // Application phases are decimal counters from 0, one counter per direction, so they never
    // clash with 'pake' or 'version'. receive expects the peer's phases in the same order.
    std::string phase = std::to_string(next_send++);
    co_await add(phase, seal(derive_phase_key(key, side, phase), plaintext));
  }

  asio::awaitable<std::string> receive() {
    co_await ensure_key();
    std::string phase = std::to_string(next_receive++);
    std::string box = co_await wait_for_phase(phase);
    co_return open_box(derive_phase_key(key, peer_side, phase), box);
  }

  beast::websocket::stream<Socket> ws;
  runtime::Clock& clock;
  std::string appid;
  MailboxOptions options;
  std::string side;
  std::string peer_side;
  json welcome;
  std::string nameplate;
  std::string mailbox;
  std::unique_ptr<Spake2> spake;
  std::string key;
  // Peer message bodies, decoded from hex and keyed by phase, held until wait_for_phase takes
  // them.
  std::map<std::string, std::string> pending;
  // Phases already handed out, kept so that a repeat of any of them is refused.
  std::set<std::string> consumed;
  unsigned next_send = 0;
  unsigned next_receive = 0;
};

Mailbox::Mailbox(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Mailbox::~Mailbox() = default;

const json& Mailbox::welcome() const { return impl_->welcome; }

// One Guard of connect_timeout spans the resolve, the TCP connect and the WebSocket handshake.
// Each step runs only if the one before succeeded, and a timeout is reported ahead of the error it
// caused.
asio::awaitable<std::unique_ptr<Mailbox>> Mailbox::connect(asio::any_io_executor executor,
                                                           runtime::Clock& clock, std::string url,
                                                           std::string appid, MailboxOptions options) {
  RelayUrl relay = parse_relay_url(url);
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  auto impl = std::make_unique<Impl>(executor, clock, std::move(appid), options);
  {
    Impl::Guard guard(*impl, options.connect_timeout);
    asio::ip::tcp::resolver resolver(executor);
    boost::system::error_code ec;
    auto endpoints = co_await resolver.async_resolve(relay.host, relay.port,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      co_await asio::async_connect(impl->ws.next_layer(), endpoints,
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec) {
      // Set before the handshake so that every later read is capped at max_message.
      impl->ws.read_message_max(options.max_message);
      co_await impl->ws.async_handshake(relay.host + ":" + relay.port, relay.path,
                                        asio::redirect_error(asio::use_awaitable, ec));
    }
    if (guard.expired()) throw netio::TimeoutError("connecting to the relay timed out");
    if (ec) throw MailboxError("cannot reach the relay at " + url + ": " + ec.message());
  }
  json welcome = co_await impl->wait_for_type("welcome");
  impl->welcome = welcome["welcome"];
  // A welcome object with an 'error' key means refusal; its value is quoted as JSON and cut to 200
  // characters.
  if (impl->welcome.contains("error")) {
    throw MailboxError("the relay refused us: " + impl->welcome["error"].dump().substr(0, 200));
  }
  // Sends the appid and this side; no reply is awaited here.
  json bind = {{"type", "bind"}, {"appid", impl->appid}, {"side", impl->side}};
  co_await impl->send_json(std::move(bind));
  // Uses plain new because the constructor is private to Mailbox.
  co_return std::unique_ptr<Mailbox>(new Mailbox(std::move(impl)));
}

// Appends two words picked with randombytes_uniform, each index uniform over the 64 words. For
// example, nameplate '7' gives a code such as '7-cedar-otter'. The code then goes through
// code_nameplate, so a relay nameplate that is not 1 to 16 digits fails here as MailboxError.
asio::awaitable<std::string> Mailbox::allocate_code() {
  json allocate = {{"type", "allocate"}};
  co_await impl_->send_json(std::move(allocate));
  json allocated = co_await impl_->wait_for_type("allocated");
  std::string nameplate = allocated["nameplate"].get<std::string>();
  std::string code = nameplate;
  for (int i = 0; i < 2; ++i) {
    code += '-';
    code += words[randombytes_uniform(words.size())];
  }
  try {
    code_nameplate(code);
  } catch (const std::invalid_argument&) {
    throw MailboxError("the relay allocated a malformed nameplate");
  }
  co_await impl_->start(code);
  co_return code;
}

asio::awaitable<void> Mailbox::set_code(std::string code) {
  // Validates the code before anything goes to the relay.
  code_nameplate(code);
  co_await impl_->start(std::move(code));
}

asio::awaitable<void> Mailbox::send(std::string plaintext) { co_await impl_->send(std::move(plaintext)); }

asio::awaitable<std::string> Mailbox::receive() { co_return co_await impl_->receive(); }

// Releases the nameplate and closes the mailbox only when each was set, waiting for each
// acknowledgement. It then closes the WebSocket under a relay_timeout Guard and ignores any error
// from that last close.
asio::awaitable<void> Mailbox::close(std::string mood) {
  if (!impl_->nameplate.empty()) {
    json release = {{"type", "release"}, {"nameplate", impl_->nameplate}};
    co_await impl_->send_json(std::move(release));
    co_await impl_->wait_for_type("released");
  }
  if (!impl_->mailbox.empty()) {
    json close = {{"type", "close"}, {"mailbox", impl_->mailbox}, {"mood", mood}};
    co_await impl_->send_json(std::move(close));
    co_await impl_->wait_for_type("closed");
  }
  Impl::Guard guard(*impl_, impl_->options.relay_timeout);
  boost::system::error_code ec;
  co_await impl_->ws.async_close(beast::websocket::close_code::normal,
                                 asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace wormhole

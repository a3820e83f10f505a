/*
 * Implements the SAM client declared in sam.hpp: a reply-line parser, I2P base64 and base32
 * helpers, key-file checks, and the connection and session coroutines. SamConnection::open
 * connects, sends HELLO and records the version. request then writes one command line and reads
 * exactly one reply line, checking its topic, kind and RESULT. SamSession::create keeps a control
 * connection in control_, while connect and accept each open a new connection, send one STREAM
 * command on it and release its stream to the caller. Keys are passed through public_destination
 * before they are stored, returned or compared.
 */
#include "i2p/sam.hpp"

#include "netio/secret_file.hpp"
#include "runtime/clock.hpp"

#include <openssl/sha.h>

#include <array>

namespace i2p {

namespace asio = boost::asio;
using netio::ProtocolError;

namespace {

// Index i of this 64-character table is the character for the 6-bit value i; decoding maps
// characters back with explicit ranges instead.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~";
// A destination is 384 bytes of keys and a certificate of at least 3 bytes; its
// certificate payload is at most 65535 bytes by its length field, but keys in use stay
// far below the size bound we accept.
constexpr std::size_t destination_keys = 384;
// Bounds a key's base64 text before it is decoded; read_private_key allows two more bytes for a
// trailing line ending.
constexpr std::size_t max_key_text = 8192;

// A value that goes into a command: no blank, quote or control character may split it.
bool is_token(std::string_view value) {
  if (value.empty()) return false;
  for (unsigned char c : value) {
    // Bytes up to and including the blank, DEL and above, and the double quote are refused, since
    // any of them could end the value or the line inside a SAM command.
    if (c <= ' ' || c >= 127 || c == '"') return false;
  }
  return true;
}

bool is_nickname(std::string_view value) {
  // Session IDs are at most 64 characters; std::isalnum gets an unsigned char so bytes above 127
  // are never passed as negative values.
  if (value.empty() || value.size() > 64) return false;
  for (char c : value) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

std::string result_message(const SamReply& reply) {
  std::string text = reply.topic + " " + reply.kind;
  auto result = reply.values.find("RESULT");
  if (result != reply.values.end()) text += " RESULT=" + result->second;
  auto message = reply.values.find("MESSAGE");
  // Only the first 200 characters of MESSAGE go into the error text.
  if (message != reply.values.end()) text += ": " + message->second.substr(0, 200);
  return text;
}

}  // namespace

SamReply parse_sam_reply(std::string_view line) {
  SamReply reply;
  std::size_t pos = 0;
  auto word = [&]() {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    return std::string(line.substr(start, pos - start));
  };
  reply.topic = word();
  reply.kind = word();
  // Both words must be present and neither may hold '=', so a line that starts with KEY=VALUE is
  // refused rather than taken as a topic.
  if (reply.topic.empty() || reply.kind.empty() || reply.topic.find('=') != std::string::npos ||
      reply.kind.find('=') != std::string::npos) {
    throw ProtocolError("malformed SAM reply");
  }
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '=') ++pos;
    std::string key(line.substr(start, pos - start));
    std::string value;
    // A key without '=' is kept with an empty value.
    if (pos < line.size() && line[pos] == '=') {
      ++pos;
      if (pos < line.size() && line[pos] == '"') {
        ++pos;
        bool closed = false;
        while (pos < line.size()) {
          char c = line[pos++];
          if (c == '"') {
            closed = true;
            break;
          }
          // A backslash takes the next byte literally: MESSAGE="say \"hi\"" gives say "hi". A
          // backslash as the last byte is kept, and the line then fails as unterminated.
          if (c == '\\' && pos < line.size()) c = line[pos++];
          value += c;
        }
        if (!closed) throw ProtocolError("unterminated quote in SAM reply");
      } else {
        std::size_t vstart = pos;
        while (pos < line.size() && line[pos] != ' ') ++pos;
        value = std::string(line.substr(vstart, pos - vstart));
      }
    }
    if (key.empty()) throw ProtocolError("SAM reply with an empty key");
    // emplace reports false for a key already present, so a repeated key is refused instead of one
    // value silently winning.
    if (!reply.values.emplace(std::move(key), std::move(value)).second) {
      throw ProtocolError("SAM reply repeats a key");
    }
  }
  return reply;
}

std::string i2p_base64_encode(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  // Each full 3-byte group becomes four 6-bit indices, high bits first: bytes 00 00 01 give v = 1
  // and indices 0, 0, 0, 1.
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // A 1-byte tail gives two characters and "==", a 2-byte tail three characters and "=", so the
  // output length is a multiple of four.
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string i2p_base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '~') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) throw ProtocolError("I2P base64 of a bad length");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // '=' counts as padding only in the last quartet and only in its third or fourth place;
      // elsewhere value() returns -1 and it is refused.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // A data character after padding, as in "AA=A", is refused.
      if (pad > 0) throw ProtocolError("bad I2P base64 padding");
      v[j] = value(c);
      if (v[j] < 0) throw ProtocolError("bad I2P base64 character");
    }
    unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // pad sets how many bytes to drop: "AA==" yields one byte, "AAA=" two, an unpadded quartet
    // three.
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

std::string public_destination(std::string_view private_key) {
  if (private_key.size() > max_key_text) throw ProtocolError("I2P key too long");
  std::string bytes = i2p_base64_decode(private_key);
  if (bytes.size() < destination_keys + 3) throw ProtocolError("I2P key shorter than a destination");
  // Byte 384 is the certificate type; bytes 385 and 386 give its payload length, high byte first.
  std::size_t cert_length = (static_cast<unsigned char>(bytes[destination_keys + 1]) << 8) |
                            static_cast<unsigned char>(bytes[destination_keys + 2]);
  // Example: a length field of 0x0004 makes the public part 384 + 3 + 4 = 391 bytes; the rest of
  // the key is dropped.
  std::size_t size = destination_keys + 3 + cert_length;
  if (bytes.size() < size) throw ProtocolError("I2P key shorter than its certificate says");
  // Re-encoding gives text that can be compared as a string, as generate_destination and
  // SamSession::create do.
  return i2p_base64_encode(std::string_view(bytes).substr(0, size));
}

std::string b32_address(std::string_view destination) {
  // The decoded bytes are hashed, not the text; malformed base64 throws here.
  std::string bytes = i2p_base64_decode(destination);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  static constexpr char b32[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  // Bits go in 8 at a time and out 5 at a time; only low bits of buffer are read, so bits shifted
  // off the top do not matter. 256 bits give 51 characters with 1 bit left.
  for (unsigned char c : digest) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += b32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The leftover bit is padded with four zero bits into a 52nd character; no '=' is added.
  if (bits > 0) out += b32[(buffer << (5 - bits)) & 31];
  return out + ".b32.i2p";
}

void write_private_key(const std::filesystem::path& path, const std::string& private_key) {
  public_destination(private_key);  // refuses what is not a key before it is stored
  netio::write_secret_file(path, private_key);
}

std::string read_private_key(const std::filesystem::path& path) {
  std::string text = netio::read_small_file(path, max_key_text + 2);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  try {
    public_destination(text);
  } catch (const ProtocolError&) {
    throw std::runtime_error("the I2P key file " + path.string() + " does not hold a key");
  }
  return text;
}

// --- connections -----------------------------------------------------------------------

SamConnection::SamConnection(std::unique_ptr<netio::Stream> stream, SamOptions options)
    : stream_(std::move(stream)), options_(options) {}
SamConnection::~SamConnection() = default;

asio::awaitable<std::unique_ptr<SamConnection>> SamConnection::open(asio::any_io_executor executor,
                                                                    runtime::Clock& clock,
                                                                    std::string endpoint,
                                                                    SamOptions options) {
  auto parsed = netio::parse_client_endpoint(endpoint);
  auto stream = co_await netio::Stream::connect(executor, clock, parsed, options.connect_timeout);
  auto connection = std::make_unique<SamConnection>(std::move(stream), options);
  auto reply = co_await connection->request("HELLO VERSION MIN=3.1 MAX=3.3", "HELLO", "REPLY",
                                            options.reply_timeout);
  auto version = reply.values.find("VERSION");
  // HELLO offered 3.1 to 3.3; a reply without a VERSION starting with "3." ends the open with a
  // ProtocolError.
  if (version == reply.values.end() || !version->second.starts_with("3.")) {
    throw ProtocolError("the SAM bridge named no version 3");
  }
  connection->version_ = version->second;
  co_return connection;
}

asio::awaitable<SamReply> SamConnection::request(std::string command, std::string topic,
                                                 std::string kind, double timeout) {
  // A line break inside the command would start a second command, so it is refused before anything
  // is written.
  if (command.find_first_of("\r\n") != std::string::npos) {
    throw std::invalid_argument("a SAM command is one line");
  }
  // The write is bounded by reply_timeout; the timeout argument covers only the wait for the reply
  // line.
  co_await stream_->write(command + "\n", options_.reply_timeout);
  // Byte by byte: after some replies the connection carries a stream, whose first bytes
  // must stay on the socket for whoever takes it over.
  std::string line = co_await stream_->read_line_exact(options_.max_line, timeout);
  SamReply reply = parse_sam_reply(line);
  if (reply.topic != topic || reply.kind != kind) {
    throw ProtocolError("unexpected SAM reply '" + reply.topic + " " + reply.kind + "' to " + topic);
  }
  auto result = reply.values.find("RESULT");
  // A reply without RESULT passes; any RESULT other than OK becomes a SamError carrying that code.
  if (result != reply.values.end() && result->second != "OK") {
    throw SamError(result->second, "the SAM bridge refused: " + result_message(reply));
  }
  co_return reply;
}

asio::awaitable<GeneratedDestination> SamConnection::generate_destination() {
  auto reply = co_await request("DEST GENERATE SIGNATURE_TYPE=7", "DEST", "REPLY",
                                options_.reply_timeout);
  GeneratedDestination out;
  // operator[] yields an empty string for a missing PUB or PRIV, which the check below refuses.
  out.public_destination = reply.values["PUB"];
  out.private_key = reply.values["PRIV"];
  // The private key must decode to a whole destination whose public part equals PUB, so a
  // mismatched pair is never returned.
  if (!is_token(out.private_key) || public_destination(out.private_key) != out.public_destination) {
    throw ProtocolError("DEST REPLY with a key that does not match its destination");
  }
  co_return out;
}

asio::awaitable<std::string> SamConnection::lookup(std::string name) {
  if (!is_token(name)) throw std::invalid_argument("bad I2P name");
  auto reply = co_await request("NAMING LOOKUP NAME=" + name, "NAMING", "REPLY", options_.stream_timeout);
  auto value = reply.values.find("VALUE");
  if (value == reply.values.end() || !is_token(value->second)) {
    throw ProtocolError("NAMING REPLY without a destination");
  }
  // Decoding only validates VALUE as I2P base64; the bytes are discarded.
  i2p_base64_decode(value->second);
  co_return value->second;
}

// --- sessions --------------------------------------------------------------------------

SamSession::SamSession(asio::any_io_executor executor, runtime::Clock& clock, std::string endpoint,
                       SamOptions options)
    : executor_(std::move(executor)), clock_(clock), endpoint_(std::move(endpoint)), options_(options) {}

SamSession::~SamSession() = default;

asio::awaitable<std::unique_ptr<SamSession>> SamSession::create(
    asio::any_io_executor executor, runtime::Clock& clock, std::string endpoint,
    std::string nickname, std::optional<std::string> private_key, SamOptions options) {
  // Both inputs are checked before any connection opens, since they are pasted into the SESSION
  // CREATE line.
  if (!is_nickname(nickname)) throw std::invalid_argument("bad SAM session nickname");
  if (private_key && !is_token(*private_key)) throw std::invalid_argument("malformed I2P key");
  std::unique_ptr<SamSession> session(new SamSession(executor, clock, endpoint, options));
  session->nickname_ = nickname;
  session->control_ = co_await SamConnection::open(executor, clock, endpoint, options);
  std::string command = "SESSION CREATE STYLE=STREAM ID=" + nickname + " DESTINATION=" +
                        (private_key ? *private_key : std::string("TRANSIENT")) +
                        " SIGNATURE_TYPE=7";
  auto reply = co_await session->control_->request(std::move(command), "SESSION", "STATUS",
                                                   options.session_timeout);
  auto confirmed = reply.values.find("DESTINATION");
  if (confirmed == reply.values.end()) throw ProtocolError("SESSION STATUS without a destination");
  // DESTINATION in the status is read as a private key and only its public part is kept; a key too
  // short for its certificate throws.
  session->destination_ = public_destination(confirmed->second);
  // With a supplied key, the bridge must confirm that same destination; with TRANSIENT, whatever
  // it reports is accepted.
  if (private_key && session->destination_ != public_destination(*private_key)) {
    throw ProtocolError("the SAM bridge confirmed another destination than our key's");
  }
  co_return session;
}

asio::awaitable<std::unique_ptr<netio::Stream>> SamSession::connect(std::string destination) {
  if (!is_token(destination)) throw std::invalid_argument("malformed I2P destination");
  auto connection = co_await SamConnection::open(executor_, clock_, endpoint_, options_);
  // Names ending in ".i2p" are resolved on this same connection before STREAM CONNECT; any other
  // text is sent as given.
  if (destination.ends_with(".i2p")) destination = co_await connection->lookup(destination);
  co_await connection->request("STREAM CONNECT ID=" + nickname_ + " DESTINATION=" + destination +
                                   " SILENT=false",
                               "STREAM", "STATUS", options_.stream_timeout);
  // The stream is moved out, so the SamConnection destroyed at return no longer owns it.
  co_return connection->release();
}

void SamSession::cancel_accepts() {
  // Closing makes the pending request or read in accept fail; the entries are removed by accept's
  // guard, not here.
  for (netio::Stream* stream : accepting_) stream->close();
}

asio::awaitable<SamSession::Accepted> SamSession::accept(double timeout) {
  auto connection = co_await SamConnection::open(executor_, clock_, endpoint_, options_);
  // Listed while it waits, so that cancel_accepts can close it.
  struct Listed {
    std::set<netio::Stream*>& set;
    netio::Stream* stream;
    ~Listed() { set.erase(stream); }
  } listed{accepting_, &connection->stream()};
  accepting_.insert(listed.stream);
  co_await connection->request("STREAM ACCEPT ID=" + nickname_ + " SILENT=false", "STREAM", "STATUS",
                               options_.reply_timeout);
  // The bridge then names the peer on one line: its destination, maybe followed by ports.
  // Byte by byte: what follows the line is the peer's first data.
  std::string line = co_await connection->stream().read_line_exact(options_.max_line, timeout);
  // Without a blank, npos makes substr take the whole line; anything after a blank is ignored.
  auto space = line.find(' ');
  std::string peer = line.substr(0, space);
  if (!is_token(peer)) throw ProtocolError("accepted stream without a peer destination");
  i2p_base64_decode(peer);
  Accepted accepted;
  accepted.peer_destination = std::move(peer);
  accepted.stream = connection->release();
  co_return accepted;
}

}  // namespace i2p

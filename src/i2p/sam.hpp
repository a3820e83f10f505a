#pragma once
// A client of an I2P router's SAM v3 bridge ("tcp:HOST:PORT"): destination generation,
// stream sessions, outgoing streams and accepted streams. Each SAM connection starts with
// HELLO; a session lives as long as its control connection, and every stream uses a
// connection of its own that, once the router says OK, carries the stream's bytes.
//
// Replies are peer input: one line each, bounded by `SamOptions::max_line`; each wait has
// a deadline. Private destination keys never enter a message or a log.

#include "netio/stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace runtime {
class Clock;
}

namespace i2p {

struct SamOptions {
  double connect_timeout = 30;
  double reply_timeout = 60;
  // Creating a session builds tunnels, which can take minutes on a fresh router.
  double session_timeout = 300;
  // A stream connect looks the destination's lease set up in the network.
  double stream_timeout = 180;
  std::size_t max_line = 16384;
};

// The bridge refused a command: its RESULT (e.g. "CANT_REACH_PEER") and MESSAGE.
class SamError : public std::runtime_error {
 public:
  SamError(std::string result, const std::string& what)
      : std::runtime_error(what), result_(std::move(result)) {}
  const std::string& result() const { return result_; }

 private:
  std::string result_;
};

struct SamReply {
  std::string topic;   // "HELLO", "DEST", "SESSION", "STREAM", "NAMING"
  std::string kind;    // "REPLY", "STATUS"
  std::map<std::string, std::string> values;
};

// Parses one reply line "TOPIC KIND KEY=VALUE KEY="quoted value" ...". Throws
// netio::ProtocolError for a malformed line (an unterminated quote, no topic and kind,
// a key repeated).
SamReply parse_sam_reply(std::string_view line);

// I2P's base64 (alphabet A-Z a-z 0-9 '-' '~', '=' padding). decode throws
// netio::ProtocolError on anything else.
std::string i2p_base64_encode(std::string_view bytes);
std::string i2p_base64_decode(std::string_view text);

// The public destination (base64) at the head of a private destination key (base64):
// 384 bytes of keys, then a certificate whose 2-byte length follows its type byte.
// netio::ProtocolError when the key is too short for what it declares.
std::string public_destination(std::string_view private_key);
// "<base32 of SHA-256 of the destination bytes>.b32.i2p".
std::string b32_address(std::string_view destination);

struct GeneratedDestination {
  std::string public_destination;  // base64
  std::string private_key;         // base64: secret
};

// A connection to the bridge after a successful HELLO.
class SamConnection {
 public:
  // Throws SamError (NOVERSION), netio errors, std::invalid_argument for the endpoint.
  static boost::asio::awaitable<std::unique_ptr<SamConnection>> open(
      boost::asio::any_io_executor executor, runtime::Clock& clock, std::string endpoint,
      SamOptions options = {});

  SamConnection(std::unique_ptr<netio::Stream> stream, SamOptions options);
  ~SamConnection();

  const std::string& version() const { return version_; }

  // One command and its one reply line, which must have the expected topic and kind and
  // RESULT=OK (when the reply has a RESULT). Throws SamError, netio errors.
  boost::asio::awaitable<SamReply> request(std::string command, std::string topic,
                                           std::string kind, double timeout);

  // DEST GENERATE with Ed25519 signatures.
  boost::asio::awaitable<GeneratedDestination> generate_destination();
  // NAMING LOOKUP: the destination of a name ("x.b32.i2p", "ME").
  boost::asio::awaitable<std::string> lookup(std::string name);

  netio::Stream& stream() { return *stream_; }
  std::unique_ptr<netio::Stream> release() { return std::move(stream_); }

 private:
  std::unique_ptr<netio::Stream> stream_;
  SamOptions options_;
  std::string version_;
};

// A stream session: STREAM CONNECT and STREAM ACCEPT go through it while it lives.
class SamSession {
 public:
  // SESSION CREATE STYLE=STREAM with the given private key (or a transient destination
  // when absent). `nickname` is the session ID: letters, digits, '-' and '_'.
  static boost::asio::awaitable<std::unique_ptr<SamSession>> create(
      boost::asio::any_io_executor executor, runtime::Clock& clock, std::string endpoint,
      std::string nickname, std::optional<std::string> private_key, SamOptions options = {});

  ~SamSession();

  const std::string& nickname() const { return nickname_; }
  // Our public destination (from the key the bridge confirmed).
  const std::string& destination() const { return destination_; }

  // A stream to `destination` (base64, or a name ending in ".i2p", looked up first),
  // ready to carry bytes. Throws SamError (CANT_REACH_PEER, INVALID_KEY, ...).
  boost::asio::awaitable<std::unique_ptr<netio::Stream>> connect(std::string destination);

  struct Accepted {
    std::unique_ptr<netio::Stream> stream;
    std::string peer_destination;  // base64
  };
  // Waits up to `timeout` seconds for one incoming stream. Nothing of the stream's bytes is
  // read here: the returned stream starts with them.
  boost::asio::awaitable<Accepted> accept(double timeout);
  // Makes the accepts in progress fail at once (their connections are closed).
  void cancel_accepts();

 private:
  SamSession(boost::asio::any_io_executor executor, runtime::Clock& clock, std::string endpoint,
             SamOptions options);

  boost::asio::any_io_executor executor_;
  runtime::Clock& clock_;
  std::string endpoint_;
  SamOptions options_;
  std::string nickname_;
  std::string destination_;
  std::unique_ptr<SamConnection> control_;
  std::set<netio::Stream*> accepting_;
};

// Writes a private destination key (mode 0600, atomically) and reads one back (checked to
// be I2P base64 holding a whole destination).
void write_private_key(const std::filesystem::path& path, const std::string& private_key);
std::string read_private_key(const std::filesystem::path& path);

}  // namespace i2p

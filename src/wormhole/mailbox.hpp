#pragma once
// A client of a wormhole relay: a WebSocket mailbox server through which two programs that
// share a short code exchange a few messages. The code ("<nameplate>-<word>-<word>") names a
// nameplate on the relay, which leads both sides to one mailbox; the whole code is the
// password of a SPAKE2 exchange, whose key encrypts and authenticates every later message
// (secretbox with a key per sender and phase), so the relay can neither read nor alter
// them, and a wrong code shows as a message that does not open.
//
// Every message from the relay is peer input: size-limited, type-checked, and each wait is
// bounded.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace runtime {
class Clock;
}

namespace wormhole {

// The relay broke the protocol, refused us, or went away.
class MailboxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The peer's message did not open: a wrong code, or a relay that altered it.
class WrongCodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MailboxOptions {
  double connect_timeout = 30;
  double relay_timeout = 60;   // each answer of the relay
  double peer_timeout = 600;   // the other side's messages (a person types the code)
  std::size_t max_message = 64 * 1024;
  std::size_t max_pending = 32;  // peer messages held ahead of their turn
};

// One message from the relay. Throws MailboxError for text past `max_size`, not JSON, not an
// object, without a text "type", or whose fields of that type have the wrong types.
nlohmann::json parse_server_message(std::string_view text, std::size_t max_size);

// "ws://HOST:PORT/PATH" (PORT defaults to 80, PATH to "/"). std::invalid_argument otherwise.
struct RelayUrl {
  std::string host;
  std::string port;
  std::string path;
};
RelayUrl parse_relay_url(std::string_view url);

// A code's nameplate: the digits before the first '-'. std::invalid_argument for a code
// without them or with characters outside letters, digits and '-'.
std::string code_nameplate(std::string_view code);

// Per-message keys and boxes (exposed for tests).
std::string derive_phase_key(std::string_view key, std::string_view side, std::string_view phase);
std::string seal(std::string_view key, std::string_view plaintext);
// Throws WrongCodeError when the box does not open.
std::string open_box(std::string_view key, std::string_view box);

class Mailbox {
 public:
  // Connects, waits for the relay's welcome and binds to `appid`. Throws MailboxError
  // (a welcome carrying "error" included), netio::TimeoutError.
  static boost::asio::awaitable<std::unique_ptr<Mailbox>> connect(
      boost::asio::any_io_executor executor, runtime::Clock& clock, std::string url,
      std::string appid, MailboxOptions options = {});
  ~Mailbox();

  const nlohmann::json& welcome() const;

  // Has the relay allocate a nameplate, makes a code on it, and starts the exchange.
  boost::asio::awaitable<std::string> allocate_code();
  // Starts the exchange on a code from the other side.
  boost::asio::awaitable<void> set_code(std::string code);

  // Sends the next application message, encrypted. The first call waits for the key.
  boost::asio::awaitable<void> send(std::string plaintext);
  // The peer's next application message, in order. Throws WrongCodeError when the key
  // exchange or a message fails to verify.
  boost::asio::awaitable<std::string> receive();

  // Releases the nameplate, closes the mailbox with `mood` ("happy", "errory", "scary",
  // "lonely") and the connection.
  boost::asio::awaitable<void> close(std::string mood);

  class Impl;

 private:
  explicit Mailbox(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wormhole

#pragma once
// A client of a Tor control port ("unix:PATH" or "tcp:HOST:PORT"): authentication, the
// SOCKS listener query, and ephemeral onion services. One command is in flight at a time;
// callers serialize (the node uses one client from one coroutine).
//
// Secrets (the cookie, onion private keys) never enter a failure message or a log line.

#include "tor/control_reply.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace netio {
class Stream;
}
namespace runtime {
class Clock;
}

namespace tor {

struct ControlOptions {
  double connect_timeout = 30;
  // Each command's whole reply must arrive within this many seconds. Creating an onion
  // service waits for Tor to build its descriptor, so it gets the longer bound.
  double reply_timeout = 30;
  double add_onion_timeout = 180;
  ReplyLimits limits;
  std::size_t max_cookie_file_size = 32;
};

// A command that the control port refused (its status is not 250).
class ControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An onion service key in Tor's "TYPE:BLOB" form ("ED25519-V3:<base64>"). Kept out of
// messages: it is the secret of the onion address.
struct OnionKey {
  std::string value;
};

struct OnionService {
  std::string service_id;         // the onion host name without ".onion"
  std::optional<OnionKey> key;    // only for a service created with a new key
};

class ControlClient {
 public:
  // Connects to `endpoint` (see netio::parse_client_endpoint). Throws
  // std::invalid_argument for a bad description, netio::TimeoutError, std::runtime_error.
  static boost::asio::awaitable<std::unique_ptr<ControlClient>> connect(
      boost::asio::any_io_executor executor, runtime::Clock& clock, std::string endpoint,
      ControlOptions options = {});

  ControlClient(std::unique_ptr<netio::Stream> stream, ControlOptions options);
  ~ControlClient();

  // Sends one command line (no CR or LF inside: std::invalid_argument) and returns its
  // reply. Asynchronous "650" event lines are skipped.
  boost::asio::awaitable<ControlReply> command(std::string line, double timeout);

  boost::asio::awaitable<ProtocolInfo> protocol_info();
  // Authenticates with the best method the port offers: NULL, then SAFECOOKIE, then COOKIE
  // (the cookie file's path comes from PROTOCOLINFO; its content must be exactly 32
  // bytes). SAFECOOKIE checks the port's proof of the cookie before answering. Throws
  // ControlError when no usable method is offered or the port refuses.
  boost::asio::awaitable<void> authenticate();

  // GETINFO of one key; ControlError when refused.
  boost::asio::awaitable<std::string> get_info(std::string key);
  // The first SOCKS listener as a "tcp:HOST:PORT" endpoint description; ControlError when
  // Tor has none.
  boost::asio::awaitable<std::string> socks_endpoint();

  // Creates an onion service forwarding `virtual_port` to 127.0.0.1:`local_port`, with a
  // new key (returned) or the given one. Detached: it stays until DEL_ONION or Tor's exit.
  boost::asio::awaitable<OnionService> add_onion(std::optional<OnionKey> key,
                                                 std::uint16_t virtual_port,
                                                 std::uint16_t local_port);
  boost::asio::awaitable<void> del_onion(std::string service_id);

  void close();

 private:
  std::unique_ptr<netio::Stream> stream_;
  ControlOptions options_;
};

// Reads a cookie file, refusing any other size than `max_size` (Tor's cookie is 32 bytes).
std::string read_cookie_file(const std::filesystem::path& path, std::size_t max_size);

// Writes an onion key file (mode 0600, created without a moment of wider access) and
// reads one back. The file holds the key text and nothing else.
void write_onion_key(const std::filesystem::path& path, const OnionKey& key);
OnionKey read_onion_key(const std::filesystem::path& path);

}  // namespace tor

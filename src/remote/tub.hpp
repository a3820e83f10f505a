#pragma once
// Tub: a node's endpoint of the remote-object protocol.
//
// A tub has a TLS identity (its tub ID), may listen on endpoints and advertise location
// hints, registers local objects under swissnums (which makes furls for them), and turns
// furls into RemoteReferences by connecting to the tub they name. It keeps one connection
// per peer tub and reuses it for every reference to that tub, in both directions.
//
// A tub is a service: listening starts with start(); stop() closes listeners and every
// connection (pending calls fail with DeadReferenceError, disconnect notifications run).
// All methods run on the event loop thread of `executor`.

#include "remote/frame.hpp"
#include "remote/cbor.hpp"
#include "remote/identity.hpp"
#include "remote/remote_reference.hpp"
#include "runtime/service.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace runtime {
class Clock;
}

namespace remote {

class Referenceable;
class InterfaceSchema;
class Reconnector;
struct BackoffPolicy;

struct TubOptions {
  // Send a ping after this many seconds without sending anything.
  std::optional<double> keepalive;
  // Drop a connection after this many seconds without receiving anything.
  std::optional<double> disconnect_timeout;
  std::size_t max_frame_size = default_max_frame_size;
  // Calls of one peer in progress at once; beyond it the connection stops reading.
  std::size_t max_incoming_calls = 64;
  // Bytes queued for one peer; beyond it the peer counts as not reading and is dropped.
  std::size_t max_send_queue_bytes = 4 * default_max_frame_size;
  // References one peer may have sent us and we still hold.
  std::size_t max_imports = 100000;
  double handshake_timeout = 30;
  double connect_timeout = 30;
  DecodeLimits decode_limits;
};

// What one attempt to reach a furl did, for status displays.
struct ConnectionAttempt {
  std::map<std::string, std::string> hint_statuses;  // hint -> status text
  std::map<std::string, std::string> hint_handlers;  // hint -> handler name (when handled)
  std::optional<std::string> winning_hint;
  // The reference came over a connection the peer had made to us.
  bool via_listener = false;
};

class Tub : public runtime::Service {
 public:
  Tub(boost::asio::any_io_executor executor, runtime::Clock& clock, Identity identity,
      TubOptions options = {});
  ~Tub() override;

  const std::string& tub_id() const;
  const Identity& identity() const;
  const TubOptions& options() const;
  boost::asio::any_io_executor executor() const;
  runtime::Clock& clock() const;

  // Binds a listening endpoint ("tcp:3456:interface=127.0.0.1"; see endpoint.hpp) and
  // returns its port. It accepts connections while the tub runs. Throws
  // std::invalid_argument for a bad description, boost::system::system_error when the
  // port cannot be bound.
  std::uint16_t listen_on(const std::string& endpoint);
  // The connection hints put into furls, as a comma-separated list ("tcp:host:port,...");
  // each item is blank-stripped and empty items are dropped.
  void set_location(const std::string& hints);
  // The connection hints put into furls, used exactly as given (callers that parsed and
  // checked a hint list pass that list, so what they checked is what is advertised).
  void set_location(std::vector<std::string> hints);
  const std::vector<std::string>& location_hints() const;

  // Registers `object` under a fresh swissnum (or the given one) and returns its furl.
  // std::invalid_argument when the swissnum or the location hints cannot form a furl.
  std::string register_reference(std::shared_ptr<Referenceable> object,
                                 std::optional<std::string> swissnum = std::nullopt);
  // Registers `object` under the swissnum kept in `furl_file`, so the furl survives
  // restarts: the swissnum of a furl of this tub found in the file is reused, otherwise a
  // fresh one is made; the file is (re)written with the current furl, mode 0600.
  std::string register_persistent_reference(std::shared_ptr<Referenceable> object,
                                            const std::filesystem::path& furl_file);
  // Forgets the object registered under the furl's swissnum; false when there was none.
  bool unregister_reference(const std::string& furl);

  // Connects to the tub the furl names (or reuses the connection to it) and returns a
  // reference to the object. When `expected` is given, the object must implement that
  // interface (Violation otherwise) and calls on the reference are checked against it.
  // Failures: BadFurlError, ConnectionFailure (no hint reachable, wrong certificate,
  // unknown swissnum), DeadReferenceError, Violation. `attempt` (optional) receives the
  // status of every hint tried.
  boost::asio::awaitable<RemoteReference> get_reference(std::string furl,
                                                        const InterfaceSchema* expected = nullptr,
                                                        ConnectionAttempt* attempt = nullptr);

  // Keeps a connection to `furl` for ever: calls `on_connected` with a fresh reference
  // after each successful connection, and retries with back-off after failures and
  // losses. The returned reconnector is started; destroying it stops it.
  std::unique_ptr<Reconnector> connect_to(std::string furl, const InterfaceSchema* expected,
                                          std::function<void(RemoteReference)> on_connected);

  // Live connections (for tests and status pages).
  std::size_t connection_count() const;

  struct Impl;

 protected:
  boost::asio::awaitable<void> on_start() override;
  boost::asio::awaitable<void> on_stop() override;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace remote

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
#include "remote/connector.hpp"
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

// The limits of a tub. Every connection is made by an unauthenticated peer (any
// self-signed certificate gets one), so each resource a peer can make us hold is capped.
struct TubOptions {
  // Send a ping after this many seconds in which nothing was received or nothing sent; the
  // pong shows that the peer is alive. nullopt: no pings.
  std::optional<double> keepalive = 60;
  // Drop a connection after this many seconds in which nothing was received, or in which
  // queued data did not move towards the peer. Its pending calls then fail with
  // DeadReferenceError: a peer that vanishes or freezes fails its callers' calls within
  // this time. nullopt: never.
  std::optional<double> disconnect_timeout = 240;
  // The body of a frame must arrive within this many seconds of its header. nullopt: no
  // deadline.
  std::optional<double> frame_timeout = 120;
  std::size_t max_frame_size = default_max_frame_size;
  // Calls of one peer in progress at once (at least 1). Later calls wait, in arrival order,
  // while the connection goes on reading everything else.
  std::size_t max_incoming_calls = 64;
  // Bytes of waiting calls held per connection (a single waiting call is always held);
  // a peer that sends more is dropped.
  std::size_t max_held_call_bytes = 2 * default_max_frame_size;
  // Bytes queued for one peer; beyond it the peer counts as not reading and is dropped.
  // Local callers wait while more than half of it is queued.
  std::size_t max_send_queue_bytes = 4 * default_max_frame_size;
  // References one peer may have sent us and we still hold.
  std::size_t max_imports = 100000;
  // Our objects one peer may hold references to; sending one more fails with Violation.
  std::size_t max_exports = 100000;
  double handshake_timeout = 30;
  double connect_timeout = 30;
  // Inbound connections at once, TLS handshakes in progress included: in all, and from one
  // address (IPv6 addresses count by their /64 prefix). Beyond them new connections are
  // closed at once.
  std::size_t max_inbound_connections = 500;
  std::size_t max_inbound_per_address = 50;
  // TLS handshakes in progress on the listeners at once: in all, and from one address.
  std::size_t max_pending_handshakes = 200;
  std::size_t max_handshakes_per_address = 32;
  // TCP keep-alive on every connection: the first probe after this many idle seconds
  // (nullopt: off), then one every interval; the kernel drops the connection after
  // `tcp_keepalive_count` unanswered probes.
  std::optional<double> tcp_keepalive_idle = 60;
  double tcp_keepalive_interval = 15;
  int tcp_keepalive_count = 4;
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
  // std::invalid_argument for options that cannot work (max_incoming_calls of 0).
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
  // Accepts connections from `listener` while the tub runs (the admission limits apply, per
  // the address key each accepted stream names); stopping the tub closes the listener.
  void listen_with(std::shared_ptr<StreamListener> listener);
  // The handler of each hint type for outgoing connections (default: "tcp" to direct TCP).
  // A hint whose type has no handler is not dialled; its status says so.
  void set_connection_handlers(std::map<std::string, ConnectionHandler> handlers);
  const std::map<std::string, ConnectionHandler>& connection_handlers() const;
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
  // TLS handshakes in progress on the listeners.
  std::size_t pending_handshake_count() const;

  struct Impl;

 protected:
  boost::asio::awaitable<void> on_start() override;
  boost::asio::awaitable<void> on_stop() override;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace remote

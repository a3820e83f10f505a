/*
 * Runs a tub's connections in both directions around one shared state object. Inbound sockets
 * arrive through accept_loop or stream_accept_loop, pass admission_refusal, and are handshaked in
 * accept_one; outbound ones come from get_reference through connection_to and dial, which tries
 * each hint with dial_hint or a handler's dial_through. Every established connection goes through
 * adopt, which indexes it by peer tub ID and undoes its bookkeeping when it closes. The handshake
 * and inbound counters are raised when a socket is taken and lowered in accept_one or in the close
 * callback, so the admission limits always see the current load. Bootstrap, object 0 of each
 * connection, resolves swissnums through the digest-keyed registry.
 */
#include "remote/tub.hpp"

#include "remote/connection.hpp"
#include "remote/endpoint.hpp"
#include "remote/failure.hpp"
#include "remote/furl.hpp"
#include "remote/interface.hpp"
#include "remote/log.hpp"
#include "remote/reconnector.hpp"
#include "remote/referenceable.hpp"
#include "remote/tls_context.hpp"
#include "runtime/clock.hpp"
#include "runtime/event.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace remote {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::Connection;

namespace {

// Lines about dropped or refused incoming connections, which a flood would multiply.
constexpr std::size_t admission_log_burst = 10;
// Together with admission_log_burst, this configures the LogBudget that log_admission consults
// before writing a line.
constexpr double admission_log_window = 60;

// Built once, on the first call, and shared by every Bootstrap; it declares the single get_object
// method that Bootstrap defines.
const InterfaceSchema& bootstrap_schema() {
  static const InterfaceSchema schema(
      "varno.remote.Bootstrap",
      {MethodSchema{"get_object", {{"swissnum", Constraint::bytes(1, 200)}},
                    Constraint::any_reference()}});
  return schema;
}

// Registered objects are found by a digest of their swissnum: the time a lookup takes
// depends on how the digests compare, which tells a prober nothing about the swissnums.
std::string swissnum_key(const std::string& swissnum) {
  // The key is the raw 32-byte digest, not hex. Equal swissnums always give the same key, so
  // registering a swissnum a second time replaces the earlier object.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(swissnum.data()), swissnum.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The address that per-address limits count by: an IPv4 address, or the /64 prefix of an
// IPv6 one (a single host commonly holds a whole /64).
std::string address_key(const asio::ip::address& address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    // Zeroing bytes 8 to 15 keeps the first 64 bits, so every host address inside one /64 yields
    // the same string.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return address.to_string();
}

// Does nothing when tcp_keepalive_idle is nullopt. Results are ignored, so keep-alive is best
// effort. Each value is clamped to at least 1 because the cast truncates: an idle of 0.5 becomes 0
// and is then raised to 1.
void set_tcp_keepalive(tcp::socket& socket, const TubOptions& options) {
  if (!options.tcp_keepalive_idle) return;
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int fd = socket.native_handle();
  int idle = std::max(1, static_cast<int>(*options.tcp_keepalive_idle));
  int interval = std::max(1, static_cast<int>(options.tcp_keepalive_interval));
  int count = std::max(1, options.tcp_keepalive_count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Unlike operator[], this never inserts, which is why admission_refusal can stay const. An absent
// key counts as 0.
std::size_t count_of(const std::map<std::string, std::size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

// Entries are erased when they reach zero, so the maps hold only addresses that have live counts.
// An absent key is ignored rather than wrapped below zero.
void decrement(std::map<std::string, std::size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it == counts.end()) return;
  if (--it->second == 0) counts.erase(it);
}

// Strips whitespace from both ends only. The unsigned char parameter keeps std::isspace defined
// for bytes above 127.
std::string trim(std::string text) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  return text;
}

}  // namespace

// Coroutines hold a shared_ptr to it (self) so it outlives the Tub while they run. Bootstrap and
// close callbacks hold only weak_ptrs. tls is built from the identity member, which works because
// identity is declared before tls.
struct Tub::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor executor_, runtime::Clock& clock_, Identity identity_,
       TubOptions options_)
      : executor(std::move(executor_)),
        clock(clock_),
        identity(std::move(identity_)),
        options(std::move(options_)),
        tls(detail::make_tls_context(identity)),
        admission_log(admission_log_burst, admission_log_window) {}

  // One attempt to reach a tub that later callers for the same tub wait on.
  struct Dial {
    // Followers wait on done. The dialling coroutine sets finished, then connection or failure,
    // and finally notifies.
    explicit Dial(asio::any_io_executor executor) : done(std::move(executor)) {}
    runtime::Event done;
    // Waiters loop on this flag around done.wait(), so a wake-up that comes before the outcome is
    // set only sends them back to waiting.
    bool finished = false;
    std::shared_ptr<Connection> connection;
    std::exception_ptr failure;
  };

  // Copied from options for each establish call; every connection receives its own settings value.
  detail::ConnectionSettings settings() const {
    detail::ConnectionSettings s;
    s.max_frame_size = options.max_frame_size;
    s.max_incoming_calls = options.max_incoming_calls;
    s.max_held_call_bytes = options.max_held_call_bytes;
    s.max_send_queue_bytes = options.max_send_queue_bytes;
    s.max_imports = options.max_imports;
    s.max_exports = options.max_exports;
    s.keepalive = options.keepalive;
    s.disconnect_timeout = options.disconnect_timeout;
    s.frame_timeout = options.frame_timeout;
    s.handshake_timeout = options.handshake_timeout;
    s.limits = options.decode_limits;
    return s;
  }

  // `inbound_key`: the address key of a connection the peer made to us.
  void adopt(const std::shared_ptr<Connection>& connection,
             std::optional<std::string> inbound_key = std::nullopt) {
    // A dial or handshake that completes after shutdown ends up here and is closed instead of
    // being tracked.
    if (stopped) {
      connection->close("tub is stopped");
      return;
    }
    // The newest connection to a peer serves new references: an older one is most likely
    // left over from before the peer restarted and will time out or close by itself.
    by_tub[connection->peer_tub_id()] = connection;
    // all owns the connection until its close callback removes it, so a connection replaced in
    // by_tub stays alive until it closes.
    all.insert(connection);
    if (inbound_key) {
      ++inbound_total;
      ++inbound_from[*inbound_key];
    }
    // The callback holds only a weak pointer, so it never keeps Impl alive; once Impl is gone, a
    // closing connection changes nothing.
    std::weak_ptr<Impl> weak = shared_from_this();
    // inbound_key is captured by value, so the callback undoes exactly the counts this call added.
    connection->start([weak, inbound_key](Connection& closed) {
      auto self = weak.lock();
      if (!self) return;
      if (inbound_key) {
        --self->inbound_total;
        decrement(self->inbound_from, *inbound_key);
      }
      auto it = self->by_tub.find(closed.peer_tub_id());
      // The entry is erased only if it still points at this connection; a newer connection to the
      // same peer that replaced it stays indexed.
      if (it != self->by_tub.end() && it->second.get() == &closed) self->by_tub.erase(it);
      // all is keyed by shared_ptr while the callback receives a reference, so the entry is found
      // by comparing raw pointers.
      for (auto c = self->all.begin(); c != self->all.end(); ++c) {
        if (c->get() == &closed) {
          self->all.erase(c);
          break;
        }
      }
    });
  }

  // Why a new inbound connection from `key` is not taken, or nullopt when it is.
  std::optional<std::string> admission_refusal(const std::string& key) const {
    // Handshakes in progress count toward the inbound limits as well; inbound_total covers only
    // adopted connections, so nothing is counted twice. Example: with max_inbound_per_address 50,
    // 40 inbound connections plus 10 handshakes from one key give 50 >= 50, and the socket is
    // refused.
    std::size_t handshakes_here = count_of(handshakes_from, key);
    if (pending_handshakes >= options.max_pending_handshakes) {
      return "too many handshakes in progress";
    }
    if (handshakes_here >= options.max_handshakes_per_address) {
      return "too many handshakes in progress from its address";
    }
    if (inbound_total + pending_handshakes >= options.max_inbound_connections) {
      return "too many inbound connections";
    }
    if (count_of(inbound_from, key) + handshakes_here >= options.max_inbound_per_address) {
      return "too many connections from its address";
    }
    return std::nullopt;
  }

  // When the budget is spent, the line is dropped; once allow succeeds again, the number of lines
  // skipped in between is appended to the line.
  void log_admission(const std::string& line) {
    std::size_t suppressed = 0;
    if (!admission_log.allow(clock.monotonic(), suppressed)) return;
    log(line + LogBudget::suppressed_note(suppressed), runtime::Level::UNUSUAL);
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    auto self = shared_from_this();
    while (acceptor->is_open() && !stopped) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      // Shutdown closes the acceptor, which completes the pending accept with an error. This check
      // ends the loop quietly instead of logging that error.
      if (!acceptor->is_open() || stopped) break;
      if (ec) {
        log("accept failed: " + ec.message());
        // Out of descriptors and the like: do not spin on the loop.
        co_await clock.sleep(0.1);
        continue;
      }
      boost::system::error_code peer_ec;
      auto peer = socket.remote_endpoint(peer_ec);
      // The peer already disconnected; the socket is dropped at the end of this iteration.
      if (peer_ec) continue;  // gone already
      std::string key = address_key(peer.address());
      if (auto refusal = admission_refusal(key)) {
        // Dropping the socket closes it.
        log_admission("incoming connection from " + key + " dropped: " + *refusal);
        continue;
      }
      // The counts rise before accept_one is spawned, so the next admission check in this loop
      // already sees the new handshake.
      ++pending_handshakes;
      ++handshakes_from[key];
      set_tcp_keepalive(socket, options);
      asio::co_spawn(executor, accept_one(std::move(socket), std::move(key)), asio::detached);
    }
  }

  // Longest pause after failed accepts from a stream listener.
  static constexpr double max_listener_pause = 60;

  // After failed accepts the pause doubles, 1, 2, 4 up to max_listener_pause (60) seconds, and it
  // resets to 1 after any successful accept.
  asio::awaitable<void> stream_accept_loop(std::shared_ptr<StreamListener> listener) {
    auto self = shared_from_this();
    double pause = 1;
    while (!stopped && listening) {
      std::optional<AcceptedStream> accepted;
      std::string failure;
      try {
        accepted.emplace(co_await listener->accept());
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!accepted) {
        // Closing the listener during stop makes accept() throw; this check keeps that failure out
        // of the log.
        if (stopped || !listening) break;
        log("accepting on " + listener->describe() + " failed: " + failure, runtime::Level::UNUSUAL);
        co_await clock.sleep(pause);
        pause = std::min(pause * 2, max_listener_pause);
        continue;
      }
      pause = 1;
      // A stream accepted as the tub stops is dropped with accepted, which ends the loop
      // iteration.
      if (stopped || !listening) break;
      std::string key = accepted->address_key;
      if (auto refusal = admission_refusal(key)) {
        log_admission("incoming stream dropped: " + *refusal);
        continue;
      }
      ++pending_handshakes;
      ++handshakes_from[key];
      asio::co_spawn(executor, accept_one(std::move(accepted->socket), std::move(key)),
                     asio::detached);
    }
  }

  void start_listener(const std::shared_ptr<StreamListener>& listener) {
    asio::co_spawn(executor, stream_accept_loop(listener), asio::detached);
  }

  // false marks the accepting side, and nullopt expects no tub ID, so any peer certificate is
  // accepted here. The handshake counts drop whether establish succeeds or throws. On success,
  // adopt immediately moves the socket into the inbound counts with no await in between, so
  // admission never sees a gap.
  asio::awaitable<void> accept_one(tcp::socket socket, std::string key) {
    auto self = shared_from_this();
    std::shared_ptr<Connection> connection;
    std::string failure;
    try {
      connection = co_await Connection::establish(std::move(socket), tls, false, std::nullopt,
                                                  settings(), clock, bootstrap);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    --pending_handshakes;
    decrement(handshakes_from, key);
    if (connection) {
      adopt(connection, key);
    } else {
      log_admission("incoming connection from " + key + " refused: " + failure);
    }
  }

  // A socket from a hint's handler; connection_timeout bounds it.
  asio::awaitable<std::shared_ptr<Connection>> dial_through(const Furl& furl,
                                                            const ConnectionHandler& handler,
                                                            const std::string& hint) {
    // The handler is copied: the table may be replaced while this dial waits.
    HintConnector connect = handler.connect;
    // The handler receives the same connect_timeout as direct dials. A handler may hand back a
    // closed socket, which the next line turns into a failure.
    tcp::socket socket = co_await connect(hint, options.connect_timeout);
    if (!socket.is_open()) throw ConnectionFailure("the connection handler gave no connection");
    set_tcp_keepalive(socket, options);
    co_return co_await Connection::establish(std::move(socket), tls, true, furl.tub_id,
                                             settings(), clock, bootstrap);
  }

  // Connects to one hint directly; the status text describes the outcome.
  asio::awaitable<std::shared_ptr<Connection>> dial_hint(const Furl& furl, const TcpHint& hint) {
    tcp::resolver resolver(executor);
    tcp::socket socket(executor);
    bool timed_out = false;
    auto timeout = clock.call_later(options.connect_timeout, [&] {
      timed_out = true;
      resolver.cancel();
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    boost::system::error_code ec;
    auto endpoints = co_await resolver.async_resolve(hint.host, std::to_string(hint.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    }
    timeout->cancel();
    if (timed_out) throw ConnectionFailure("connection timed out");
    if (ec) throw ConnectionFailure(ec.message());
    set_tcp_keepalive(socket, options);
    co_return co_await Connection::establish(std::move(socket), tls, true, furl.tub_id,
                                             settings(), clock, bootstrap);
  }

  // Hints are tried in furl order and the first that connects wins. Every hint gets a status in
  // attempt, but only the hints actually dialled add to the thrown message. A handler with an
  // empty connect means direct TCP through dial_hint, which needs the hint to parse as a TcpHint.
  asio::awaitable<std::shared_ptr<Connection>> dial(const Furl& furl, ConnectionAttempt& attempt) {
    std::string failures;
    for (const std::string& hint : furl.hints) {
      std::string type = hint_type(hint);
      auto handler = handlers.find(type);
      if (handler == handlers.end()) {
        attempt.hint_statuses[hint] = "no handler for hint type '" + type + "'";
        continue;
      }
      // Copied, because set_connection_handlers may replace the map while this dial awaits.
      ConnectionHandler chosen = handler->second;
      attempt.hint_handlers[hint] = chosen.name;
      std::optional<TcpHint> tcp_hint;
      if (!chosen.connect) {
        tcp_hint = parse_tcp_hint(hint);
        if (!tcp_hint) {
          attempt.hint_statuses[hint] = "malformed hint";
          continue;
        }
      }
      try {
        // Two statements, not one conditional: GCC 12 mishandles the temporaries of a
        // conditional expression over two co_awaits.
        std::shared_ptr<Connection> connection;
        if (chosen.connect) {
          connection = co_await dial_through(furl, chosen, hint);
        } else {
          connection = co_await dial_hint(furl, *tcp_hint);
        }
        attempt.hint_statuses[hint] = "connected";
        attempt.winning_hint = hint;
        co_return connection;
      } catch (const std::exception& e) {
        attempt.hint_statuses[hint] = e.what();
        failures += (failures.empty() ? "" : "; ") + hint + ": " + e.what();
      }
    }
    // With no hints the loop never runs, so this message takes the place of the empty failure
    // list.
    if (furl.hints.empty()) failures = "the furl has no connection hints";
    throw ConnectionFailure("could not connect to " + furl.tub_id.substr(0, 8) + ": " + failures);
  }

  // Three cases: a live connection to the tub is reused, a dial already in progress is joined, or
  // a new dial starts. The dials map allows only one dial per tub ID at a time. Joining callers
  // receive the result, but their attempt records nothing.
  asio::awaitable<std::shared_ptr<Connection>> connection_to(const Furl& furl,
                                                             ConnectionAttempt& attempt) {
    auto self = shared_from_this();
    if (stopped) throw DeadReferenceError("the tub is stopped");
    auto known = by_tub.find(furl.tub_id);
    if (known != by_tub.end() && !known->second->closed()) {
      attempt.via_listener = known->second->inbound();
      co_return known->second;
    }
    auto pending = dials.find(furl.tub_id);
    if (pending != dials.end()) {
      auto dial_state = pending->second;
      // Bounded: the dial gives up after the connect and handshake time-outs of each hint.
      while (!dial_state->finished) co_await dial_state->done.wait();
      if (dial_state->failure) std::rethrow_exception(dial_state->failure);
      co_return dial_state->connection;
    }
    auto dial_state = std::make_shared<Dial>(executor);
    dials[furl.tub_id] = dial_state;
    try {
      auto connection = co_await dial(furl, attempt);
      // The connection is adopted before the waiters are woken, so they and any later caller find
      // it in by_tub.
      adopt(connection);
      dial_state->connection = connection;
    } catch (...) {
      dial_state->failure = std::current_exception();
    }
    dial_state->finished = true;
    dial_state->done.notify_all();
    // The entry is erased after notifying, so callers arriving after this point either reuse the
    // adopted connection or start a fresh dial.
    dials.erase(furl.tub_id);
    if (dial_state->failure) std::rethrow_exception(dial_state->failure);
    // adopt closes the connection when the tub stopped during the dial, for example; the caller
    // then gets DeadReferenceError instead of a dead connection.
    if (dial_state->connection->closed()) throw DeadReferenceError("Connection was lost");
    co_return dial_state->connection;
  }

  // stopped is set first so that accept loops exit and adopt closes any late arrivals. The
  // counters are not reset here; each closing connection's callback lowers them.
  void shutdown() {
    stopped = true;
    for (auto& acceptor : acceptors) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    }
    acceptors.clear();
    for (auto& listener : stream_listeners) listener->close();
    stream_listeners.clear();
    // A copy of all is iterated, so close callbacks that erase from all cannot invalidate the
    // loop.
    auto connections = all;
    for (auto& connection : connections) connection->close("tub stopped");
    all.clear();
    by_tub.clear();
  }

  asio::any_io_executor executor;
  runtime::Clock& clock;
  Identity identity;
  TubOptions options;
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<Referenceable> bootstrap;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<StreamListener>> stream_listeners;
  // The default "tcp" handler has an empty connect, which dial takes to mean direct TCP through
  // dial_hint.
  std::map<std::string, ConnectionHandler> handlers{{"tcp", ConnectionHandler{"tcp", {}}}};
  std::vector<std::string> hints;
  // Registered objects by swissnum_key().
  std::map<std::string, std::shared_ptr<Referenceable>> swissnums;
  std::map<std::string, std::shared_ptr<Connection>> by_tub;
  std::set<std::shared_ptr<Connection>> all;
  std::map<std::string, std::shared_ptr<Dial>> dials;
  std::size_t pending_handshakes = 0;
  std::map<std::string, std::size_t> handshakes_from;  // address key -> handshakes
  std::size_t inbound_total = 0;
  std::map<std::string, std::size_t> inbound_from;  // address key -> inbound connections
  LogBudget admission_log;
  bool listening = false;
  bool stopped = false;
};

namespace {

// Object 0 of every connection: turns a swissnum into a reference to the registered object.
class Bootstrap final : public Referenceable {
 public:
  // A weak pointer, because Impl owns this object through bootstrap and a strong one would form a
  // cycle. An unknown swissnum and a destroyed tub give the same failure.
  explicit Bootstrap(std::weak_ptr<Tub::Impl> tub) : Referenceable(bootstrap_schema()), tub_(tub) {
    define("get_object", [this](std::vector<Value> args) -> asio::awaitable<Value> {
      auto tub = tub_.lock();
      std::string swissnum = args[0].as_bytes().str();
      if (tub) {
        auto it = tub->swissnums.find(swissnum_key(swissnum));
        if (it != tub->swissnums.end()) co_return Value::local(it->second);
      }
      throw RemoteFailure("remote.UnknownObject", "no object is registered under that furl");
    });
  }

 private:
  std::weak_ptr<Tub::Impl> tub_;
};

}  // namespace

// max_incoming_calls is checked before anything is allocated. The bootstrap is created after impl_
// exists because it needs a pointer to it.
Tub::Tub(asio::any_io_executor executor, runtime::Clock& clock, Identity identity,
         TubOptions options)
    : Service("tub") {
  if (options.max_incoming_calls == 0) {
    throw std::invalid_argument("max_incoming_calls must be at least 1");
  }
  impl_ = std::make_shared<Impl>(std::move(executor), clock, std::move(identity),
                                 std::move(options));
  impl_->bootstrap = std::make_shared<Bootstrap>(impl_);
}

// Closes listeners and connections. Impl itself can live on while detached coroutines still hold
// it.
Tub::~Tub() { impl_->shutdown(); }

const std::string& Tub::tub_id() const { return impl_->identity.tub_id(); }
const Identity& Tub::identity() const { return impl_->identity; }
const TubOptions& Tub::options() const { return impl_->options; }
asio::any_io_executor Tub::executor() const { return impl_->executor; }
runtime::Clock& Tub::clock() const { return impl_->clock; }

// The port is bound at once, even before start. The accept loop is spawned here only when the tub
// already listens; otherwise on_start spawns it. With port 0 the returned value is the port the
// system chose.
std::uint16_t Tub::listen_on(const std::string& description) {
  ListenEndpoint endpoint = parse_listen_endpoint(description);
  auto address = asio::ip::make_address(endpoint.interface);
  auto acceptor = std::make_shared<tcp::acceptor>(impl_->executor);
  tcp::endpoint where(address, endpoint.port);
  acceptor->open(where.protocol());
  acceptor->set_option(tcp::acceptor::reuse_address(true));
  acceptor->bind(where);
  acceptor->listen(endpoint.backlog);
  impl_->acceptors.push_back(acceptor);
  if (impl_->listening) asio::co_spawn(impl_->executor, impl_->accept_loop(acceptor), asio::detached);
  return acceptor->local_endpoint().port();
}

void Tub::listen_with(std::shared_ptr<StreamListener> listener) {
  impl_->stream_listeners.push_back(listener);
  if (impl_->listening) impl_->start_listener(listener);
}

void Tub::set_connection_handlers(std::map<std::string, ConnectionHandler> handlers) {
  impl_->handlers = std::move(handlers);
}

const std::map<std::string, ConnectionHandler>& Tub::connection_handlers() const {
  return impl_->handlers;
}

// Example: " tcp:a:1 , ,tcp:b:2" becomes {"tcp:a:1", "tcp:b:2"}.
void Tub::set_location(const std::string& hints) {
  std::vector<std::string> parsed;
  std::stringstream list(hints);
  std::string hint;
  while (std::getline(list, hint, ',')) {
    hint = trim(hint);
    if (!hint.empty()) parsed.push_back(hint);
  }
  set_location(std::move(parsed));
}

void Tub::set_location(std::vector<std::string> hints) { impl_->hints = std::move(hints); }

const std::vector<std::string>& Tub::location_hints() const { return impl_->hints; }

// The furl is parsed back before the object is stored, so a refused registration leaves the
// registry unchanged.
std::string Tub::register_reference(std::shared_ptr<Referenceable> object,
                                    std::optional<std::string> swissnum) {
  std::string name = swissnum ? *swissnum : new_swissnum();
  std::string furl = Furl{tub_id(), impl_->hints, name}.to_string();
  // A swissnum or location the furl grammar cannot carry would make an unusable furl.
  try {
    parse_furl(furl);
  } catch (const BadFurlError& e) {
    throw std::invalid_argument(std::string("cannot register: ") + e.what());
  }
  impl_->swissnums[swissnum_key(name)] = std::move(object);
  return furl;
}

// The stored swissnum is reused only when the furl in the file names this tub. A missing file, an
// unreadable one, a malformed furl or another tub's furl all get a fresh swissnum, and the file is
// always rewritten.
std::string Tub::register_persistent_reference(std::shared_ptr<Referenceable> object,
                                               const std::filesystem::path& furl_file) {
  std::optional<std::string> swissnum;
  std::ifstream in(furl_file);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    try {
      Furl old = parse_furl(trim(text.str()));
      if (old.tub_id == tub_id()) swissnum = old.swissnum;
    } catch (const BadFurlError&) {
      log("the furl file " + furl_file.filename().string() + " is malformed: made a new furl");
    }
  }
  std::string furl = register_reference(std::move(object), swissnum);
  write_private_file(furl_file, furl + "\n");
  return furl;
}

bool Tub::unregister_reference(const std::string& furl) {
  // Only the furl's swissnum is used; its tub ID is not compared with this tub's. parse_furl's
  // exceptions propagate.
  return impl_->swissnums.erase(swissnum_key(parse_furl(furl).swissnum)) > 0;
}

// impl copies the shared pointer, so Impl outlives the Tub across these awaits. A furl naming this
// tub is refused before any connection is looked up.
asio::awaitable<RemoteReference> Tub::get_reference(std::string furl_text,
                                                    const InterfaceSchema* expected,
                                                    ConnectionAttempt* attempt) {
  auto impl = impl_;
  Furl furl = parse_furl(furl_text);
  ConnectionAttempt local_attempt;
  ConnectionAttempt& report = attempt ? *attempt : local_attempt;
  if (furl.tub_id == tub_id()) throw ConnectionFailure("the furl names this tub itself");
  auto connection = co_await impl->connection_to(furl, report);
  RemoteReference reference;
  try {
    reference = co_await connection->get_object(furl.swissnum);
  } catch (const RemoteFailure& failure) {
    // A refusal by the peer's Bootstrap, such as an unknown swissnum, surfaces as
    // ConnectionFailure rather than RemoteFailure.
    throw ConnectionFailure("the peer refused the furl: " + failure.text());
  }
  if (expected) {
    // Interfaces are matched by name only. On a match the expected schema is attached, and later
    // calls on the reference are checked against it.
    if (reference.interface_name() != expected->name()) {
      throw Violation("expected an object of " + expected->name() + ", the furl names one of " +
                      reference.interface_name());
    }
    reference.imported()->schema = expected;
  }
  co_return reference;
}

std::unique_ptr<Reconnector> Tub::connect_to(std::string furl, const InterfaceSchema* expected,
                                             std::function<void(RemoteReference)> on_connected) {
  auto reconnector =
      std::make_unique<Reconnector>(*this, std::move(furl), expected, std::move(on_connected));
  reconnector->start();
  return reconnector;
}

// Counts every connection in all, including older connections to a peer that a newer one replaced
// and that have not closed yet.
std::size_t Tub::connection_count() const { return impl_->all.size(); }

std::size_t Tub::pending_handshake_count() const { return impl_->pending_handshakes; }

// stopped is cleared so that a tub started again accepts and dials. Every acceptor and stream
// listener registered before start gets its loop here.
asio::awaitable<void> Tub::on_start() {
  impl_->listening = true;
  impl_->stopped = false;
  for (auto& acceptor : impl_->acceptors) {
    asio::co_spawn(impl_->executor, impl_->accept_loop(acceptor), asio::detached);
  }
  for (auto& listener : impl_->stream_listeners) impl_->start_listener(listener);
  co_return;
}

// listening is cleared first so that stream loops exit. shutdown empties the acceptor and listener
// lists, so a later start listens only on endpoints added again after this stop.
asio::awaitable<void> Tub::on_stop() {
  impl_->listening = false;
  impl_->shutdown();
  co_return;
}

}  // namespace remote

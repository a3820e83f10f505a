/*
 * Implements the broker's object for one storage server. create() describes the server and builds
 * its storage interface. start_connecting() builds a private tub whose handlers and dialled hints
 * come from the listener settings and overrides. Each connection the reconnector reports passes
 * through got_connection, which fetches and checks the version record before it installs the
 * reference. got_connection, lost and stop_connecting all share a generation counter, so a
 * connection or disconnect notice that is no longer current does nothing. Observers run after each
 * accepted connection and each loss, and stop_connecting ends the cycle, retiring the tub on a
 * later loop turn.
 */
#include "ferrowind/grid/native_storage_server.hpp"

#include "ferrowind/grid/bounded_call.hpp"
#include "ferrowind/grid/introducer_schema.hpp"
#include "ferrowind/storage/storage_schema.hpp"
#include "ferrowind/storage/storage_server.hpp"
#include "ferrowind/util/base32.hpp"
#include "remote/failure.hpp"
#include "remote/furl.hpp"
#include "remote/reconnector.hpp"
#include "remote/tub.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/structured_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace ferrowind::grid {

namespace asio = boost::asio;
using remote::Value;

namespace {

constexpr const char* FACILITY = "varno.storage_broker";

// Every message goes out under this file's facility, at the operational level unless a caller asks
// for another.
void log(const std::string& message, runtime::Level level = runtime::Level::OPERATIONAL) {
  runtime::log_msg(message, level, FACILITY);
}

// A server became usable: connected and its version record accepted. Names only (the
// server's ID is its public key), never a reference.
const runtime::MessageType SERVER_CONNECTED(
    "varno:storage-broker:server-connected",
    {{"server_id", runtime::FieldType::Text}, {"nickname", runtime::FieldType::Text}},
    "A storage server is connected and in use.");

// Evaluated once to build VERSION_DEFAULTS. Because its "available-space" is None,
// get_available_space on this record falls through to the immutable size and reports 4294967295,
// and the record passes is_usable_version_record.
Value make_version_defaults() {
  Value::Entries protocol;
  protocol.emplace_back(Value::bytes("maximum-immutable-share-size"),
                        Value::unsigned_integer(4294967295u));
  protocol.emplace_back(Value::bytes("maximum-mutable-share-size"),
                        Value::unsigned_integer(2000000000u));
  protocol.emplace_back(Value::bytes("tolerates-immutable-read-overrun"), Value::boolean(false));
  protocol.emplace_back(Value::bytes("delete-mutable-shares-with-zero-length-writev"),
                        Value::boolean(false));
  protocol.emplace_back(Value::bytes("available-space"), Value::none());
  Value::Entries record;
  record.emplace_back(Value::bytes(storage::STORAGE_PROTOCOL_ID), Value::dict(std::move(protocol)));
  record.emplace_back(Value::bytes("application-version"),
                      Value::bytes("unknown: no get_version()"));
  return Value::dict(std::move(record));
}

// Returns nullptr both when the protocol key is missing and when its value is not a dict, so
// callers need no further kind check.
const Value* protocol_section(const Value& record) {
  const Value* section = dict_entry(record, storage::STORAGE_PROTOCOL_ID);
  return section && section->kind() == Value::Kind::Dict ? section : nullptr;
}

// Yields a size only for a non-negative integer. None, negative numbers and other kinds all yield
// nothing, which lets get_available_space fall through to its next key.
std::optional<std::uint64_t> size_entry(const Value& section, std::string_view key) {
  const Value* entry = dict_entry(section, key);
  if (!entry || entry->kind() != Value::Kind::Integer || entry->integer_is_negative()) {
    return std::nullopt;
  }
  return entry->as_uint64();
}

// The furl with only the hints that some available handler takes; the others, with the
// reason, go to `undialled`.
std::string dialable_furl(const std::string& furl, const HandlerMap& handlers,
                          const std::map<std::string, remote::ConnectionHandler>& available,
                          std::map<std::string, std::string>& undialled) {
  remote::Furl parsed = remote::parse_furl(furl);
  std::vector<std::string> kept;
  // Each hint is sorted by its type. A "tor" hint with no "tor" entry in handlers is recorded as
  // having no handler. One whose handler name is missing from `available` is recorded as
  // unavailable, and only the rest are kept.
  for (const std::string& hint : parsed.hints) {
    std::string type = remote::hint_type(hint);
    auto handler = handlers.find(type);
    if (handler == handlers.end()) {
      undialled[hint] = "no handler for hint type '" + type + "'";
    } else if (!available.contains(handler->second)) {
      undialled[hint] = "handler '" + handler->second + "' is not available here";
    } else {
      kept.push_back(hint);
    }
  }
  // Only the hint list changes; everything else in the parsed furl is written back as parsed, and
  // the kept hints stay in their original order.
  parsed.hints = std::move(kept);
  return parsed.to_string();
}

}  // namespace

const Value VERSION_DEFAULTS = make_version_defaults();

// Checks only the keys it knows. Missing size keys are accepted, but present ones must be
// non-negative integers. For example, a protocol section holding only available-space None passes,
// while maximum-mutable-share-size -1 fails.
bool is_usable_version_record(const Value& record) {
  if (record.kind() != Value::Kind::Dict) return false;
  const Value* section = protocol_section(record);
  if (!section) return false;
  for (std::string_view key : {"maximum-immutable-share-size", "maximum-mutable-share-size"}) {
    const Value* entry = dict_entry(*section, key);
    if (entry && (entry->kind() != Value::Kind::Integer || entry->integer_is_negative())) {
      return false;
    }
  }
  const Value* space = dict_entry(*section, "available-space");
  if (space && !space->is_none() &&
      (space->kind() != Value::Kind::Integer || space->integer_is_negative())) {
    return false;
  }
  return true;
}

std::string StubServer::get_name() const { return util::b2a(serverid_).substr(0, 8); }
std::string StubServer::get_longname() const { return util::b2a(serverid_); }

NativeStorageServer::NativeStorageServer(std::string server_id, Announcement announcement,
                                         HandlerMap overrides, ServerDescription description,
                                         ListenerSettings listener,
                                         asio::any_io_executor executor, runtime::Clock& clock)
    : server_id_(std::move(server_id)),
      announcement_(std::move(announcement)),
      overrides_(std::move(overrides)),
      description_(std::move(description)),
      listener_(std::move(listener)),
      executor_(std::move(executor)),
      clock_(clock) {
  // describe_server sets this flag only when neither the announcement nor the server ID yields a
  // seed, so the warning is logged once per object.
  if (description_.seed_from_server_id) {
    log("the server " + description_.name +
            " has no usable permutation seed: ordering it by the hash of its ID, which other "
            "clients may not do",
        runtime::Level::UNUSUAL);
  }
}

// Withdraws the disconnect watch and drops the reconnector, so no callback reaches this object
// after it is gone.
NativeStorageServer::~NativeStorageServer() { stop_connecting(); }

std::shared_ptr<NativeStorageServer> NativeStorageServer::create(
    const std::string& server_id, const Announcement& announcement, HandlerMap overrides,
    const StorageClientConfig& config, const InstalledPlugins& plugins, ListenerSettings listener,
    asio::any_io_executor executor, runtime::Clock& clock) {
  ServerDescription description = describe_server(server_id, announcement, config, plugins);
  auto server = std::make_shared<NativeStorageServer>(server_id, announcement,
                                                      std::move(overrides), std::move(description),
                                                      std::move(listener), std::move(executor),
                                                      clock);
  std::weak_ptr<NativeStorageServer> weak = server;
  // The storage interface receives a function rather than a reference. It reads rref_ through a
  // weak pointer on each call, so it follows reconnections and gives an invalid reference once the
  // server is destroyed, without keeping the server alive.
  auto current = [weak] {
    auto self = weak.lock();
    return self ? self->rref_ : remote::RemoteReference();
  };
  // The null storage gets no interface, so storage_ stays empty and get_storage_server returns
  // nullptr for it.
  if (server->description_.system == StorageSystem::Anonymous) {
    server->storage_ = std::make_shared<AnonymousStorageServer>(current);
  } else if (server->description_.system == StorageSystem::Plugin) {
    server->storage_ = server->description_.plugin->get_storage_client(
        server->description_.plugin_options, server->announcement_, current);
  }
  return server;
}

void NativeStorageServer::start_connecting(std::function<void()> trigger) {
  // A repeated call while a reconnector exists does nothing, and so does any call for the null
  // storage.
  if (description_.system == StorageSystem::Null || reconnector_) return;
  trigger_ = std::move(trigger);
  HandlerMap handlers = listener_.default_handlers;
  // Overrides replace the default entry for their hint type. For example, defaults {tcp: tcp} plus
  // the override {tor: tor} give both entries.
  for (const auto& [type, handler] : overrides_) handlers[type] = handler;
  // Cleared before recomputing, so the status lists only the hints of this furl.
  undialled_hints_.clear();
  std::string furl = dialable_furl(description_.furl, handlers, listener_.available, undialled_hints_);
  tub_ = listener_.make_tub();
  // The tub receives handler objects keyed by hint type, only for handlers available here; these
  // are exactly the types of the hints kept in the furl.
  std::map<std::string, remote::ConnectionHandler> by_type;
  for (const auto& [type, name] : handlers) {
    auto handler = listener_.available.find(name);
    if (handler != listener_.available.end()) by_type[type] = handler->second;
  }
  tub_->set_connection_handlers(std::move(by_type));
  // Only anonymous-storage connections are checked against the storage schema; plugin connections
  // pass no schema.
  const remote::InterfaceSchema* schema =
      description_.system == StorageSystem::Anonymous ? &storage::storage_server_schema() : nullptr;
  std::weak_ptr<NativeStorageServer> weak = weak_from_this();
  // The callback holds only a weak pointer, so the reconnector does not keep the server alive.
  reconnector_ = tub_->connect_to(furl, schema, [weak](remote::RemoteReference reference) {
    if (auto self = weak.lock()) self->connected(std::move(reference));
  });
}

void NativeStorageServer::connected(remote::RemoteReference reference) {
  // shared_from_this keeps the object alive for the whole coroutine. The generation captured here
  // lets got_connection detect, after its await, that a stop or a newer connection happened
  // meanwhile.
  asio::co_spawn(executor_, got_connection(shared_from_this(), std::move(reference), generation_),
                 asio::detached);
}

asio::awaitable<void> NativeStorageServer::got_connection(std::shared_ptr<NativeStorageServer> self,
                                                          remote::RemoteReference reference,
                                                          std::uint64_t generation) {
  log("got connection to " + self->get_name() + ", getting versions");
  // Posted rather than called, so the trigger runs on a later loop turn and cannot re-enter this
  // coroutine.
  if (self->trigger_) asio::post(self->executor_, self->trigger_);
  try {
    Value record;
    try {
      record = co_await call_within(reference, "get_version", {}, VERSION_TIMEOUT);
    } catch (const remote::RemoteFailure& failure) {
      // Only a missing method falls back to the defaults. A timeout or any other failure reaches
      // the outer catch, and the connection is not used.
      if (failure.kind() != "remote.UnknownMethod") throw;
      record = VERSION_DEFAULTS;
    }
    if (!is_usable_version_record(record)) {
      log("the version record of " + self->get_name() + " is malformed: not using the server",
          runtime::Level::WEIRD);
      co_return;
    }
    // Stopped, or replaced by a later connection, while waiting.
    if (generation != self->generation_ || !self->reconnector_ || !reference.connected()) {
      co_return;
    }
    // The token belongs to the previous reference, so it is withdrawn through rref_ before rref_
    // is replaced.
    if (self->watch_) self->rref_.dont_notify_on_disconnect(self->watch_);
    self->version_ = std::move(record);
    self->last_connect_time_ = self->clock_.now();
    self->rref_ = reference;
    self->connected_ = true;
    log("connected to " + self->get_name());
    SERVER_CONNECTED.log({{"server_id", self->get_longname()}, {"nickname", self->get_nickname()}});
    // The increment makes the previous loss watch and any got_connection still waiting on an older
    // reference see a mismatch. The new watch captures the new value.
    std::uint64_t current = ++self->generation_;
    std::weak_ptr<NativeStorageServer> weak = self;
    self->watch_ = reference.notify_on_disconnect([weak, current] {
      if (auto s = weak.lock()) s->lost(current);
    });
    self->notify_observers();
  } catch (const std::exception& e) {
    log("failed to use the connection to " + self->get_name() + ": " + e.what(),
        runtime::Level::UNUSUAL);
  }
}

void NativeStorageServer::lost(std::uint64_t generation) {
  // Ignores a notice from an earlier reference, or one arriving after a stop, since both changed
  // generation_. rref_ is kept, so get_rref still answers until the next connection.
  if (generation != generation_ || !connected_) return;
  log("lost connection to " + get_name());
  watch_ = 0;
  last_loss_time_ = clock_.now();
  connected_ = false;
  notify_observers();
}

void NativeStorageServer::notify_observers() {
  // An observer may add observers.
  std::vector<std::function<void()>> observers = observers_;
  // An exception from one observer is logged, and the remaining observers still run.
  for (const auto& observer : observers) {
    try {
      observer();
    } catch (const std::exception& e) {
      log(std::string("a status subscriber failed: ") + e.what(), runtime::Level::WEIRD);
    }
  }
}

std::shared_ptr<IStorageServer> NativeStorageServer::get_storage_server() const {
  // Depends on a reference existing, not on connected_, so the interface stays on offer after a
  // loss.
  return rref_.valid() ? storage_ : nullptr;
}

const Value* NativeStorageServer::get_version() const { return version_ ? &*version_ : nullptr; }

ConnectionStatus NativeStorageServer::get_connection_status() const {
  if (!reconnector_) return ConnectionStatus::unstarted();
  std::optional<double> last_received;
  // The last-received time is passed only while connected; after a loss the status is built
  // without it.
  if (connected_ && rref_.valid()) last_received = rref_.last_received_time();
  ConnectionStatus status =
      connection_status_from(reconnector_->status(), last_received, clock_.now());
  // Undialled hints are added so the status shows why they were never tried.
  for (const auto& [hint, why] : undialled_hints_) status.non_connected_statuses[hint] = why;
  return status;
}

std::optional<std::uint64_t> NativeStorageServer::get_available_space() const {
  if (!version_) return std::nullopt;
  const Value* section = protocol_section(*version_);
  if (!section) return std::nullopt;
  // For example, a record with available-space 500 reports 500, while one with None reports its
  // maximum-immutable-share-size.
  if (auto space = size_entry(*section, "available-space")) return space;
  return size_entry(*section, "maximum-immutable-share-size");
}

void NativeStorageServer::on_status_changed(std::function<void()> observer) {
  observers_.push_back(std::move(observer));
}

void NativeStorageServer::stop_connecting() {
  // Bumping generation_ turns any pending got_connection and any late loss callback into no-ops.
  if (watch_) rref_.dont_notify_on_disconnect(watch_);
  watch_ = 0;
  ++generation_;
  connected_ = false;
  reconnector_.reset();
  if (tub_) {
    // The reconnector may have an attempt queued that has not started yet and will use the
    // tub when it does: the tub goes on a later turn of the loop, after that attempt began.
    std::shared_ptr<remote::Tub> retired(std::move(tub_));
    asio::post(executor_, [retired] {});
  }
}

void NativeStorageServer::try_to_connect() {
  // Does nothing when there is no reconnector, whether the server was never started or has been
  // stopped.
  if (reconnector_) reconnector_->reset();
}

}  // namespace ferrowind::grid

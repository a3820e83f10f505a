/*
 * Implements IntroducerClient through a shared Impl, which is also the object the introducer calls
 * announce_v2 on. start() hands the furl to the tub's reconnector and spawns one direct attempt
 * bounded by INTRODUCER_CALL_TIMEOUT; if that attempt fails, the cache is loaded. got_connection
 * checks each connection from the reconnector with get_version, and only then does use_connection
 * republish and resubscribe. An inbound announcement that passes receive's checks is stored in
 * inbound and passed synchronously to local callbacks, and the cache is marked dirty;
 * cache_changed writes it at most once per interval. Coroutines hold weak pointers or their own
 * arguments, so they can outlive a stopped client, and connection_generation makes old disconnect
 * notices do nothing.
 */
#include "ferrowind/grid/introducer_client.hpp"

#include "ferrowind/util/durable_file.hpp"
#include "ferrowind/config/config.hpp"
#include "ferrowind/grid/announcement_cache.hpp"
#include "ferrowind/grid/bounded_call.hpp"
#include "ferrowind/grid/introducer_schema.hpp"
#include "ferrowind/util/quote_output.hpp"
#include "remote/failure.hpp"
#include "remote/reconnector.hpp"
#include "remote/referenceable.hpp"
#include "remote/tub.hpp"
#include "runtime/clock.hpp"
#include "runtime/event.hpp"
#include "runtime/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cmath>
#include <exception>
#include <set>

namespace ferrowind::grid {

namespace asio = boost::asio;
using remote::Value;

namespace {

constexpr const char* FACILITY = "varno.introducer_client";

// Logs at OPERATIONAL unless a level is given, always under this client's facility.
void log(const std::string& message, runtime::Level level = runtime::Level::OPERATIONAL) {
  runtime::log_msg(message, level, FACILITY);
}

// The publisher's canary: an object with no methods whose connection going away tells the
// introducer that this node left.
class Canary final : public remote::Referenceable {
 public:
  Canary() : Referenceable(canary_schema()) {}
};

// One direct connection attempt, which the waiter may give up on.
struct AttemptState {
  explicit AttemptState(asio::any_io_executor executor) : done(std::move(executor)) {}
  runtime::Event done;
  // Set only after failure is stored, and connect_within reads failure only once this is true.
  bool finished = false;
  std::exception_ptr failure;
};

// One entry per published service. The signing key is kept so that each later publish can re-sign
// this entry with the new seqnum and nonce.
struct Outbound {
  Announcement announcement;
  crypto::ed25519::PrivateKey signing_key;
  SignedAnnouncement signed_announcement;
};

}  // namespace

// A Referenceable so that it can be handed to the introducer in subscribe_v2, and
// enable_shared_from_this because coroutines, timers and disconnect callbacks need shared or weak
// pointers to it.
struct IntroducerClient::Impl final : remote::Referenceable, std::enable_shared_from_this<Impl> {
  Impl(remote::Tub& t, std::string f, std::string n, std::string v, std::string o, Sequencer s,
       std::filesystem::path c)
      : Referenceable(subscriber_client_schema()),
        tub(t),
        furl(std::move(f)),
        nickname(std::move(n)),
        my_version(std::move(v)),
        oldest_supported(std::move(o)),
        sequencer(std::move(s)),
        cache_path(std::move(c)),
        canary(std::make_shared<Canary>()) {
    // args[0] is a list of signed announcements. A throw from converting one, or from announce_v2
    // (such as UnknownKeyError), leaves this handler instead of returning the empty Value.
    define("announce_v2", [this](std::vector<Value> args) -> asio::awaitable<Value> {
      std::vector<SignedAnnouncement> announcements;
      for (const Value& item : args[0].items()) {
        announcements.push_back(signed_announcement_from_value(item));
      }
      announce_v2(announcements);
      co_return Value();
    });
  }

  remote::Tub& tub;
  std::string furl;
  std::string nickname;
  std::string my_version;
  std::string oldest_supported;
  Sequencer sequencer;
  std::filesystem::path cache_path;
  std::shared_ptr<Canary> canary;

  std::map<std::string, Outbound> outbound;
  std::map<std::string, std::vector<AnnouncementCallback>> subscribers;
  // Services already sent subscribe_v2 on the current connection. It is cleared on every new or
  // lost connection, so that subscribe_everything sends each of them again.
  std::set<std::string> subscribed_at_introducer;
  // At most one announcement per (service name, announcing key); receive decides what replaces
  // what.
  std::map<AnnouncementIndex, InboundAnnouncement> inbound;
  remote::RemoteReference publisher;
  // Raised by each use_connection and captured by that connection's disconnect callback, so that
  // lost() can tell whether the notice belongs to the current connection.
  std::uint64_t connection_generation = 0;
  // Zero means no disconnect callback is registered.
  remote::DisconnectToken watch = 0;
  std::optional<std::int64_t> since;
  std::unique_ptr<remote::Reconnector> reconnector;
  std::string last_error;
  IntroducerClientCounters counters;
  bool running = false;
  // Cache writes: at most one per CACHE_WRITE_INTERVAL; changes in between are written
  // together when it ends (or when the client stops).
  bool cache_dirty = false;
  std::optional<double> last_cache_write;
  // Non-null while a delayed write is scheduled; cache_changed schedules no second one while it is
  // set.
  std::unique_ptr<runtime::DelayedCall> pending_cache_write;

  double now() const { return tub.clock().now(); }
  // Floors the clock time, so 12.7 becomes 12.
  std::int64_t whole_now() const { return static_cast<std::int64_t>(std::floor(now())); }

  // --- connecting -------------------------------------------------------------------------

  void start() {
    // Set before anything is spawned, because first_attempt, got_connection and announce_v2 all
    // check it.
    running = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    // Captures only a weak pointer, so the reconnector's callback neither keeps Impl alive nor
    // calls it once it is gone.
    reconnector = tub.connect_to(furl, &introducer_service_schema(), [weak](remote::RemoteReference r) {
      if (auto self = weak.lock()) self->connected(std::move(r));
    });
    asio::co_spawn(tub.executor(), first_attempt(weak_from_this()), asio::detached);
  }

  void stop() {
    // Cleared first, so that coroutines still running (first attempt, version check, inbound
    // calls) do nothing after they resume.
    running = false;
    pending_cache_write.reset();
    // Writes now any change that is still waiting for its interval, so that stopping does not
    // leave the change unwritten.
    if (cache_dirty) write_cache();
    reconnector.reset();
    // Unregistered before publisher is dropped, so that lost() is not called for this reference.
    if (watch) publisher.dont_notify_on_disconnect(watch);
    watch = 0;
    publisher = remote::RemoteReference();
    subscribed_at_introducer.clear();
  }

  // The direct first attempt. Runs on a later turn of the loop than start(): it touches the
  // tub only while the client still runs (the tub outlives a running client).
  static asio::awaitable<void> first_attempt(std::weak_ptr<Impl> weak) {
    std::string failure;
    try {
      co_await connect_within(weak, INTRODUCER_CALL_TIMEOUT);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Locked only after the wait, because the client may be gone or stopped by then.
    auto self = weak.lock();
    // The cache is loaded only when the attempt failed and the client still runs. A successful
    // direct attempt's reference is not used here; connections reach the client only through the
    // reconnector's callback.
    if (!failure.empty() && self && self->running) {
      log("Initial Introducer connection failed: perhaps it's down", runtime::Level::WEIRD);
      self->load_cache();
    }
  }

  void connected(remote::RemoteReference reference) {
    // Holds a shared_ptr, so Impl stays alive for the whole version check even if the client stops
    // meanwhile.
    asio::co_spawn(tub.executor(), got_connection(shared_from_this(), std::move(reference)),
                   asio::detached);
  }

  static asio::awaitable<void> got_connection(std::shared_ptr<Impl> self,
                                              remote::RemoteReference reference) {
    log("connected to introducer, getting versions");
    Value record;
    try {
      record = co_await call_within(reference, "get_version", {}, INTRODUCER_CALL_TIMEOUT);
    } catch (const remote::RemoteFailure& failure) {
      // An introducer that lacks get_version is judged by the default version record. Any other
      // remote failure refuses the connection.
      if (failure.kind() != "remote.UnknownMethod") {
        self->refuse_connection(std::string("the introducer's get_version failed: ") + failure.what());
        co_return;
      }
      record = default_introducer_version_record();
    } catch (const std::exception& e) {
      self->refuse_connection(std::string("the introducer's get_version failed: ") + e.what());
      co_return;
    }
    if (!speaks_introducer_protocol(record)) {
      self->refuse_connection("the introducer does not speak " +
                              std::string(INTRODUCER_PROTOCOL_ID));
      co_return;
    }
    // Checked again after the wait: the client may have stopped or the connection may have
    // dropped, and neither should be installed as publisher.
    if (!self->running || !reference.connected()) co_return;
    self->use_connection(std::move(reference));
  }

  // Only records and logs. The reference is not used, and whatever publisher held before is left
  // as it was.
  void refuse_connection(const std::string& why) {
    last_error = why;
    log("introducer refused: " + why, runtime::Level::WEIRD);
  }

  void use_connection(remote::RemoteReference reference) {
    // The previous reference's watch is removed, so its later loss does not clear the new
    // publisher.
    if (watch) publisher.dont_notify_on_disconnect(watch);
    last_error.clear();
    publisher = std::move(reference);
    // since marks connections as well as losses.
    since = whole_now();
    // Cleared so that subscribe_everything below sends every wanted service on this connection.
    subscribed_at_introducer.clear();
    // The first connection gets 1 and the next gets 2, so a late disconnect notice carrying 1 is
    // then ignored in lost().
    std::uint64_t generation = ++connection_generation;
    std::weak_ptr<Impl> weak = weak_from_this();
    watch = publisher.notify_on_disconnect([weak, generation] {
      if (auto self = weak.lock()) self->lost(generation);
    });
    publish_everything();
    subscribe_everything();
  }

  void lost(std::uint64_t generation) {
    // Ignores notices from older connections and a publisher that is already dropped.
    if (generation != connection_generation || !publisher.valid()) return;
    log("bummer, we've lost our connection to the introducer", runtime::Level::UNUSUAL);
    watch = 0;
    publisher = remote::RemoteReference();
    since = whole_now();
    subscribed_at_introducer.clear();
  }

  // --- publishing -------------------------------------------------------------------------

  void publish(const std::string& service_name, const Announcement& service_keys,
               const crypto::ed25519::PrivateKey& signing_key) {
    // Called once per publish; every outbound entry gets this same seqnum and nonce.
    auto [seqnum, nonce] = sequencer();
    Announcement announcement = Announcement::object();
    announcement["version"] = 0;
    announcement["nickname"] = nickname;
    announcement["app-versions"] = Announcement::array();
    announcement["my-version"] = my_version;
    announcement["oldest-supported"] = oldest_supported;
    announcement["service-name"] = service_name;
    // service_keys are applied after the common keys and may override them. A non-object is
    // ignored.
    if (service_keys.is_object()) {
      for (const auto& [key, value] : service_keys.items()) announcement[key] = value;
    }
    // Sign everything first, so that a failure leaves the outbound set as it was.
    std::map<std::string, Outbound> fresh = outbound;
    // Replaces only this service's entry; the other services keep theirs and are re-signed below
    // with the new number.
    fresh.insert_or_assign(service_name,
                           Outbound{std::move(announcement), signing_key, SignedAnnouncement{}});
    for (auto& [name, entry] : fresh) {
      entry.announcement["seqnum"] = seqnum;
      entry.announcement["nonce"] = nonce;
      entry.signed_announcement = sign_announcement(entry.announcement, entry.signing_key);
    }
    outbound = std::move(fresh);
    // When not connected, use_connection sends everything on the next connection.
    if (publisher.valid()) publish_everything();
  }

  void publish_everything() {
    for (const auto& [name, entry] : outbound) {
      // Counts one message per announcement sent, so a publish with three services counts three.
      counters.outbound_message += 1;
      asio::co_spawn(tub.executor(),
                     send_publish(publisher, entry.signed_announcement, canary, name),
                     asio::detached);
    }
  }

  static asio::awaitable<void> send_publish(remote::RemoteReference publisher,
                                            SignedAnnouncement signed_announcement,
                                            std::shared_ptr<Canary> canary,
                                            std::string service_name) {
    try {
      std::vector<Value> args;
      args.push_back(signed_announcement_to_value(signed_announcement));
      args.push_back(Value::local(canary));
      // A failure is only logged. The announcement is sent again on the next connection or the
      // next publish.
      co_await call_within(publisher, "publish_v2", std::move(args), INTRODUCER_CALL_TIMEOUT);
    } catch (const std::exception& e) {
      log("publish of [" + util::quote_output(service_name, false) + "] failed: " + e.what(),
          runtime::Level::UNUSUAL);
    }
  }

  // --- subscribing ------------------------------------------------------------------------

  void subscribe_to(const std::string& service_name, AnnouncementCallback callback) {
    // Callbacks are appended without any duplicate check, so one callback added twice is called
    // twice.
    subscribers[service_name].push_back(callback);
    // subscribe_everything sends only services not yet marked, so a second callback for a service
    // already subscribed sends nothing.
    if (publisher.valid()) subscribe_everything();
    // Replays the stored announcements of this service to the new callback only.
    for (const auto& [index, stored] : inbound) {
      if (index.first == service_name) call_subscriber(callback, stored.key, stored.announcement);
    }
  }

  Value subscriber_info() const {
    Value::Entries info;
    info.emplace_back(Value::bytes("version"), Value::integer(0));
    info.emplace_back(Value::bytes("nickname"), Value::text(nickname));
    info.emplace_back(Value::bytes("app-versions"), Value::list({}));
    info.emplace_back(Value::bytes("my-version"), Value::text(my_version));
    info.emplace_back(Value::bytes("oldest-supported"), Value::text(oldest_supported));
    return Value::dict(std::move(info));
  }

  void subscribe_everything() {
    for (const auto& [service_name, callbacks] : subscribers) {
      // Marked before the call is sent, so a subscribe_v2 that fails stays marked until the next
      // connection clears the set.
      if (subscribed_at_introducer.contains(service_name)) continue;
      subscribed_at_introducer.insert(service_name);
      std::vector<Value> args;
      // Hands Impl itself to the introducer, which is where its announce_v2 calls arrive.
      args.push_back(Value::local(shared_from_this()));
      args.push_back(Value::bytes(service_name));
      args.push_back(subscriber_info());
      asio::co_spawn(tub.executor(), send_subscribe(publisher, std::move(args), service_name),
                     asio::detached);
    }
  }

  static asio::awaitable<void> send_subscribe(remote::RemoteReference publisher,
                                              std::vector<Value> args, std::string service_name) {
    try {
      // The introducer answers once it has delivered what it holds, which may take a while.
      co_await call_within(publisher, "subscribe_v2", std::move(args), 2 * DELIVERY_TIMEOUT);
    } catch (const std::exception& e) {
      log("subscription to [" + util::quote_output(service_name, false) + "] failed: " + e.what(),
          runtime::Level::UNUSUAL);
    }
  }

  // Only std::exception is caught, so a callback's failure is logged and does not stop delivery to
  // the others.
  static void call_subscriber(const AnnouncementCallback& callback, const std::string& key,
                              const Announcement& announcement) {
    try {
      callback(key, announcement);
    } catch (const std::exception& e) {
      log(std::string("a subscriber failed on an announcement: ") + e.what(), runtime::Level::WEIRD);
    }
  }

  void deliver(const std::string& service_name, const std::string& key,
               const Announcement& announcement) {
    auto it = subscribers.find(service_name);
    if (it == subscribers.end()) return;
    // A callback may subscribe again, which would move the list.
    std::vector<AnnouncementCallback> callbacks = it->second;
    for (const auto& callback : callbacks) call_subscriber(callback, key, announcement);
  }

  // --- receiving --------------------------------------------------------------------------

  void announce_v2(const std::vector<SignedAnnouncement>& announcements) {
    // After stop the call is ignored without being counted.
    if (!running) return;
    counters.inbound_message += 1;
    bool changed = false;
    try {
      for (const SignedAnnouncement& signed_announcement : announcements) {
        // Every announcement is tried; changed becomes true if any of them was stored.
        changed |= receive(signed_announcement);
      }
    } catch (...) {
      // Announcements stored before the throw still reach the cache before the failure is
      // rethrown.
      if (changed) cache_changed();
      throw;
    }
    if (changed) cache_changed();
  }

  // True when the announcement was stored. Throws UnknownKeyError.
  bool receive(const SignedAnnouncement& signed_announcement) {
    // Counted before any check, so rejected announcements are counted too.
    counters.inbound_announcement += 1;
    UnsignedAnnouncement checked;
    try {
      checked = unsign_announcement(signed_announcement);
    } catch (const UnknownKeyError&) {
      log("inbound announcement without a v0- signature or key: " +
              describe_signed(signed_announcement),
          runtime::Level::WEIRD);
      // Rethrown, which ends the whole announce_v2 call and skips the rest of its announcements.
      throw;
    } catch (const std::exception&) {
      log("bad signature on inbound announcement: " + describe_signed(signed_announcement),
          runtime::Level::WEIRD);
      // Any other failure drops only this announcement.
      return false;
    }
    const std::string service_name = service_name_of(checked.announcement);
    std::string description = describe_announcement(checked.announcement, checked.key);
    // Announcements for services without a local subscriber are never stored.
    if (!subscribers.contains(service_name)) {
      counters.wrong_service += 1;
      log("announcement for a service we don't care about [" + util::quote_output(service_name, false) +
              "]",
          runtime::Level::UNUSUAL);
      return false;
    }
    AnnouncementIndex index{service_name, checked.key};
    auto stored = inbound.find(index);
    // Null when nothing is stored for this (service, key), and judge_replacement gets that null.
    const Announcement* old = stored == inbound.end() ? nullptr : &stored->second.announcement;
    std::string shown = "[" + util::quote_output(service_name, false) + "]:" + description;
    switch (judge_replacement(old, checked.announcement)) {
      case Replacement::Duplicate:
        counters.duplicate_announcement += 1;
        log("reannouncement for " + shown + ", ignoring", runtime::Level::NOISY);
        return false;
      case Replacement::NoSeqnum:
        log("not replacing old announcement, no valid seqnum: " + shown, runtime::Level::UNUSUAL);
        return false;
      case Replacement::OldSeqnum:
        log("not replacing old announcement, new seqnum is too old (" +
                seqnum_text(checked.announcement) + " <= " + seqnum_text(*old) +
                ") (replay attack?): " + shown,
            runtime::Level::UNUSUAL);
        return false;
      case Replacement::Update:
        counters.update += 1;
        log("replacing old announcement: " + shown);
        break;
      case Replacement::New:
        // Only New adds a key to inbound, since Update replaces an existing one. This check
        // therefore keeps the map at MAX_STORED_ANNOUNCEMENTS or fewer.
        if (inbound.size() >= MAX_STORED_ANNOUNCEMENTS) {
          log("dropping announcement " + shown + ": " + std::to_string(inbound.size()) +
                  " are stored already",
              runtime::Level::WEIRD);
          return false;
        }
        counters.new_announcement += 1;
        log("new announcement " + shown);
        break;
    }
    // Stored before delivery, so a callback that calls subscribe_to already finds this
    // announcement in inbound.
    inbound[index] = InboundAnnouncement{checked.announcement, checked.key, now()};
    deliver(service_name, checked.key, checked.announcement);
    return true;
  }

  // --- the cache --------------------------------------------------------------------------

  void cache_changed() {
    cache_dirty = true;
    if (pending_cache_write) return;
    // With the last write at 100.0, an interval of 2 and now at 100.5, the wait is 1.5 and the
    // write is scheduled. At 103.0 the wait is -1 and the write happens at once. Before the first
    // write ever, the wait is 0.
    double wait = last_cache_write ? *last_cache_write + CACHE_WRITE_INTERVAL - now() : 0;
    if (wait <= 0) {
      write_cache();
      return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    // Captures only a weak pointer, so the timer does not keep Impl alive.
    pending_cache_write = tub.clock().call_later(wait, [weak] {
      auto self = weak.lock();
      if (!self) return;
      // Cleared before writing, so that changes after this point can schedule the next delayed
      // write.
      self->pending_cache_write.reset();
      if (self->cache_dirty) self->write_cache();
    });
  }

  void write_cache() {
    // Cleared and timed before the write is tried. A failed write is only logged, and the next
    // change measures its interval from this attempt.
    cache_dirty = false;
    last_cache_write = now();
    std::vector<CachedAnnouncement> entries;
    // Writes every stored announcement, in the inbound map's order.
    for (const auto& [index, stored] : inbound) {
      entries.push_back(CachedAnnouncement{stored.key, stored.announcement});
    }
    try {
      replace_file_durably(cache_path, render_announcement_cache(entries));
    } catch (const std::exception& e) {
      log("unable to write the announcement cache " + cache_path.string() + ": " + e.what(),
          runtime::Level::WEIRD);
    }
  }

  // Only delivers to local subscribers. Nothing is added to inbound or the counters, and nothing
  // marks the cache dirty.
  void load_cache() {
    std::optional<std::string> text;
    try {
      text = util::read_file_if_exists(cache_path);
    } catch (const std::exception&) {
      // A file that cannot be read is skipped without a log line.
      return;
    }
    if (!text) return;
    CacheContents contents;
    try {
      contents = parse_announcement_cache(*text);
    } catch (const InvalidCacheError& e) {
      log("Invalid cache file " + cache_path.string() + " ignored: " + e.what(),
          runtime::Level::WEIRD);
      return;
    }
    log("Using server data from cache");
    for (const std::string& line : contents.skipped) {
      log("announcement cache " + cache_path.string() + ": " + line, runtime::Level::WEIRD);
    }
    for (const CachedAnnouncement& entry : contents.entries) {
      // deliver ignores entries whose service has no local subscriber.
      deliver(service_name_of(entry.announcement), entry.key, entry.announcement);
    }
  }

  static asio::awaitable<void> connect_within(std::weak_ptr<Impl> weak, double seconds);
  static asio::awaitable<void> attempt(std::weak_ptr<Impl> weak,
                                       std::shared_ptr<AttemptState> state);
};

asio::awaitable<void> IntroducerClient::Impl::attempt(std::weak_ptr<Impl> weak,
                                                      std::shared_ptr<AttemptState> state) {
  try {
    auto self = weak.lock();
    // A missing or stopped client becomes this attempt's stored failure, not a throw into the
    // spawner.
    if (!self || !self->running) throw remote::DeadReferenceError("the client stopped");
    remote::Tub& tub = self->tub;
    std::string furl = self->furl;
    // Released before the long wait, so the attempt does not keep Impl alive. The tub reference is
    // still used, and that relies on the tub outliving a running client.
    self.reset();
    // The reference obtained is discarded; only success or failure matters here.
    co_await tub.get_reference(std::move(furl), &introducer_service_schema());
  } catch (...) {
    state->failure = std::current_exception();
  }
  state->finished = true;
  state->done.notify_all();
}

// Works like call_within: the attempt runs detached, and on timeout it is left running while the
// caller gets CallTimedOut.
asio::awaitable<void> IntroducerClient::Impl::connect_within(std::weak_ptr<Impl> weak,
                                                             double seconds) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<AttemptState>(executor);
  asio::co_spawn(executor, attempt(weak, state), asio::detached);
  auto deadline = runtime::Event::Clock::now() +
                  std::chrono::duration_cast<runtime::Event::Clock::duration>(
                      std::chrono::duration<double>(seconds));
  while (!state->finished) {
    if (!co_await state->done.wait_until(deadline) && !state->finished) {
      throw CallTimedOut("no connection to the introducer within the time limit");
    }
  }
  // A failure from get_reference reaches first_attempt as the exception it caught.
  if (state->failure) std::rethrow_exception(state->failure);
}

IntroducerClient::IntroducerClient(remote::Tub& tub, std::string introducer_furl,
                                   std::string nickname, std::string my_version,
                                   std::string oldest_supported, Sequencer sequencer,
                                   std::filesystem::path cache_path)
    : Service("introducer-client:" + cache_path.filename().string()),
      impl_(std::make_shared<Impl>(tub, std::move(introducer_furl), std::move(nickname),
                                   std::move(my_version), std::move(oldest_supported),
                                   std::move(sequencer), std::move(cache_path))) {
  declare_introducer_failure_kinds();
}

// Impl can outlive this object through the coroutines that hold it. The callbacks, with whatever
// they capture, are therefore dropped here and not when Impl goes.
IntroducerClient::~IntroducerClient() {
  impl_->stop();
  impl_->subscribers.clear();
}

void IntroducerClient::publish(const std::string& service_name, const Announcement& service_keys,
                               const crypto::ed25519::PrivateKey& signing_key) {
  impl_->publish(service_name, service_keys, signing_key);
}

void IntroducerClient::subscribe_to(const std::string& service_name,
                                    AnnouncementCallback callback) {
  impl_->subscribe_to(service_name, std::move(callback));
}

// publisher becomes valid only after a connection passes the version check.
bool IntroducerClient::connected_to_introducer() const { return impl_->publisher.valid(); }

ConnectionStatus IntroducerClient::connection_status() const {
  // The reconnector exists only between start() and stop().
  if (!impl_->reconnector) return ConnectionStatus::unstarted();
  std::optional<double> last_received;
  // The last-received time is reported only while a connection is in use.
  if (impl_->publisher.valid()) last_received = impl_->publisher.last_received_time();
  return connection_status_from(impl_->reconnector->status(), last_received, impl_->now());
}

std::optional<std::int64_t> IntroducerClient::get_since() const { return impl_->since; }

const std::string& IntroducerClient::last_error() const { return impl_->last_error; }

const IntroducerClientCounters& IntroducerClient::counters() const { return impl_->counters; }

// Returns a copy holding only the signed forms, keyed by service name.
std::map<std::string, SignedAnnouncement> IntroducerClient::signed_outbound() const {
  std::map<std::string, SignedAnnouncement> result;
  for (const auto& [name, entry] : impl_->outbound) result.emplace(name, entry.signed_announcement);
  return result;
}

std::map<AnnouncementIndex, InboundAnnouncement> IntroducerClient::inbound() const {
  return impl_->inbound;
}

asio::awaitable<void> IntroducerClient::on_start() {
  impl_->start();
  co_return;
}

asio::awaitable<void> IntroducerClient::on_stop() {
  impl_->stop();
  co_return;
}

std::filesystem::path introducer_cache_path(const config::Config& config, std::string_view petname) {
  // The needle has length 2, so NUL is searched for as well as "/". "main" passes and gives
  // "introducer_main_cache.yaml"; "a/b", "." and "" are rejected.
  bool plain = !petname.empty() && petname != "." && petname != ".." &&
               petname.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
  if (!plain) {
    throw config::ConfigValueError("Introducer petname " + util::quote_output(petname) +
                           " cannot be part of a file name");
  }
  return config.get_private_path("introducer_" + std::string(petname) + "_cache.yaml");
}

std::vector<std::unique_ptr<IntroducerClient>> create_introducer_clients(const config::Config& config,
                                                                         remote::Tub& tub,
                                                                         std::string my_version,
                                                                         Sequencer sequencer) {
  std::vector<std::unique_ptr<IntroducerClient>> clients;
  // One client per configured introducer, each with its own copy of sequencer and its own cache
  // file.
  for (const auto& [petname, entry] : config.get_introducer_configuration()) {
    clients.push_back(std::make_unique<IntroducerClient>(
        tub, entry.furl, config.nickname(), my_version, std::string(OLDEST_SUPPORTED_VERSION),
        sequencer, introducer_cache_path(config, petname)));
  }
  return clients;
}

}  // namespace ferrowind::grid

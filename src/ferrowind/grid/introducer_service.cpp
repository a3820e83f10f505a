/*
 * Implements the introducer as a remote object that stores signed announcements keyed by service
 * name and signing key, and keeps a subscriber list per service name. The constructor binds the
 * three remote methods to wrappers that convert their arguments and call publish_v2 or
 * subscribe_v2. Publishing verifies the signature, decides from the stored entry whether to keep
 * the new one, then sends it to current subscribers in detached coroutines. Subscribing lists the
 * subscriber with a disconnect hook and then awaits delivery of every stored announcement for that
 * service. Counters record traffic, and get_announcements and get_subscribers build descriptors
 * from the stored state.
 */
#include "ferrowind/grid/introducer_service.hpp"

#include "ferrowind/crypto/error.hpp"
#include "ferrowind/grid/bounded_call.hpp"
#include "ferrowind/grid/introducer_schema.hpp"
#include "ferrowind/util/quote_output.hpp"
#include "remote/failure.hpp"
#include "remote/furl.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace ferrowind::grid {

namespace asio = boost::asio;
using remote::Value;

namespace {

constexpr const char* FACILITY = "varno.introducer";

void log(const std::string& message, runtime::Level level = runtime::Level::OPERATIONAL) {
  runtime::log_msg(message, level, FACILITY);
}

// The announcements of one or more announce_v2 calls, none larger than the call limit.
std::vector<Value> chunk_values(const std::vector<SignedAnnouncement>& announcements,
                                std::size_t from) {
  std::vector<Value> values;
  for (std::size_t i = from; i < announcements.size() && values.size() < MAX_ANNOUNCEMENTS_PER_CALL;
       ++i) {
    values.push_back(signed_announcement_to_value(announcements[i]));
  }
  return values;
}

// Sends `announcements` to one subscriber, in calls of at most MAX_ANNOUNCEMENTS_PER_CALL.
asio::awaitable<void> deliver(remote::RemoteReference subscriber,
                              std::vector<SignedAnnouncement> announcements) {
  // Chunks are awaited one after another, so a failed or timed-out call stops the later chunks and
  // the exception propagates.
  for (std::size_t from = 0; from < announcements.size(); from += MAX_ANNOUNCEMENTS_PER_CALL) {
    std::vector<Value> args;
    args.push_back(Value::set(chunk_values(announcements, from)));
    co_await call_within(subscriber, "announce_v2", std::move(args), DELIVERY_TIMEOUT);
  }
}

// A delivery that nobody waits for: its failure is only logged.
asio::awaitable<void> deliver_logged(remote::RemoteReference subscriber,
                                     std::vector<SignedAnnouncement> announcements,
                                     std::string description) {
  // Only std::exception is caught and logged, because the detached spawn has nobody to report to.
  try {
    co_await deliver(std::move(subscriber), std::move(announcements));
  } catch (const std::exception& e) {
    log("subscriber errored on announcement " + description + ": " + e.what(),
        runtime::Level::UNUSUAL);
  }
}

// A missing key, or a value that is neither bytes nor text, gives the fallback.
std::string text_or(const std::map<std::string, Value>& info, const std::string& key,
                    const std::string& fallback) {
  auto it = info.find(key);
  if (it == info.end()) return fallback;
  return value_text(it->second).value_or(fallback);
}

}  // namespace

IntroducerService::IntroducerService(runtime::Clock& clock, std::string application_version)
    : Referenceable(introducer_service_schema()),
      clock_(clock),
      application_version_(std::move(application_version)) {
  // Declaring the failure kinds lets the texts of announcement and signature failures reach the
  // remote caller.
  declare_introducer_failure_kinds();
  define("get_version", [this](std::vector<Value>) -> asio::awaitable<Value> {
    co_return introducer_version_record(application_version_);
  });
  define("publish_v2", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    SignedAnnouncement announcement = signed_announcement_from_value(args[0]);
    remote::RemoteReference canary;
    // A canary that is not a remote value leaves a default-constructed reference.
    if (args[1].kind() == Value::Kind::Remote) canary = args[1].as_remote();
    co_await publish_v2(std::move(announcement), std::move(canary));
    co_return Value();
  });
  define("subscribe_v2", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    // A local object is refused, so the subscriber must be a reference living on the subscribing
    // node.
    if (args[0].kind() != Value::Kind::Remote) {
      throw IntroducerRefusal("the subscriber must be an object of the subscribing node");
    }
    std::map<std::string, Value> info;
    // Keys arrive as bytes and must be valid UTF-8. Because std::map::emplace keeps an existing
    // key, a duplicate key keeps its first value.
    for (auto& [key, value] : args[2].entries()) {
      std::string text = key.as_bytes().str();
      if (!util::is_valid_utf8(text)) {
        throw IntroducerRefusal("subscriber information keys must be UTF-8 text");
      }
      info.emplace(std::move(text), std::move(value));
    }
    co_await subscribe_v2(args[0].as_remote(), args[1].as_bytes().str(), std::move(info));
    co_return Value();
  });
}

// Disconnect hooks are cancelled here so that none is left registered for a destroyed service.
IntroducerService::~IntroducerService() { drop_subscribers(); }

asio::awaitable<void> IntroducerService::publish_v2(SignedAnnouncement signed_announcement,
                                                    remote::RemoteReference canary) {
  // Counting happens before verification, so rejected announcements are counted as inbound
  // messages too.
  counters_.inbound_message += 1;
  UnsignedAnnouncement checked;
  // A verification failure is logged and then rethrown so that the publisher receives it. An empty
  // exception text is logged as "bad signature".
  try {
    checked = unsign_announcement(signed_announcement);
  } catch (const std::exception& e) {
    log("Introducer.remote_publish failed on " + describe_signed(signed_announcement) + ": " +
            (std::string(e.what()).empty() ? "bad signature" : e.what()),
        runtime::Level::UNUSUAL);
    throw;
  }
  const std::string& service_name = service_name_of(checked.announcement);
  // There is one slot per (service name, signing key) pair, so a signer replaces its own earlier
  // announcement rather than adding another.
  AnnouncementIndex index{service_name, checked.key};
  std::string description = "[" + util::quote_output(service_name, false) + "]:" +
                            describe_announcement(checked.announcement, checked.key);
  auto stored = announcements_.find(index);
  const Announcement* old = stored == announcements_.end() ? nullptr : &stored->second.announcement;
  // Duplicate, NoSeqnum and OldSeqnum return normally without storing anything, so the publisher
  // sees success. Only Update and New reach the store below.
  switch (judge_replacement(old, checked.announcement)) {
    case Replacement::Duplicate:
      counters_.inbound_duplicate += 1;
      log("reannouncement for " + description + ", ignoring");
      co_return;
    case Replacement::NoSeqnum:
      counters_.inbound_no_seqnum += 1;
      log("not replacing old announcement, no valid seqnum: " + description,
          runtime::Level::UNUSUAL);
      co_return;
    case Replacement::OldSeqnum:
      counters_.inbound_old_replay += 1;
      log("not replacing old announcement, new seqnum is too old (" +
              seqnum_text(checked.announcement) + " <= " + seqnum_text(*old) +
              ") (replay attack?): " + description,
          runtime::Level::UNUSUAL);
      co_return;
    case Replacement::Update:
      counters_.inbound_update += 1;
      log("replacing old announcement: " + description);
      break;
    case Replacement::New:
      // The limits apply only to New entries, so an Update never counts against them. The
      // per-publisher count is a linear scan matching stored publishers against the canary's tub
      // id.
      if (std::count_if(announcements_.begin(), announcements_.end(), [&](const auto& entry) {
            return entry.second.publisher == canary.tub_id();
          }) >= static_cast<std::ptrdiff_t>(MAX_ANNOUNCEMENTS_PER_PUBLISHER)) {
        log("refusing announcement " + description + ": its publisher has " +
                std::to_string(MAX_ANNOUNCEMENTS_PER_PUBLISHER) + " announcements already",
            runtime::Level::WEIRD);
        throw IntroducerRefusal("one publisher may hold only so many announcements");
      }
      // This cap covers every publisher together.
      if (announcements_.size() >= MAX_STORED_ANNOUNCEMENTS) {
        log("refusing announcement " + description + ": the introducer holds " +
                std::to_string(announcements_.size()) + " announcements already",
            runtime::Level::WEIRD);
        throw IntroducerRefusal("the introducer holds too many announcements");
      }
      log("new announcement " + description);
      break;
  }
  std::string publisher = canary.tub_id();
  // The entry is inserted for New and overwritten for Update. It keeps the signed form for
  // redelivery and the checked form for descriptors.
  announcements_[index] = Stored{signed_announcement, std::move(canary),
                                 std::move(checked.announcement), clock_.now(),
                                 std::move(publisher)};

  // Only subscribers to this announcement's service name receive it.
  auto subscribers = subscribers_.find(service_name);
  if (subscribers == subscribers_.end()) co_return;
  // Deliveries are detached so the publisher does not wait for slow subscribers, and their
  // failures are only logged.
  auto executor = co_await asio::this_coro::executor;
  for (const Subscriber& subscriber : subscribers->second) {
    counters_.outbound_message += 1;
    // Each delivery is one call carrying one announcement, so both counters rise by one per
    // subscriber.
    counters_.outbound_announcements += 1;
    asio::co_spawn(executor,
                   deliver_logged(subscriber.reference, {signed_announcement}, description),
                   asio::detached);
  }
}

asio::awaitable<void> IntroducerService::subscribe_v2(remote::RemoteReference subscriber,
                                                      std::string service_name,
                                                      std::map<std::string, Value> info) {
  counters_.inbound_subscribe += 1;
  // The name is validated before the connection check, so a bad name is refused even from a
  // disconnected subscriber.
  if (!util::is_valid_utf8(service_name)) {
    throw IntroducerRefusal("the service name must be UTF-8 text");
  }
  // A subscriber whose connection is already gone has nothing to receive (and its
  // disconnect notification would run before it is listed).
  if (!subscriber.connected()) co_return;
  // operator[] creates an empty list when none exists, and the refusal path below removes it again
  // so the map does not keep empty lists.
  std::vector<Subscriber>& list = subscribers_[service_name];
  for (const Subscriber& existing : list) {
    if (existing.reference == subscriber) {
      log("duplicate subscription to [" + util::quote_output(service_name, false) + "], ignoring");
      co_return;
    }
  }
  // The count spans every service name held by subscribers from the same tub id.
  if (subscriptions_of(subscriber.tub_id()) >= MAX_SUBSCRIPTIONS_PER_PEER) {
    log("refusing a subscription of " + subscriber.tub_id().substr(0, 8) +
            ": it holds too many subscriptions already",
        runtime::Level::WEIRD);
    if (list.empty()) subscribers_.erase(service_name);
    throw IntroducerRefusal("too many subscriptions from one node");
  }
  Subscriber entry;
  // A unique, increasing id lets the disconnect hook remove exactly this entry, even if the same
  // reference is listed under another name.
  entry.id = next_subscriber_id_++;
  entry.reference = subscriber;
  entry.info = std::move(info);
  entry.when = clock_.now();
  // The hook holds only a weak pointer, so it does nothing once the service is destroyed.
  std::weak_ptr<IntroducerService> weak = weak_from_this();
  std::uint64_t id = entry.id;
  entry.token = subscriber.notify_on_disconnect([weak, service_name, id] {
    if (auto self = weak.lock()) self->forget_subscriber(service_name, id);
  });
  list.push_back(std::move(entry));
  log("subscribe to [" + util::quote_output(service_name, false) + "] from " +
      subscriber.tub_id().substr(0, 8));

  std::vector<SignedAnnouncement> matching;
  for (const auto& [index, stored] : announcements_) {
    if (index.first == service_name) matching.push_back(stored.signed_announcement);
  }
  if (matching.empty()) co_return;
  // The message count is a ceiling division: 1200 announcements make (1200 + 499) / 500 = 3 calls.
  counters_.outbound_message += (matching.size() + MAX_ANNOUNCEMENTS_PER_CALL - 1) /
                                MAX_ANNOUNCEMENTS_PER_CALL;
  counters_.outbound_announcements += matching.size();
  // This delivery is awaited, so a failure reaches the subscriber as the call's error. The
  // subscription stays listed anyway.
  try {
    co_await deliver(subscriber, std::move(matching));
  } catch (const std::exception& e) {
    log("subscriber errored during subscribe_v2 to [" + util::quote_output(service_name, false) +
            "]: " + e.what(),
        runtime::Level::UNUSUAL);
    throw;
  }
}

// An unknown name or id is ignored. An emptied list is erased, so every listed service keeps at
// least one subscriber.
void IntroducerService::forget_subscriber(const std::string& service_name, std::uint64_t id) {
  auto it = subscribers_.find(service_name);
  if (it == subscribers_.end()) return;
  auto& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [id](const Subscriber& s) { return s.id == id; }),
             list.end());
  if (list.empty()) subscribers_.erase(it);
}

std::size_t IntroducerService::subscriptions_of(const std::string& tub_id) const {
  std::size_t count = 0;
  for (const auto& [service, list] : subscribers_) {
    for (const Subscriber& s : list) {
      if (s.reference.tub_id() == tub_id) ++count;
    }
  }
  return count;
}

// Hooks are cancelled before the lists are cleared so that no later disconnect tries to forget an
// entry that is gone.
void IntroducerService::drop_subscribers() {
  for (auto& [service, list] : subscribers_) {
    for (Subscriber& s : list) s.reference.dont_notify_on_disconnect(s.token);
  }
  subscribers_.clear();
}

// Missing text fields become empty strings. A FURL that fails to parse leaves the connection hints
// empty instead of failing the listing.
std::vector<AnnouncementDescriptor> IntroducerService::get_announcements() const {
  std::vector<AnnouncementDescriptor> result;
  for (const auto& [index, stored] : announcements_) {
    AnnouncementDescriptor d;
    d.when = stored.when;
    d.index = index;
    d.canary = stored.canary;
    d.announcement = stored.announcement;
    d.service_name = index.first;
    d.version = text_field(stored.announcement, "my-version").value_or("");
    d.nickname = text_field(stored.announcement, "nickname").value_or("");
    d.serverid = index.second;
    if (auto furl = text_field(stored.announcement, "anonymous-storage-FURL")) {
      try {
        d.connection_hints = remote::parse_furl(*furl).hints;
      } catch (const remote::BadFurlError&) {
      }
    }
    result.push_back(std::move(d));
  }
  return result;
}

std::vector<SubscriberDescriptor> IntroducerService::get_subscribers() const {
  std::vector<SubscriberDescriptor> result;
  for (const auto& [service, list] : subscribers_) {
    for (const Subscriber& s : list) {
      SubscriberDescriptor d;
      d.service_name = service;
      d.when = s.when;
      // Missing or non-text info values are shown as "?", and missing app-versions as an empty
      // dict.
      d.nickname = text_or(s.info, "nickname", "?");
      d.version = text_or(s.info, "my-version", "?");
      auto versions = s.info.find("app-versions");
      d.app_versions = versions != s.info.end() ? versions->second : Value::dict({});
      d.remote_address = s.reference.remote_address();
      // An empty tub id is shown as "?".
      d.tubid = s.reference.tub_id().empty() ? "?" : s.reference.tub_id();
      result.push_back(std::move(d));
    }
  }
  return result;
}

}  // namespace ferrowind::grid

#pragma once
// IntroducerService: the grid's rendezvous. Nodes publish signed announcements of their
// services (publish_v2) and subscribe to the services they want (subscribe_v2); every
// subscriber of a service receives each stored announcement of it once when it subscribes
// and every accepted one afterwards.
//
// Trust: publishers and subscribers are untrusted peers. An announcement is stored only
// when its signature holds, and then kept per index (service name, key): an equal one is a
// duplicate, a new one must carry a larger integer "seqnum" than the stored one (replays are
// dropped). Counts are bounded: MAX_STORED_ANNOUNCEMENTS announcements, of which at most
// MAX_ANNOUNCEMENTS_PER_PUBLISHER new ones from one publishing tub (known by its canary), and
// MAX_SUBSCRIPTIONS_PER_PEER subscriptions per subscribing tub. A subscriber that subscribes
// twice to one service is served once; its subscriptions end when its connection does.
//
// Everything lives in memory: an introducer that restarts knows nothing until the nodes
// reconnect and publish again (they re-publish on every connection).
//
// Runs on the event loop of the tub it is registered with. Deliveries to subscribers are
// bounded in time (DELIVERY_TIMEOUT); a subscriber's failure is logged and does not reach
// the publisher.

#include "ferrowind/grid/announcement.hpp"
#include "remote/referenceable.hpp"
#include "remote/remote_reference.hpp"
#include "remote/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace runtime {
class Clock;
}

namespace ferrowind::grid {

// Announcements kept by an introducer or an introducer client, over all services.
inline constexpr std::size_t MAX_STORED_ANNOUNCEMENTS = 10000;
// Subscriptions (over all services) held at once by the objects of one peer tub.
inline constexpr std::size_t MAX_SUBSCRIPTIONS_PER_PEER = 32;
// Indexes (service name, key) one publishing tub may fill; replacing its own is always
// allowed. Keeps one member from filling the store and locking others out.
inline constexpr std::size_t MAX_ANNOUNCEMENTS_PER_PUBLISHER = 16;
// Longest wait for a subscriber to acknowledge a delivery.
inline constexpr double DELIVERY_TIMEOUT = 120;

// (service name, key): one announcement is kept per index.
using AnnouncementIndex = std::pair<std::string, std::string>;

struct AnnouncementDescriptor {
  double when = 0;  // seconds since the epoch when it was stored
  AnnouncementIndex index;
  remote::RemoteReference canary;
  Announcement announcement;
  std::string service_name;
  std::string version;   // "my-version", or ""
  std::string nickname;  // or ""
  std::string serverid;  // the key
  // The connection hints of "anonymous-storage-FURL" (never its swissnum), or none.
  std::vector<std::string> connection_hints;
};

struct SubscriberDescriptor {
  std::string service_name;
  double when = 0;
  std::string nickname;            // or "?"
  std::string version;             // "my-version", or "?"
  remote::Value app_versions;      // "app-versions", or an empty dict
  std::string remote_address;      // "host:port" for an IPv4 peer, else the peer's address
  std::string tubid;               // or "?"
};

struct IntroducerCounters {
  std::uint64_t inbound_message = 0;
  std::uint64_t inbound_duplicate = 0;
  std::uint64_t inbound_no_seqnum = 0;
  std::uint64_t inbound_old_replay = 0;
  std::uint64_t inbound_update = 0;
  std::uint64_t outbound_message = 0;
  std::uint64_t outbound_announcements = 0;
  std::uint64_t inbound_subscribe = 0;
};

// Refusals of the introducer that reach the calling peer.
class IntroducerRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IntroducerService final : public remote::Referenceable,
                                public std::enable_shared_from_this<IntroducerService> {
 public:
  // `clock` must outlive the service; `application_version` is the full version string.
  IntroducerService(runtime::Clock& clock, std::string application_version);
  ~IntroducerService() override;

  // The remote methods, also callable locally (with checked values).
  // Failures: those of unsign_announcement (logged "Introducer.remote_publish failed on
  // ..."), IntroducerRefusal when the store is full.
  boost::asio::awaitable<void> publish_v2(SignedAnnouncement announcement,
                                          remote::RemoteReference canary);
  // `info` maps text keys to values. Failures: IntroducerRefusal (service name not UTF-8,
  // too many subscriptions of the peer), and a failure of the initial delivery.
  boost::asio::awaitable<void> subscribe_v2(remote::RemoteReference subscriber,
                                            std::string service_name,
                                            std::map<std::string, remote::Value> info);

  // Status records for the status pages, in index order / subscription order.
  std::vector<AnnouncementDescriptor> get_announcements() const;
  std::vector<SubscriberDescriptor> get_subscribers() const;
  const IntroducerCounters& counters() const { return counters_; }

  // Forgets every subscriber (their disconnect notifications withdrawn). The node calls it
  // when it stops.
  void drop_subscribers();

 private:
  struct Stored {
    SignedAnnouncement signed_announcement;
    remote::RemoteReference canary;
    Announcement announcement;
    double when = 0;
    std::string publisher;  // the tub ID of the canary's connection, or ""
  };
  struct Subscriber {
    std::uint64_t id = 0;
    remote::RemoteReference reference;
    std::map<std::string, remote::Value> info;
    double when = 0;
    remote::DisconnectToken token = 0;
  };

  void forget_subscriber(const std::string& service_name, std::uint64_t id);
  std::size_t subscriptions_of(const std::string& tub_id) const;

  runtime::Clock& clock_;
  std::string application_version_;
  std::map<AnnouncementIndex, Stored> announcements_;
  std::map<std::string, std::vector<Subscriber>> subscribers_;
  std::uint64_t next_subscriber_id_ = 1;
  IntroducerCounters counters_;
};

}  // namespace ferrowind::grid

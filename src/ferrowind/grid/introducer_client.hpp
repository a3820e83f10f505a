#pragma once
// IntroducerClient: a node's link to one introducer. It publishes the node's own services
// (signed announcements, re-signed with a fresh sequence number on every publish), and
// receives the announcements of the services it subscribed to, passing each accepted one to
// the local subscribers (the storage broker).
//
// Connection: while running it keeps a connection to the introducer through the node's
// main listener (reconnecting with back-off for ever). One direct attempt is made at start;
// when it fails the announcements of the cache file are delivered to the local subscribers,
// so that the node finds its servers while the introducer is down. On every connection the
// introducer's version record is checked (an introducer without INTRODUCER_PROTOCOL_ID is
// never used; the failure is kept as last_error()), then every outbound announcement is sent
// again and every wanted service subscribed again.
//
// Trust: the introducer may be hostile. Inbound announcements are checked like the
// introducer checks them (signature, one per (service, key), strictly growing "seqnum",
// duplicates dropped), each with its log line; at most MAX_STORED_ANNOUNCEMENTS are kept.
// A signature or key not of the "v0-" form fails the whole announce_v2 call with
// UnknownKeyError (announcements before it in the call stay processed).
//
// All on the event loop of the main listener. The cache file is rewritten (atomically,
// durably) after an announce_v2 call that changed what is stored, at most once per
// CACHE_WRITE_INTERVAL (later changes are written when the interval ends, or when the
// client stops), so that an introducer cannot keep the loop busy writing. Local subscriber
// callbacks run synchronously; a callback's failure is logged and does not reach the
// introducer.

#include "ferrowind/crypto/ed25519.hpp"
#include "ferrowind/grid/announcement.hpp"
#include "ferrowind/grid/connection_status.hpp"
#include "ferrowind/grid/introducer_service.hpp"
#include "runtime/service.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace remote {
class Tub;
}

namespace ferrowind::config {
class Config;
}

namespace ferrowind::grid {

// A new (sequence number, nonce) per publish; the node's sequencer increments its
// `announcement-seqnum` file and makes a fresh nonce (32 random bytes in base-32).
using Sequencer = std::function<std::pair<std::int64_t, std::string>()>;

// Called with the announcing node's key ("v0-...") and the announcement.
using AnnouncementCallback = std::function<void(const std::string& key, const Announcement&)>;

// The oldest version a node still interoperates with, as announced.
inline constexpr std::string_view OLDEST_SUPPORTED_VERSION = "1.0.0";
// Longest wait for the introducer's version record and for the direct first attempt.
inline constexpr double INTRODUCER_CALL_TIMEOUT = 60;
// Shortest time between two rewrites of the cache file.
inline constexpr double CACHE_WRITE_INTERVAL = 2;

struct IntroducerClientCounters {
  std::uint64_t inbound_message = 0;
  std::uint64_t inbound_announcement = 0;
  std::uint64_t wrong_service = 0;
  std::uint64_t duplicate_announcement = 0;
  std::uint64_t update = 0;
  std::uint64_t new_announcement = 0;
  std::uint64_t outbound_message = 0;
};

struct InboundAnnouncement {
  Announcement announcement;
  std::string key;
  double received = 0;
};

class IntroducerClient final : public runtime::Service {
 public:
  // `tub` (the node's main listener) must outlive the client. Nothing happens before
  // start().
  IntroducerClient(remote::Tub& tub, std::string introducer_furl, std::string nickname,
                   std::string my_version, std::string oldest_supported, Sequencer sequencer,
                   std::filesystem::path cache_path);
  ~IntroducerClient() override;

  // Publishes (or re-publishes) `service_name`: takes a new sequence number, builds the
  // announcement (the common keys, then `service_keys`, which may override them), re-signs
  // every outbound announcement with the new number and, when connected, sends them all.
  // Throws MalformedAnnouncementError for an announcement too large to sign.
  void publish(const std::string& service_name, const Announcement& service_keys,
               const crypto::ed25519::PrivateKey& signing_key);
  // Adds a local subscriber of `service_name` (extra arguments: bind them into the
  // callback); subscribes at the introducer when connected; then calls it with every
  // stored announcement of that service.
  void subscribe_to(const std::string& service_name, AnnouncementCallback callback);

  bool connected_to_introducer() const;
  // Only meaningful while running; unstarted() otherwise.
  ConnectionStatus connection_status() const;
  // Whole seconds since the epoch of the last connection or disconnection; none before.
  std::optional<std::int64_t> get_since() const;
  // The version failure of the last refused introducer, or "".
  const std::string& last_error() const;
  const IntroducerClientCounters& counters() const;
  // Outbound signed announcements by service name, and the stored inbound ones.
  std::map<std::string, SignedAnnouncement> signed_outbound() const;
  std::map<AnnouncementIndex, InboundAnnouncement> inbound() const;

  struct Impl;

 protected:
  boost::asio::awaitable<void> on_start() override;
  boost::asio::awaitable<void> on_stop() override;

 private:
  std::shared_ptr<Impl> impl_;
};

// The cache file of an introducer of `config` named `petname`:
// "private/introducer_<petname>_cache.yaml". The petname becomes part of a file name, so it
// must be a plain file-name component: not empty, not "." or "..", without "/" or NUL.
// Throws ConfigValueError otherwise.
std::filesystem::path introducer_cache_path(const config::Config& config, std::string_view petname);

// One client per introducer of the node (Config::get_introducer_configuration), in
// petname order, each with the node's nickname, the full version string and the oldest
// supported version. Throws the configuration failures, and ConfigValueError for a
// petname that is not a plain file-name component.
std::vector<std::unique_ptr<IntroducerClient>> create_introducer_clients(const config::Config& config,
                                                                         remote::Tub& tub,
                                                                         std::string my_version,
                                                                         Sequencer sequencer);

}  // namespace ferrowind::grid

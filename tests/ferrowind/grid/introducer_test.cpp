// The introducer and its clients over real TLS connections on 127.0.0.1: publishing and
// subscribing, the seqnum and duplicate rules on both sides, refused announcements, the
// version check, reconnection after a restart of the introducer, and the cache.

#include "ferrowind/config/config.hpp"
#include "ferrowind/crypto/error.hpp"
#include "ferrowind/grid/announcement_cache.hpp"
#include "ferrowind/grid/introducer_client.hpp"
#include "ferrowind/grid/introducer_schema.hpp"
#include "ferrowind/grid/introducer_service.hpp"
#include "grid_fixture.hpp"
#include "remote/failure.hpp"
#include "remote/furl.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace grid_test {
namespace {

using namespace ferrowind;
using namespace ferrowind::config;
using grid::IntroducerClient;
using grid::IntroducerService;
using grid::SignedAnnouncement;
using remote::Value;
using ferrowind::testing::LogCapture;
using ferrowind::testing::TempNodeDir;


// One delivery seen by a subscriber callback: the publisher's key text and the announcement.
struct Received {
  std::string key;
  Announcement announcement;
};

// Each test starts with a fresh introducer service on a listening tub. Clients connect to it
// through furl unless they are given another reference.
class IntroducerTest : public ::testing::Test {
 protected:
  IntroducerTest() { start_introducer(); }
  // The clients and their tubs are dropped before the introducer's tub, while the loop and service
  // members still exist.
  ~IntroducerTest() override {
    clients.clear();
    introducer_tub.reset();
  }

  // Passing the identity, port and swissnum of an earlier tub gives back the same furl, which is
  // how the restart test brings the introducer back under a reference its clients already hold. A
  // new service is created each time, so nothing it stored survives.
  void start_introducer(std::optional<remote::Identity> identity = {}, std::uint16_t port = 0,
                        std::optional<std::string> swissnum = {}) {
    introducer_tub = loop.listening_tub(identity, port);
    service = std::make_shared<IntroducerService>(loop.clock(), "varno-pelm/test");
    furl = introducer_tub->register_reference(service, swissnum);
  }

  struct Client {
    std::unique_ptr<remote::Tub> tub;
    std::unique_ptr<IntroducerClient> client;
    std::vector<Received> received;
    SigningKey key;
  };

  // A client of `introducer_furl` with its cache in the test directory, not started.
  Client& add_client(const std::string& nickname, std::optional<std::string> introducer_furl = {}) {
    // Clients live behind unique_ptr, so the returned reference stays valid as later clients are
    // pushed into the vector. The pointer captured in subscribe() relies on this too.
    auto c = std::make_unique<Client>();
    c->tub = loop.plain_tub();
    // Each nickname gets its own cache file inside the test directory. The cache tests can write
    // that file before the client starts, and other tests can parse what the client wrote.
    c->client = std::make_unique<IntroducerClient>(
        *c->tub, introducer_furl.value_or(furl), nickname, "varno-pelm/test", "1.0.0",
        counting_sequencer(), dir.path() / ("cache-" + nickname + ".yaml"));
    clients.push_back(std::move(c));
    return *clients.back();
  }

  // Every delivery for service_name is appended to this client's received list, in arrival order.
  void subscribe(Client& c, const std::string& service_name = "storage") {
    Client* target = &c;
    c.client->subscribe_to(service_name, [target](const std::string& key, const Announcement& a) {
      target->received.push_back({key, a});
    });
  }

  void start(Client& c) { loop.run(c.client->start()); }

  remote::RemoteReference introducer_reference(remote::Tub& tub) {
    return loop.run(tub.get_reference(furl, &grid::introducer_service_schema()));
  }

  // Calls publish_v2 directly, bypassing IntroducerClient, so a test can send any signed bytes,
  // repeats and stale seqnums. The canary travels with each call as a local reference.
  void publish_v2(const remote::RemoteReference& introducer, const SignedAnnouncement& s,
                  std::shared_ptr<remote::Referenceable> canary) {
    loop.run(introducer.call("publish_v2",
                             {grid::signed_announcement_to_value(s), Value::local(canary)}));
  }

  Loop loop;
  TempNodeDir dir;
  std::unique_ptr<remote::Tub> introducer_tub;
  std::shared_ptr<IntroducerService> service;
  std::string furl;
  std::vector<std::unique_ptr<Client>> clients;
};

TEST_F(IntroducerTest, PublishedAnnouncementReachesSubscribersWithItsKeysInOrder) {
  Client& alpha = add_client("alpha");
  Client& beta = add_client("beta");
  // Publishing before start(): the announcement is signed and kept, and it goes out once the
  // client connects.
  alpha.client->publish("storage",
                        storage_keys("pb://" + std::string(32, 'a') + "@tcp:127.0.0.1:1/s", "aaaa"),
                        alpha.key.private_key);
  subscribe(beta);
  start(alpha);
  start(beta);
  ASSERT_TRUE(loop.until([&] { return beta.received.size() == 1; }));

  const Received& got = beta.received[0];
  EXPECT_EQ(got.key, alpha.key.key_text);
  EXPECT_EQ(got.announcement["nickname"], "alpha");
  EXPECT_EQ(got.announcement["seqnum"], 1);
  std::vector<std::string> keys;
  for (const auto& [key, value] : got.announcement.items()) keys.push_back(key);
  // The delivered announcement carries the client's standard fields, then the published keys, then
  // seqnum and nonce, in that order.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "nickname", "app-versions", "my-version",
                                            "oldest-supported", "service-name",
                                            "anonymous-storage-FURL", "permutation-seed-base32",
                                            "seqnum", "nonce"}));
  // The nonce is checked only by its length of 52 characters, since counting_sequencer makes a
  // fresh one each time.
  EXPECT_EQ(got.announcement["nonce"].get<std::string>().size(), 52u);
  // beta counted one new announcement and alpha one outbound message.
  EXPECT_EQ(beta.client->counters().new_announcement, 1u);
  EXPECT_EQ(alpha.client->counters().outbound_message, 1u);
  EXPECT_TRUE(alpha.client->connected_to_introducer());
  EXPECT_TRUE(alpha.client->get_since().has_value());

  // The receiver keeps the announcement in its cache file.
  grid::CacheContents cached =
      grid::parse_announcement_cache(dir.read("cache-beta.yaml"));
  // The cache file holds the one entry, under the publisher's key text.
  ASSERT_EQ(cached.entries.size(), 1u);
  EXPECT_EQ(cached.entries[0].key, alpha.key.key_text);

  // Status records of the introducer: hints of the furl, never its swissnum.
  auto announcements = service->get_announcements();
  ASSERT_EQ(announcements.size(), 1u);
  EXPECT_EQ(announcements[0].serverid, alpha.key.key_text);
  EXPECT_EQ(announcements[0].nickname, "alpha");
  EXPECT_EQ(announcements[0].version, "varno-pelm/test");
  EXPECT_EQ(announcements[0].connection_hints, std::vector<std::string>{"tcp:127.0.0.1:1"});
  auto subscribers = service->get_subscribers();
  ASSERT_EQ(subscribers.size(), 1u);
  EXPECT_EQ(subscribers[0].nickname, "beta");
  EXPECT_EQ(subscribers[0].tubid, beta.tub->tub_id());
  // Only the host of beta's address is fixed, since the port of its outgoing connection can be
  // any.
  EXPECT_TRUE(subscribers[0].remote_address.starts_with("127.0.0.1:")) << subscribers[0].remote_address;
  EXPECT_EQ(subscribers[0].service_name, "storage");

  grid::ConnectionStatus status = beta.client->connection_status();
  EXPECT_TRUE(status.connected);
  // The summary names the introducer tub's first location hint and the transport.
  std::string hint = introducer_tub->location_hints().at(0);
  EXPECT_EQ(status.summary, "Connected to " + hint + " via tcp");
  EXPECT_TRUE(status.last_received_time.has_value());
}

TEST_F(IntroducerTest, EveryPublishResignsEveryServiceWithTheNewSeqnum) {
  Client& alpha = add_client("alpha");
  // Reads the seqnum inside the currently signed outbound announcement for one service.
  auto seqnum_of = [&](const std::string& service_name) {
    auto s = alpha.client->signed_outbound().at(service_name);
    return grid::unsign_announcement(s).announcement["seqnum"].get<int>();
  };
  alpha.client->publish("storage", storage_keys("pb://a@tcp:h:1/s", "aa"), alpha.key.private_key);
  SignedAnnouncement first = alpha.client->signed_outbound().at("storage");
  EXPECT_EQ(seqnum_of("storage"), 1);
  // Publishing a second service re-signs storage too: both move to seqnum 2, and storage's
  // signature changes even though its content did not.
  alpha.client->publish("helper", Announcement::object(), alpha.key.private_key);
  EXPECT_EQ(seqnum_of("storage"), 2);
  EXPECT_EQ(seqnum_of("helper"), 2);
  EXPECT_NE(alpha.client->signed_outbound().at("storage").signature, first.signature);
  alpha.client->publish("storage", storage_keys("pb://a@tcp:h:1/s", "bb"), alpha.key.private_key);
  EXPECT_EQ(seqnum_of("storage"), 3);
  EXPECT_EQ(seqnum_of("helper"), 3);

  // Connected later, the introducer gets both, at their newest seqnum.
  Client& beta = add_client("beta");
  subscribe(beta, "storage");
  subscribe(beta, "helper");
  // beta subscribes and starts first, and alpha only after. The introducer still hands beta both
  // services at seqnum 3, the value after three publish calls.
  start(beta);
  start(alpha);
  ASSERT_TRUE(loop.until([&] { return beta.received.size() == 2; }));
  for (const Received& r : beta.received) EXPECT_EQ(r.announcement["seqnum"], 3);
  EXPECT_EQ(service->get_announcements().size(), 2u);
}

TEST_F(IntroducerTest, IntroducerDropsReplaysAndRefusesChangedBytes) {
  LogCapture log;
  Client& beta = add_client("beta");
  subscribe(beta);
  start(beta);
  // Waiting for the subscription first makes the first publish below reach beta.
  ASSERT_TRUE(loop.until([&] { return service->get_subscribers().size() == 1; }));

  auto publisher_tub = loop.plain_tub();
  remote::RemoteReference introducer = introducer_reference(*publisher_tub);
  // The canary object sent with each publish; the introducer keeps a reference to it, which is
  // checked at the end.
  auto canary = std::make_shared<Recorder>(grid::canary_schema());
  SigningKey key;

  publish_v2(introducer, signed_storage(key, 5, "n1"), canary);
  ASSERT_TRUE(loop.until([&] { return beta.received.size() == 1; }));
  // Of the next three calls, one is a byte-identical repeat and counts as a duplicate. The other
  // two are not newer than seqnum 5 and count as old replays, whether the nonce differs (n2) or
  // the seqnum is lower (4).
  publish_v2(introducer, signed_storage(key, 5, "n1"), canary);  // the same again
  publish_v2(introducer, signed_storage(key, 5, "n2"), canary);  // seqnum 5 after 5
  publish_v2(introducer, signed_storage(key, 4, "n3"), canary);  // older
  EXPECT_EQ(service->counters().inbound_duplicate, 1u);
  EXPECT_EQ(service->counters().inbound_old_replay, 2u);
  EXPECT_TRUE(log.contains("not replacing old announcement, new seqnum is too old (5 <= 5) "
                          "(replay attack?)"));

  SignedAnnouncement changed = signed_storage(key, 7, "n4");
  // Overwrites the first byte of "n4" in the signed message, so the message no longer matches its
  // signature.
  changed.message[changed.message.find("n4")] = 'm';
  try {
    publish_v2(introducer, changed, canary);
    ADD_FAILURE() << "a changed message was accepted";
  } catch (const remote::RemoteFailure& failure) {
    EXPECT_EQ(failure.kind(), "ferrowind.crypto.BadSignature");
  }
  EXPECT_TRUE(log.contains("Introducer.remote_publish failed on"));
  SignedAnnouncement unsigned_one = signed_storage(key, 8, "n5");
  unsigned_one.signature.clear();
  // An empty signature is refused as well; only the exception type is checked.
  EXPECT_THROW(publish_v2(introducer, unsigned_one, canary), remote::RemoteFailure);

  // Seqnum 6 beats the stored 5 and replaces it as one update; the refused seqnums 7 and 8 did not
  // raise the bar.
  publish_v2(introducer, signed_storage(key, 6, "n6"), canary);
  ASSERT_TRUE(loop.until([&] { return beta.received.size() == 2; }));
  // A short spin shows that no second copy or late replay reaches beta.
  loop.spin(0.2);
  ASSERT_EQ(beta.received.size(), 2u);
  EXPECT_EQ(beta.received[1].announcement["seqnum"], 6);
  EXPECT_EQ(service->counters().inbound_update, 1u);
  // All seven publish_v2 calls count as inbound messages, accepted or not: two accepted, three
  // dropped and two refused.
  EXPECT_EQ(service->counters().inbound_message, 7u);
  auto stored = service->get_announcements();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].announcement["seqnum"], 6);
  // Only the latest announcement, seqnum 6, is stored, and its canary reference is still valid.
  EXPECT_TRUE(stored[0].canary.valid());
}

TEST_F(IntroducerTest, LateSubscriberGetsEverythingOnceAndFloodsAreRefused) {
  auto publisher_tub = loop.plain_tub();
  remote::RemoteReference introducer = introducer_reference(*publisher_tub);
  auto canary = std::make_shared<Recorder>(grid::canary_schema());
  std::vector<SigningKey> keys(3);
  // Three publishers' storage announcements, plus a helper announcement from keys[0] that the
  // storage subscriber must not receive.
  for (const SigningKey& key : keys) publish_v2(introducer, signed_storage(key, 1, "n"), canary);
  publish_v2(introducer, signed_storage(keys[0], 1, "n", "n", "helper"), canary);

  auto subscriber_tub = loop.plain_tub();
  remote::RemoteReference from_subscriber = introducer_reference(*subscriber_tub);
  // The subscriber is a Recorder on the subscriber schema, so each announce_v2 the introducer
  // sends shows up in calls.
  auto subscriber = std::make_shared<Recorder>(grid::subscriber_client_schema());
  // The info dict holds only a nickname; the missing version shows as "?" in the subscriber
  // record.
  Value info = Value::dict({{Value::bytes("nickname"), Value::text("late")}});
  auto subscribe = [&](const std::shared_ptr<Recorder>& who, const std::string& service_name) {
    loop.run(from_subscriber.call("subscribe_v2",
                                  {Value::local(who), Value::bytes(service_name), info}));
  };
  subscribe(subscriber, "storage");
  // The stored announcements have been pushed by the time the subscribe call returns: one call
  // whose first argument holds the three storage announcements.
  ASSERT_EQ(subscriber->calls.size(), 1u);
  EXPECT_EQ(subscriber->calls[0].second.at(0).items().size(), 3u);
  // Subscribing the same object to the same service again counts as a subscribe, but it adds no
  // subscriber and sends nothing.
  subscribe(subscriber, "storage");
  loop.spin(0.1);
  EXPECT_EQ(subscriber->calls.size(), 1u);
  EXPECT_EQ(service->counters().inbound_subscribe, 2u);
  EXPECT_EQ(service->get_subscribers().size(), 1u);
  EXPECT_EQ(service->get_subscribers()[0].nickname, "late");
  EXPECT_EQ(service->get_subscribers()[0].version, "?");

  // One node may hold only so many subscriptions.
  std::size_t refused = 0;
  // The storage subscription is already held, so of MAX_SUBSCRIPTIONS_PER_PEER + 3 more attempts,
  // 4 are refused. The MAX - 1 accepted ones plus the existing one fill the limit.
  for (std::size_t i = 0; i < grid::MAX_SUBSCRIPTIONS_PER_PEER + 3; ++i) {
    try {
      subscribe(std::make_shared<Recorder>(grid::subscriber_client_schema()), "nothing");
    } catch (const remote::RemoteFailure& failure) {
      EXPECT_EQ(failure.kind(), "ferrowind.grid.IntroducerRefusal");
      ++refused;
    }
  }
  EXPECT_EQ(refused, 4u);
  // Its subscriptions end with its connection.
  subscriber_tub.reset();
  ASSERT_TRUE(loop.until([&] { return service->get_subscribers().empty(); }));
}

TEST_F(IntroducerTest, OnePublisherCannotFillTheIntroducer) {
  auto publisher_tub = loop.plain_tub();
  remote::RemoteReference introducer = introducer_reference(*publisher_tub);
  auto canary = std::make_shared<Recorder>(grid::canary_schema());
  // One key more than the limit; each key makes a distinct announcement from the same tub.
  std::vector<SigningKey> keys(grid::MAX_ANNOUNCEMENTS_PER_PUBLISHER + 1);
  for (std::size_t i = 0; i < grid::MAX_ANNOUNCEMENTS_PER_PUBLISHER; ++i) {
    publish_v2(introducer, signed_storage(keys[i], 1, "n"), canary);
  }
  try {
    publish_v2(introducer, signed_storage(keys.back(), 1, "n"), canary);
    ADD_FAILURE() << "the publisher went past its limit";
  } catch (const remote::RemoteFailure& failure) {
    EXPECT_EQ(failure.kind(), "ferrowind.grid.IntroducerRefusal");
  }
  // Updates of its own announcements still go through; another node's publish too.
  publish_v2(introducer, signed_storage(keys[0], 2, "n"), canary);
  EXPECT_EQ(service->counters().inbound_update, 1u);
  // The refused key published through a second tub is accepted, because the limit applies per
  // publishing tub and not per key; that gives MAX + 1 stored.
  auto other_tub = loop.plain_tub();
  publish_v2(introducer_reference(*other_tub), signed_storage(keys.back(), 1, "n"),
             std::make_shared<Recorder>(grid::canary_schema()));
  EXPECT_EQ(service->get_announcements().size(), grid::MAX_ANNOUNCEMENTS_PER_PUBLISHER + 1);
}

TEST_F(IntroducerTest, ClientChecksWhatAHostileIntroducerSends) {
  LogCapture log;
  FakeIntroducer fake(loop);
  // The client's introducer furl points at the fake, whose announce() drives announce_v2 on the
  // client with whatever list the test chooses.
  Client& c = add_client("c", fake.furl);
  subscribe(c);
  start(c);
  ASSERT_TRUE(loop.until([&] { return fake.subscriber().has_value(); }));
  auto announce = [&](std::vector<SignedAnnouncement> list) { fake.announce(loop, list); };
  SigningKey key;
  announce({signed_storage(key, 5, "n1")});
  // Announcements are checked and delivered before announce() returns, so the counts can be read
  // right away.
  ASSERT_EQ(c.received.size(), 1u);
  announce({signed_storage(key, 5, "n1")});
  announce({signed_storage(key, 5, "n2")});
  EXPECT_EQ(c.received.size(), 1u);
  EXPECT_EQ(c.client->counters().duplicate_announcement, 1u);
  // The log names the announcement by service, nickname and the first 11 characters of the key
  // text.
  EXPECT_TRUE(log.contains("reannouncement for [storage]:'n' " + key.key_text.substr(0, 11) +
                              ", ignoring"));
  EXPECT_TRUE(log.contains("not replacing old announcement, new seqnum is too old (5 <= 5) "
                          "(replay attack?)"));

  SignedAnnouncement changed = signed_storage(key, 9, "n3");
  changed.message[changed.message.find("n3")] = 'x';
  // A changed byte in the message is logged as a bad signature and is not delivered, but the call
  // itself does not fail.
  announce({changed});
  EXPECT_TRUE(log.contains("bad signature on inbound announcement: key " + key.key_text.substr(0, 11)));
  // A validly signed announcement for a service the client did not subscribe to is counted as
  // wrong_service.
  announce({signed_storage(key, 9, "n4", "n", "other-service")});
  EXPECT_EQ(c.client->counters().wrong_service, 1u);

  // No seqnum after one with a seqnum.
  Announcement no_seqnum = Announcement::object();
  // An announcement with no seqnum field at all, correctly signed; while seqnum 5 is held it
  // cannot replace it.
  no_seqnum["service-name"] = "storage";
  no_seqnum["nickname"] = "x";
  announce({grid::sign_announcement(no_seqnum, key.private_key)});
  EXPECT_TRUE(log.contains("not replacing old announcement, no valid seqnum:"));
  EXPECT_EQ(c.received.size(), 1u);

  // Seqnum 6 is newer than the held 5, so it counts as one update and is delivered as the second
  // entry.
  announce({signed_storage(key, 6, "n5")});
  ASSERT_EQ(c.received.size(), 2u);
  EXPECT_EQ(c.received[1].announcement["seqnum"], 6);
  EXPECT_EQ(c.client->counters().update, 1u);

  // A signature that is not of the v0- form fails the call; what came before it stays.
  SigningKey other;
  SignedAnnouncement unknown = signed_storage(other, 1, "u");
  // Swaps the three-character version prefix of the signature for "v1-" and keeps the rest.
  unknown.signature = "v1-" + unknown.signature.substr(3);
  try {
    // The list is handled in order: "first" from the other key is delivered before the unknown
    // form fails the whole call.
    announce({signed_storage(other, 1, "first"), unknown});
    ADD_FAILURE() << "an unknown signature form was accepted";
  } catch (const remote::RemoteFailure& failure) {
    EXPECT_EQ(failure.kind(), "ferrowind.grid.UnknownKeyError");
    EXPECT_EQ(failure.text(), "only v0- signatures recognized");
  }
  ASSERT_EQ(c.received.size(), 3u);
  EXPECT_EQ(c.received[2].key, other.key_text);

  // Written at most once per interval; stopping writes what is pending.
  loop.run(c.client->stop());
  grid::CacheContents cached = grid::parse_announcement_cache(dir.read("cache-c.yaml"));
  // There are two entries, one per key: key's latest (seqnum 6) and other's. The three deliveries
  // collapse by key.
  ASSERT_EQ(cached.entries.size(), 2u);
  EXPECT_EQ(c.client->inbound().size(), 2u);
  for (const auto& entry : cached.entries) {
    if (entry.key == key.key_text) {
      EXPECT_EQ(entry.announcement["seqnum"], 6);
    }
  }
}

TEST_F(IntroducerTest, IntroducerOfAnotherProtocolIsNeverUsed) {
  struct Case {
    const char* what;
    std::optional<Value> version;  // nothing: get_version is not implemented
  };
  // A version dict whose only entry names some other protocol, not INTRODUCER_PROTOCOL_ID.
  Value::Entries other;
  other.emplace_back(Value::bytes("some-other-protocol"), Value::dict({}));
  const Case cases[] = {{"other protocol", Value::dict(std::move(other))},
                        {"no get_version", std::nullopt}};
  for (const Case& c : cases) {
    // Each case gets its own listening tub and client nickname, and so its own cache file.
    auto tub = loop.listening_tub();
    std::shared_ptr<remote::Referenceable> object;
    auto recorder = std::make_shared<Recorder>(grid::introducer_service_schema());
    if (c.version) {
      recorder->answers["get_version"] = *c.version;
      object = recorder;
    } else {
      // The interface, with no method implemented.
      object = std::make_shared<remote::Referenceable>(grid::introducer_service_schema());
    }
    std::string fake_furl = tub->register_reference(object);
    Client& client = add_client(std::string("v-") + (c.version ? "other" : "none"), fake_furl);
    subscribe(client);
    // Had the version check passed, this publish and the subscription would have been sent; the
    // check on recorder calls below shows none arrived.
    client.client->publish("storage", Announcement::object(), client.key.private_key);
    start(client);
    // Waits until the client gives up on this introducer with an error.
    ASSERT_TRUE(loop.until([&] { return !client.client->last_error().empty(); })) << c.what;
    EXPECT_NE(client.client->last_error().find(grid::INTRODUCER_PROTOCOL_ID), std::string::npos)
        << c.what << ": " << client.client->last_error();
    loop.spin(0.1);
    EXPECT_FALSE(client.client->connected_to_introducer()) << c.what;
    // Only get_version may have reached the object. In the no-get_version case the recorder is
    // never registered, so this loop checks nothing.
    for (const auto& call : recorder->calls) EXPECT_EQ(call.first, "get_version") << c.what;
  }
}

TEST_F(IntroducerTest, RestartedIntroducerGetsEverythingBack) {
  LogCapture log;
  Client& alpha = add_client("alpha");
  Client& beta = add_client("beta");
  alpha.client->publish("storage", storage_keys("pb://a@tcp:h:1/s", "aa"), alpha.key.private_key);
  subscribe(beta);
  start(alpha);
  start(beta);
  ASSERT_TRUE(loop.until([&] { return beta.received.size() == 1; }));
  // beta's since value before the restart; after reconnecting it must not be earlier.
  std::optional<std::int64_t> since = beta.client->get_since();

  // The identity, port and swissnum of the running introducer, so start_introducer can bring it
  // back at the same furl.
  remote::Identity identity = introducer_tub->identity();
  std::uint16_t port = remote::parse_tcp_hint(introducer_tub->location_hints().at(0))->port;
  std::string swissnum = remote::parse_furl(furl).swissnum;
  introducer_tub.reset();
  // Dropping the service along with the tub discards every stored announcement and subscription.
  service.reset();
  ASSERT_TRUE(loop.until([&] {
    return !alpha.client->connected_to_introducer() && !beta.client->connected_to_introducer();
  }));
  EXPECT_TRUE(log.contains("bummer, we've lost our connection to the introducer"));
  start_introducer(identity, port, swissnum);

  // Both reconnect on their own: the publisher publishes again, the subscriber subscribes
  // again and gets the announcement it already has (a duplicate, not delivered twice).
  ASSERT_TRUE(loop.until([&] {
    // Reconnection is complete when alpha has published again, beta has subscribed again, and beta
    // has seen the announcement as its one duplicate. The wait is allowed 30 seconds instead of
    // the default 15.
    return service->get_announcements().size() == 1 && service->get_subscribers().size() == 1 &&
           beta.client->counters().duplicate_announcement == 1;
  }, 30));
  EXPECT_EQ(service->get_announcements()[0].serverid, alpha.key.key_text);
  // The duplicate is not delivered again, so beta still holds one Received.
  EXPECT_EQ(beta.received.size(), 1u);
  EXPECT_TRUE(beta.client->connected_to_introducer());
  EXPECT_GE(*beta.client->get_since(), *since);
}

TEST_F(IntroducerTest, ClientUsesItsCacheWhileTheIntroducerIsDown) {
  struct Case {
    const char* what;
    std::string cache;
    std::size_t delivered;
    const char* log_line;
  };
  SigningKey key;
  Announcement cached = Announcement::object();
  cached["service-name"] = "storage";
  cached["nickname"] = "from-cache";
  // The cached announcement's seqnum; only the good-cache case writes this announcement, through
  // render_announcement_cache.
  cached["seqnum"] = 4;
  // A well-formed cache delivers its one entry. A YAML document that is not a list, and unparsable
  // text, deliver nothing, and each case has its own log line.
  const Case cases[] = {
      {"good cache", grid::render_announcement_cache({{key.key_text, cached}}), 1,
       "Using server data from cache"},
      {"not a list", "storage: 1\n", 0, "not a list"},
      {"garbage", "[[[ {{", 0, "Invalid cache file"},
  };
  // The furl uses the real tub's id but a port nothing listens on, so every connection attempt
  // fails.
  std::string dead_furl = "pb://" + introducer_tub->tub_id() + "@tcp:127.0.0.1:" +
                          std::to_string(unused_port()) + "/" + remote::new_swissnum();
  int n = 0;
  for (const Case& c : cases) {
    LogCapture log;
    std::string nickname = "down" + std::to_string(n++);
    // The cache is written before add_client, so the client finds it at the path it derives from
    // the nickname.
    dir.write("cache-" + nickname + ".yaml", c.cache);
    Client& client = add_client(nickname, dead_furl);
    subscribe(client);
    start(client);
    // Both the cache outcome and the failed initial connection must be logged.
    ASSERT_TRUE(loop.until([&] { return log.contains(c.log_line); })) << c.what;
    EXPECT_TRUE(log.contains("Initial Introducer connection failed: perhaps it's down")) << c.what;
    ASSERT_EQ(client.received.size(), c.delivered) << c.what;
    if (c.delivered) {
      EXPECT_EQ(client.received[0].key, key.key_text);
      EXPECT_EQ(client.received[0].announcement["nickname"], "from-cache");
    }
    // Delivered only: nothing is stored as if the introducer had sent it.
    EXPECT_TRUE(client.client->inbound().empty());
    EXPECT_FALSE(client.client->connected_to_introducer());
    auto status = client.client->connection_status();
    EXPECT_FALSE(status.connected);
    ASSERT_TRUE(status.summary.has_value());
    // Depending on timing, the status is either waiting for a retry or in the middle of an
    // attempt.
    EXPECT_TRUE(status.summary->starts_with("Reconnecting in ") || *status.summary == "Trying to connect")
        << *status.summary;
  }
}

// introducer_cache_path builds introducer_<petname>_cache.yaml. Petnames that are empty, are dot
// components, contain a slash or contain a NUL byte are refused.
TEST(IntroducerClientConfig, PetnamesMustBePlainFileNameComponents) {
  TempNodeDir dir;
  config::Config config = config::config_from_string(dir.path(), "client.port", "");
  EXPECT_EQ(grid::introducer_cache_path(config, "main").filename(), "introducer_main_cache.yaml");
  // The NUL case is built with an explicit length of 3, so the string keeps the byte after the
  // NUL.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/abs", std::string("a\0b", 3)}) {
    EXPECT_THROW(grid::introducer_cache_path(config, bad), ConfigValueError) << bad;
  }
}

}  // namespace
}  // namespace grid_test

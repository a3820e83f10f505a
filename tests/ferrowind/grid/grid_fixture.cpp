/*
 * Test helpers shared by the grid tests. They run an asio io_context in short slices until a
 * condition holds or a deadline passes, build tubs on loopback, make keys, sequencers and signed
 * storage announcements, and serve a storage server through a tub. Recorder logs every call and
 * replies with canned answers. FakeIntroducer is built on a Recorder: announce only works after a
 * client has called subscribe_v2, because the first argument of that call is the reference
 * announcements are sent to.
 */
#include "grid_fixture.hpp"
#include "support/free_port.hpp"

#include "ferrowind/grid/announcement.hpp"
#include "ferrowind/grid/introducer_schema.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "remote/interface.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <openssl/sha.h>

#include <chrono>

namespace grid_test {

namespace ed25519 = ferrowind::crypto::ed25519;
using remote::Value;

// Restarting and then polling runs each handler that is already ready once before io goes away.
Loop::~Loop() {
  io.restart();
  io.poll();
}

// Runs at most one handler per 10 ms slice, so done() is checked often. It restarts io after a
// stop so later work still runs, and it returns done() itself, so a condition that turns true in
// the last slice counts.
bool Loop::until(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(10));
    if (io.stopped()) io.restart();
  }
  return done();
}

void Loop::spin(double seconds) {
  // The predicate is never true, so this runs for the whole duration.
  until([] { return false; }, seconds);
}

std::unique_ptr<remote::Tub> Loop::listening_tub(std::optional<remote::Identity> identity,
                                                 std::uint16_t port) {
  auto tub = std::make_unique<remote::Tub>(io.get_executor(), clock(),
                                           identity ? *identity : remote::Identity::ephemeral());
  // Listens on loopback only. The advertised location uses the port listen_on returns, not the one
  // requested.
  std::uint16_t bound = tub->listen_on("tcp:" + std::to_string(port) + ":interface=127.0.0.1");
  tub->set_location("tcp:127.0.0.1:" + std::to_string(bound));
  run(tub->start());
  return tub;
}

std::unique_ptr<remote::Tub> Loop::plain_tub() {
  auto tub = std::make_unique<remote::Tub>(io.get_executor(), clock(), remote::Identity::ephemeral());
  run(tub->start());
  return tub;
}

std::string sha1(const std::string& data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // Returns the raw 20-byte digest as bytes, not as hex.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::uint16_t unused_port() { return varno_test::free_loopback_port(); }

SigningKey::SigningKey() : private_key(ed25519::create_signing_keypair().first) {
  // key_text is the verifying-key string without its first four characters.
  key_text = ed25519::string_from_verifying_key(ed25519::verifying_key_from_signing_key(private_key))
                 .substr(4);
}

ferrowind::grid::Sequencer counting_sequencer() {
  // Each sequencer has its own counter, shared by copies of the lambda through the shared_ptr, so
  // the first call returns 1. Each nonce is 32 random bytes in base-32.
  auto counter = std::make_shared<std::int64_t>(0);
  return [counter] {
    return std::make_pair(++*counter, ferrowind::util::b2a(ferrowind::util::random_bytes(32)));
  };
}

Announcement storage_keys(const std::string& furl, const std::string& seed_base32) {
  Announcement keys = Announcement::object();
  keys["anonymous-storage-FURL"] = furl;
  keys["permutation-seed-base32"] = seed_base32;
  return keys;
}

ferrowind::grid::SignedAnnouncement signed_storage(const SigningKey& key, std::int64_t seqnum,
                                                   const std::string& nonce,
                                                   const std::string& nickname,
                                                   const std::string& service,
                                                   const Announcement& extra) {
  Announcement a = Announcement::object();
  a["version"] = 0;
  a["nickname"] = nickname;
  a["app-versions"] = Announcement::array();
  a["my-version"] = "varno-pelm/test";
  a["oldest-supported"] = "1.0.0";
  a["service-name"] = service;
  a["seqnum"] = seqnum;
  a["nonce"] = nonce;
  // Keys in extra are assigned after the base keys, so they overwrite any base key of the same
  // name.
  for (const auto& [name, value] : extra.items()) a[name] = value;
  return ferrowind::grid::sign_announcement(a, key.private_key);
}

StorageNode::StorageNode(Loop& loop, const std::filesystem::path& dir) {
  tub = loop.listening_tub();
  server = std::make_unique<ferrowind::storage::StorageServer>(dir, tub->identity().node_id(),
                                                               loop.clock());
  front = std::make_shared<ferrowind::storage::RemoteStorageServer>(*server);
  furl = tub->register_reference(front);
}

StorageNode::~StorageNode() {
  // The tub goes first, so no remote call reaches the front after it. The front, which was built
  // from *server, is released before server.
  tub.reset();
  front.reset();
  server.reset();
}

Recorder::Recorder(const remote::InterfaceSchema& schema) : Referenceable(schema) {
  for (const auto& method : schema.methods()) {
    std::string name = method.name;
    // name is captured by value because the loop variable ends with each iteration. this is
    // captured, so the Recorder must outlive any call. A method with no answer returns an empty
    // Value.
    define(name, [this, name](std::vector<Value> args) -> asio::awaitable<Value> {
      calls.emplace_back(name, std::move(args));
      auto answer = answers.find(name);
      co_return answer == answers.end() ? Value() : answer->second;
    });
  }
}

FakeIntroducer::FakeIntroducer(Loop& loop) : tub(loop.listening_tub()) {
  object = std::make_shared<Recorder>(ferrowind::grid::introducer_service_schema());
  object->answers["get_version"] = ferrowind::grid::introducer_version_record("fake");
  furl = tub->register_reference(object);
}

std::optional<remote::RemoteReference> FakeIntroducer::subscriber() const {
  // Returns the first argument of the first recorded subscribe_v2 call, or nullopt if there was
  // none.
  for (const auto& [method, args] : object->calls) {
    if (method == "subscribe_v2") return args.at(0).as_remote();
  }
  return std::nullopt;
}

void FakeIntroducer::announce(Loop& loop,
                              const std::vector<ferrowind::grid::SignedAnnouncement>& announcements) const {
  std::vector<Value> values;
  for (const auto& s : announcements) values.push_back(ferrowind::grid::signed_announcement_to_value(s));
  // Sends all announcements as one set in a single announce_v2 call and waits until it completes.
  loop.run(subscriber()->call("announce_v2", {Value::set(std::move(values))}));
}

}  // namespace grid_test

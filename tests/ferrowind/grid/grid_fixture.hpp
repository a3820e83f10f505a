#pragma once
// Test support for grid membership: one event loop with a real clock, tubs talking TLS over
// 127.0.0.1, storage servers in this process, signing keys and announcements.

#include "ferrowind/crypto/ed25519.hpp"
#include "ferrowind/grid/announcement.hpp"
#include "ferrowind/grid/introducer_client.hpp"
#include "ferrowind/storage/remote_storage_server.hpp"
#include "ferrowind/storage/storage_server.hpp"
#include "ferrowind/config/temp_node_dir.hpp"
#include "remote/identity.hpp"
#include "remote/referenceable.hpp"
#include "remote/tub.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace grid_test {

namespace asio = boost::asio;
using ferrowind::grid::Announcement;

class Loop {
 public:
  Loop() = default;
  explicit Loop(runtime::Clock& clock) : injected_(&clock) {}
  ~Loop();

  runtime::Clock& clock() { return injected_ ? *injected_ : real_clock; }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime::run_until_complete(io, std::move(task));
  }
  void run(asio::awaitable<void> task) { runtime::run_until_complete(io, std::move(task)); }

  // Runs the loop until `done()` holds or `seconds` of wall-clock time passed.
  bool until(const std::function<bool()>& done, double seconds = 15);
  // Runs whatever is ready for about `seconds`.
  void spin(double seconds);

  // A started tub listening on 127.0.0.1 (port 0: any free one).
  std::unique_ptr<remote::Tub> listening_tub(std::optional<remote::Identity> identity = {},
                                             std::uint16_t port = 0);
  // A started tub that does not listen.
  std::unique_ptr<remote::Tub> plain_tub();

  asio::io_context io;
  runtime::RealClock real_clock{io.get_executor()};

 private:
  runtime::Clock* injected_ = nullptr;
};

// SHA-1 computed with OpenSSL directly, independently of the broker's hashing.
std::string sha1(const std::string& data);

// A TCP port on 127.0.0.1 that nothing listens on (as far as anyone can tell).
std::uint16_t unused_port();

struct SigningKey {
  SigningKey();
  ferrowind::crypto::ed25519::PrivateKey private_key;
  std::string key_text;  // "v0-..."
};

// A sequencer counting from 1 with fresh nonces.
ferrowind::grid::Sequencer counting_sequencer();

// {"anonymous-storage-FURL": furl, "permutation-seed-base32": seed}.
Announcement storage_keys(const std::string& furl, const std::string& seed_base32);

// A signed "storage" announcement made in the test, with the given seqnum and nonce.
ferrowind::grid::SignedAnnouncement signed_storage(const SigningKey& key, std::int64_t seqnum,
                                                   const std::string& nonce,
                                                   const std::string& nickname = "n",
                                                   const std::string& service = "storage",
                                                   const Announcement& extra = Announcement::object());

// A storage server of this process, published through its own listening tub.
class StorageNode {
 public:
  StorageNode(Loop& loop, const std::filesystem::path& dir);
  ~StorageNode();
  std::unique_ptr<remote::Tub> tub;
  std::unique_ptr<ferrowind::storage::StorageServer> server;
  std::shared_ptr<ferrowind::storage::RemoteStorageServer> front;
  std::string furl;
};

// An object of any interface that counts the calls of its methods and answers None (or
// what `answers` holds for a method).
class Recorder : public remote::Referenceable {
 public:
  explicit Recorder(const remote::InterfaceSchema& schema);
  std::vector<std::pair<std::string, std::vector<remote::Value>>> calls;
  std::map<std::string, remote::Value> answers;
};

// An introducer under the test's control: it answers get_version as told and keeps the
// subscriber references it is given.
class FakeIntroducer {
 public:
  explicit FakeIntroducer(Loop& loop);
  std::optional<remote::RemoteReference> subscriber() const;
  // Calls announce_v2 of the first subscriber with `announcements`.
  void announce(Loop& loop, const std::vector<ferrowind::grid::SignedAnnouncement>& announcements) const;

  std::unique_ptr<remote::Tub> tub;
  std::shared_ptr<Recorder> object;
  std::string furl;
};

}  // namespace grid_test

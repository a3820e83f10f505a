#pragma once
// ServermapUpdater: finds out which servers hold which shares of which versions of one
// mutable file, and adds it to a ServerMap.
//
// Servers are asked in the placement order of the file's storage index, each with one
// slot_readv of the beginning of every share it holds (read size 4000 bytes; 1000 in
// MODE_CHECK). Each share is checked: its verification key against the file's fingerprint
// (when the node has no public key yet, which the first good share then installs), its
// signature over its signed prefix (once per version per update), and, when the node needs
// its private key (MODE_WRITE, MODE_REPAIR), the encrypted private key against the write key.
// A share that fails is marked bad in the map with the bytes seen, reported to its server
// (advise_corrupt_share) and recorded as a problem; a server that fails or does not answer
// within QUERY_TIMEOUT is marked unreachable; the update goes on with the others. When it has
// seen enough for its mode (see done_check in the .cpp and docs/architecture.md) it stops
// and answers the map; later answers are only counted.
//
// Trust: shares and answers are untrusted; the node's fingerprint, write key and the broker's
// order are trusted. Only a fault of this code's own logic fails the update.
//
// Lifetime and threads: made with create() as a shared object; update() runs once, on the
// event loop. The node and the server source must outlive update(); queries still in flight
// afterwards hold the updater itself and touch only it and the clock, which must outlive
// them.

#include "ferrowind/crypto/rsa.hpp"
#include "ferrowind/mutable/servermap.hpp"
#include "runtime/event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace runtime {
class Clock;
class DelayedCall;
}  // namespace runtime

namespace ferrowind::mutable_ {

// Bytes read from the start of every share, by mode.
inline constexpr std::uint64_t SERVERMAP_READ_SIZE = 4000;
inline constexpr std::uint64_t SERVERMAP_CHECK_READ_SIZE = 1000;
// Most queries in flight when more are sent.
inline constexpr std::size_t MAX_QUERIES_IN_FLIGHT = 5;
// A server whose answer takes longer is taken as failed (its late answer is only counted).
inline constexpr double QUERY_TIMEOUT = 120;
// Share entries of one answer beyond this make the answer a failure.
inline constexpr std::size_t MAX_SHARES_PER_ANSWER = 256;

// What the updater needs of the file node.
class IServermapFileNode {
 public:
  virtual ~IServermapFileNode() = default;
  virtual std::string get_storage_index() const = 0;
  // Nothing while not known (3 and 10 are then assumed).
  virtual std::optional<int> get_required_shares() const = 0;
  virtual std::optional<int> get_total_shares() const = 0;
  virtual std::optional<crypto::rsa::PublicKey> get_pubkey() const = 0;
  virtual std::string get_fingerprint() const = 0;  // 32 bytes
  virtual void populate_pubkey(crypto::rsa::PublicKey key) = 0;
  // Nothing for a read-only node.
  virtual std::optional<std::string> get_writekey() const = 0;
  virtual bool has_privkey() const = 0;
  virtual void populate_privkey(crypto::rsa::PrivateKey key) = 0;
  virtual void populate_encprivkey(std::string encprivkey) = 0;
  virtual std::string get_renewal_secret(const IMutableServer& server) const = 0;
  virtual std::string get_cancel_secret(const IMutableServer& server) const = 0;
};

// The private key as stored in shares: AES-CTR under the write key. Decryption of bytes that
// are not one answers garbage, which the write-key check then refuses.
std::string encrypt_privkey(std::string_view writekey, std::string_view privkey_der);
crypto::SecretBytes decrypt_privkey(std::string_view writekey, std::string_view encprivkey);

struct UpdateTiming {
  std::string operation;  // "query", "late", "privkey"
  double sent = 0;
  double elapsed = 0;
};

struct UpdateStatus {
  UpdateStatus();
  int counter;  // a running number per status object
  std::string storage_index;
  std::string mode;
  std::string status;
  double progress = 0;
  bool active = true;
  double started = 0;
  std::optional<double> finished;
  std::optional<std::string> privkey_from;  // server ID
  std::map<std::string, std::vector<UpdateTiming>> per_server;  // by server ID
  double cumulative_verify = 0;
};

class ServermapUpdater : public std::enable_shared_from_this<ServermapUpdater> {
 public:
  struct UpdateRange {
    std::uint64_t first_segment;
    std::uint64_t last_segment;
  };

  // `mode` is one of the MODE_ names; an update range is only for MODE_WRITE.
  static std::shared_ptr<ServermapUpdater> create(
      boost::asio::any_io_executor executor, runtime::Clock& clock, IServermapFileNode& node,
      const IServerSource& servers, std::shared_ptr<ServerMap> servermap,
      std::string_view mode = MODE_READ, bool add_lease = false,
      std::optional<UpdateRange> update_range = std::nullopt);
  ~ServermapUpdater();

  // Runs the update once and answers the same map.
  boost::asio::awaitable<std::shared_ptr<ServerMap>> update();
  const UpdateStatus& get_status() const { return status_; }

 private:
  ServermapUpdater(boost::asio::any_io_executor executor, runtime::Clock& clock,
                   IServermapFileNode& node, const IServerSource& servers,
                   std::shared_ptr<ServerMap> servermap, std::string mode, bool add_lease,
                   std::optional<UpdateRange> update_range);

  void send_query(const ServerPtr& server);
  static boost::asio::awaitable<void> query(std::shared_ptr<ServermapUpdater> self,
                                            ServerPtr server, double sent);
  boost::asio::awaitable<void> add_lease_to(ServerPtr server,
                                            std::shared_ptr<grid::IStorageServer> storage);
  boost::asio::awaitable<void> got_results(ServerPtr server,
                                           std::shared_ptr<grid::IStorageServer> storage,
                                           storage::SlotReadResult results, double sent);
  boost::asio::awaitable<void> judge_share(ServerPtr server,
                                           std::shared_ptr<grid::IStorageServer> storage,
                                           std::uint32_t shnum, std::vector<std::string> pieces);
  boost::asio::awaitable<void> check_share(const ServerPtr& server, std::uint32_t shnum,
                                           std::shared_ptr<MDMFSlotReadProxy> reader);
  void try_privkey(const ServerPtr& server, std::uint32_t shnum, const std::string& encprivkey);
  void query_failed(const ServerPtr& server, const std::string& why, bool connection_lost);
  void finish_query(const ServerPtr& server);
  void done_check();
  void send_more(std::size_t limit);
  void done();
  void arm_timeout(const ServerPtr& server);
  bool is_outstanding(const std::string& serverid) const {
    return outstanding_.count(serverid) != 0;
  }

  boost::asio::any_io_executor executor_;
  runtime::Clock& clock_;
  IServermapFileNode& node_;
  const IServerSource& server_source_;
  std::shared_ptr<ServerMap> map_;
  std::string mode_;
  bool add_lease_;
  std::optional<UpdateRange> update_range_;
  std::string storage_index_;
  std::uint64_t read_size_;
  bool need_privkey_ = false;
  int k_ = 3;
  int n_ = 10;
  double started_ = 0;

  std::vector<ServerPtr> full_list_;
  std::deque<ServerPtr> extra_;
  std::set<std::string> good_servers_;
  std::set<std::string> empty_servers_;
  std::set<std::string> bad_servers_;
  std::set<std::string> must_query_;
  std::set<std::string> outstanding_;
  std::map<std::string, std::unique_ptr<runtime::DelayedCall>> timeouts_;
  std::set<std::string> servers_with_shares_;
  std::size_t queries_sent_ = 0;
  std::size_t queries_completed_ = 0;
  std::set<Verinfo> verified_;
  bool running_ = false;
  bool started_once_ = false;
  std::optional<std::string> fatal_;
  runtime::Event finished_;
  UpdateStatus status_;
};

}  // namespace ferrowind::mutable_

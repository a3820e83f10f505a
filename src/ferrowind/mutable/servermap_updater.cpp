/*
 * Fills a ServerMap for one mutable file by querying storage servers. update() chooses the first
 * servers: the whole placement list for check and repair; otherwise the servers the map already
 * names, topped up from the front of the list, with the rest queued in extra_. Each query is
 * started on a later turn with its own time-out. Each share in an answer is judged (key
 * fingerprint, one signature check per version, private key recovery when needed, update data) and
 * recorded as good or bad in the map. After every answer or failure done_check decides, by mode,
 * whether to stop or ask more servers. done() clears running_ and wakes update(); answers that
 * arrive later are only counted.
 */
#include "ferrowind/mutable/servermap_updater.hpp"

#include "ferrowind/crypto/aes.hpp"
#include "ferrowind/crypto/error.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "remote/failure.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace ferrowind::mutable_ {

namespace asio = boost::asio;

namespace {

constexpr std::string_view FACILITY = "varno.mutable.mapupdate";

void log(const std::string& message, runtime::Level level = runtime::Level::OPERATIONAL) {
  runtime::log_msg(message, level, FACILITY);
}

// fetch_add returns the old value, so statuses are numbered 0, 1, 2 and so on in the order they
// are created.
std::atomic<int> status_counter{0};

// A lease failure that only says the server has nothing to lease, or an older server that
// lacks the method: not worth a line.
bool harmless_lease_failure(const remote::RemoteFailure& failure) {
  const std::string& kind = failure.kind();
  // The names are matched as substrings, so any failure kind that contains one of them is dropped.
  for (std::string_view name : {"IndexError", "KeyError", "NameError", "UnknownMethod"}) {
    if (kind.find(name) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string encrypt_privkey(std::string_view writekey, std::string_view privkey_der) {
  auto encryptor = crypto::aes::create_encryptor(writekey);
  return crypto::aes::encrypt_data(encryptor, privkey_der);
}

crypto::SecretBytes decrypt_privkey(std::string_view writekey, std::string_view encprivkey) {
  auto decryptor = crypto::aes::create_decryptor(writekey);
  std::string der = crypto::aes::decrypt_data(decryptor, encprivkey);
  crypto::SecretBytes secret(der);
  // The plaintext DER in this local string is overwritten once the SecretBytes holds it.
  std::fill(der.begin(), der.end(), '\0');
  return secret;
}

UpdateStatus::UpdateStatus() : counter(status_counter.fetch_add(1)) {}

std::shared_ptr<ServermapUpdater> ServermapUpdater::create(
    asio::any_io_executor executor, runtime::Clock& clock, IServermapFileNode& node,
    const IServerSource& servers, std::shared_ptr<ServerMap> servermap, std::string_view mode,
    bool add_lease, std::optional<UpdateRange> update_range) {
  // The updater is owned by a shared_ptr from the start, because update(), send_query and
  // arm_timeout call shared_from_this or weak_from_this.
  return std::shared_ptr<ServermapUpdater>(
      new ServermapUpdater(std::move(executor), clock, node, servers, std::move(servermap),
                           std::string(mode), add_lease, update_range));
}

// Check mode reads SERVERMAP_CHECK_READ_SIZE bytes per share; every other mode reads
// SERVERMAP_READ_SIZE.
ServermapUpdater::ServermapUpdater(asio::any_io_executor executor, runtime::Clock& clock,
                                   IServermapFileNode& node, const IServerSource& servers,
                                   std::shared_ptr<ServerMap> servermap, std::string mode,
                                   bool add_lease, std::optional<UpdateRange> update_range)
    : executor_(executor),
      clock_(clock),
      node_(node),
      server_source_(servers),
      map_(std::move(servermap)),
      mode_(std::move(mode)),
      add_lease_(add_lease),
      update_range_(update_range),
      storage_index_(node.get_storage_index()),
      read_size_(mode_ == MODE_CHECK ? SERVERMAP_CHECK_READ_SIZE : SERVERMAP_READ_SIZE),
      finished_(executor) {
  FERROWIND_ASSERT(mode_ == MODE_READ || mode_ == MODE_WRITE || mode_ == MODE_CHECK ||
                   mode_ == MODE_REPAIR || mode_ == MODE_ANYTHING);
  // Update data is fetched only in write mode.
  FERROWIND_ASSERT(!update_range_ || mode_ == MODE_WRITE);
  FERROWIND_ASSERT(map_ != nullptr);
  status_.storage_index = storage_index_;
  status_.mode = mode_;
  status_.status = "Not started";
}

ServermapUpdater::~ServermapUpdater() = default;

asio::awaitable<std::shared_ptr<ServerMap>> ServermapUpdater::update() {
  // The counters, sets and status belong to one run, so a second call is refused.
  FERROWIND_ASSERT_MSG(!started_once_, "a ServermapUpdater runs once");
  started_once_ = true;
  // self keeps the updater alive across the co_awaits below, even if the caller drops its pointer.
  std::shared_ptr<ServermapUpdater> self = shared_from_this();
  started_ = clock_.now();
  status_.started = started_;
  status_.status = "Querying servers";
  status_.active = true;

  full_list_ = server_source_.get_servers_for_psi(storage_index_);
  // When the node does not know k and n, it is assumed to be 3-of-10. The initial batch is then 2k
  // = 6 servers, or n+k = 13 in write mode.
  k_ = node_.get_required_shares().value_or(3);
  n_ = node_.get_total_shares().value_or(10);
  std::size_t to_query = 2 * static_cast<std::size_t>(k_);
  if (mode_ == MODE_WRITE) to_query = static_cast<std::size_t>(n_ + k_);
  need_privkey_ = (mode_ == MODE_WRITE || mode_ == MODE_REPAIR) && !node_.has_privkey();

  std::vector<ServerPtr> initial;
  if (mode_ == MODE_CHECK || mode_ == MODE_REPAIR) {
    // Check and repair ask every server at once and leave extra_ empty.
    initial = full_list_;
  } else {
    // The servers the map already knows come first and must answer; then the front of the
    // permuted list.
    std::set<std::string> in_map;
    // A server counts as in the map if it holds a known share or a bad one.
    for (const ServerPtr& s : map_->all_servers()) in_map.insert(s->get_serverid());
    for (const auto& [key, bad] : map_->get_bad_shares()) in_map.insert(key.first);
    for (const ServerPtr& s : full_list_) {
      if (in_map.count(s->get_serverid())) {
        initial.push_back(s);
      } else {
        extra_.push_back(s);
      }
    }
    // Example: the map names 2 servers in read mode with k=3, so 4 more are taken from the front
    // of extra_ to reach 6.
    while (initial.size() < to_query && !extra_.empty()) {
      initial.push_back(extra_.front());
      extra_.pop_front();
    }
  }
  if (mode_ == MODE_CHECK || mode_ == MODE_REPAIR) {
    // In check and repair, every server asked must answer or fail before the run can end.
    for (const ServerPtr& s : initial) must_query_.insert(s->get_serverid());
  } else {
    std::set<std::string> in_map;
    for (const ServerPtr& s : map_->all_servers()) in_map.insert(s->get_serverid());
    for (const auto& [key, bad] : map_->get_bad_shares()) in_map.insert(key.first);
    for (const ServerPtr& s : initial) {
      // Only servers the map already names must answer; servers added from the list can be outrun
      // by a decision.
      if (in_map.count(s->get_serverid())) must_query_.insert(s->get_serverid());
    }
  }
  log("servermap update of " + util::si_b2a(storage_index_).substr(0, 5) + " (" + mode_ +
      "): querying " + std::to_string(initial.size()) + " of " +
      std::to_string(full_list_.size()) + " servers");

  running_ = true;
  // send_query only posts the work, so no answer is processed inside this loop.
  for (const ServerPtr& s : initial) send_query(s);
  // With no servers at all, done_check finds nothing outstanding and nothing queued, and finishes
  // at once.
  if (initial.empty()) done_check();
  while (running_) co_await finished_.wait();
  // fatal_ is set by query() when judging an answer throws.
  if (fatal_) throw std::runtime_error("servermap update failed: " + *fatal_);
  // The caller continues on a later turn, never inside the last answer's processing.
  co_await asio::post(executor_, asio::use_awaitable);
  co_return map_;
}

void ServermapUpdater::arm_timeout(const ServerPtr& server) {
  std::weak_ptr<ServermapUpdater> weak = weak_from_this();
  asio::any_io_executor executor = executor_;
  // The handle is stored under the server ID; finish_query, query_failed and done drop it by
  // erasing it from timeouts_.
  timeouts_[server->get_serverid()] = clock_.call_later(QUERY_TIMEOUT, [weak, server, executor] {
    // Handled on a later turn: the failure cancels and destroys this very call.
    asio::post(executor, [weak, server] {
      // The weak pointer means a pending time-out does not keep the updater alive; if the updater
      // is gone, nothing happens.
      if (auto self = weak.lock()) {
        self->query_failed(server, "no answer within " + std::to_string(int(QUERY_TIMEOUT)) + " s",
                           false);
      }
    });
  });
}

void ServermapUpdater::send_query(const ServerPtr& server) {
  // The server is outstanding from the moment of sending, so done_check counts it before its
  // coroutine even starts.
  outstanding_.insert(server->get_serverid());
  ++queries_sent_;
  arm_timeout(server);
  // Started on a later turn: a query that completes at once must not run its done-check
  // while the caller is still sending the rest of a batch.
  std::shared_ptr<ServermapUpdater> self = shared_from_this();
  const double sent = clock_.now();
  asio::any_io_executor executor = executor_;
  asio::post(executor_, [self, server, sent, executor] {
    asio::co_spawn(executor, query(self, server, sent), asio::detached);
  });
}

asio::awaitable<void> ServermapUpdater::add_lease_to(ServerPtr server,
                                                     std::shared_ptr<grid::IStorageServer> storage) {
  std::optional<std::string> remote_failure, local_failure;
  try {
    co_await storage->add_lease(storage_index_, node_.get_renewal_secret(*server),
                                node_.get_cancel_secret(*server));
  } catch (const remote::DeadReferenceError&) {
    // The query itself will tell.
  } catch (const remote::RemoteFailure& e) {
    // Harmless lease failures are dropped. No lease failure escapes this coroutine, so a lease
    // problem never fails the query.
    if (!harmless_lease_failure(e)) remote_failure = e.what();
  } catch (const std::exception& e) {
    local_failure = e.what();
  }
  if (remote_failure) {
    log("error in add_lease from [" + server->get_name() + "]: " + *remote_failure,
        runtime::Level::WEIRD);
  }
  if (local_failure) {
    log("local error in add_lease to [" + server->get_name() + "]: " + *local_failure,
        runtime::Level::WEIRD);
  }
}

asio::awaitable<void> ServermapUpdater::query(std::shared_ptr<ServermapUpdater> self,
                                              ServerPtr server, double sent) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<grid::IStorageServer> storage = server->get_storage_server();
  storage::SlotReadResult results;
  std::optional<std::string> failure;
  bool lost = false;
  try {
    // A disconnected server is handled like a lost connection.
    if (!storage) throw remote::DeadReferenceError("the server is not connected");
    storage::ReadVector readv;
    // One read range: read_size_ bytes from offset 0.
    readv.emplace_back(0, self->read_size_);
    std::vector<std::uint32_t> every_share;
    // add_lease_to catches its own exceptions, so only the read can make the combined wait throw.
    if (self->add_lease_) {
      // Sent alongside the read; the answer is processed once the lease call finished.
      results = co_await (self->add_lease_to(server, storage) &&
                          storage->slot_readv(self->storage_index_, std::move(every_share),
                                              std::move(readv)));
    } else {
      results = co_await storage->slot_readv(self->storage_index_, std::move(every_share),
                                             std::move(readv));
    }
  } catch (const remote::DeadReferenceError& e) {
    failure = e.what();
    // A lost connection is logged at UNUSUAL, any other failure at WEIRD.
    lost = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    // query_failed does nothing if the query was already given up or the update has ended.
    self->query_failed(server, *failure, lost);
    co_return;
  }
  std::optional<std::string> fatal;
  try {
    // check_share errors are caught in judge_share, so whatever reaches this catch ends the whole
    // update, not just this server's query.
    co_await self->got_results(server, storage, std::move(results), sent);
  } catch (const std::exception& e) {
    fatal = e.what();
  }
  // Only the first fatal error while running is recorded; it wakes update(), which then throws.
  if (fatal && self->running_) {
    log("fatal error: " + *fatal, runtime::Level::BAD);
    self->fatal_ = fatal;
    self->running_ = false;
    self->timeouts_.clear();
    self->finished_.notify_all();
  }
}

asio::awaitable<void> ServermapUpdater::got_results(ServerPtr server,
                                                    std::shared_ptr<grid::IStorageServer> storage,
                                                    storage::SlotReadResult results, double sent) {
  const std::string id = server->get_serverid();
  const double elapsed = clock_.now() - sent;
  if (!running_ || !is_outstanding(id)) {
    // After the end, or after this query was given up: only counted.
    status_.per_server[id].push_back(UpdateTiming{"late", sent, elapsed});
    // A query that was given up was already counted by query_failed, so only answers after the end
    // are counted here.
    if (!running_) ++queries_completed_;
    co_return;
  }
  status_.per_server[id].push_back(UpdateTiming{"query", sent, elapsed});
  // An answer with too many shares is rejected as a failed query, and none of its shares is
  // judged.
  if (results.size() > MAX_SHARES_PER_ANSWER) {
    query_failed(server, "answered " + std::to_string(results.size()) + " shares", false);
    co_return;
  }
  // good_servers_ and empty_servers_ feed the write-mode boundary walk in done_check. A server
  // that answered with shares counts as good even if those shares are later judged bad.
  if (results.empty()) {
    empty_servers_.insert(id);
  } else {
    good_servers_.insert(id);
  }
  for (auto& [shnum, pieces] : results) {
    co_await judge_share(server, storage, shnum, std::move(pieces));
    // A pass through the loop after each share bounds the work done in one turn.
    co_await asio::post(executor_, asio::use_awaitable);
    // Given up meanwhile (time-out), or the update ended: judge no more of this answer.
    if (!running_ || !is_outstanding(id)) break;
  }
  // The server did answer: it is reachable even when the update ended meanwhile.
  if (!is_outstanding(id)) co_return;
  // The server is marked reachable and its query counted before the stop decision is made.
  finish_query(server);
  done_check();
}

asio::awaitable<void> ServermapUpdater::judge_share(ServerPtr server,
                                                    std::shared_ptr<grid::IStorageServer> storage,
                                                    std::uint32_t shnum,
                                                    std::vector<std::string> pieces) {
  std::optional<std::string> failure;
  std::string data;
  // A single range was asked for, so any other count of pieces means a corrupt answer.
  if (pieces.size() != 1) {
    failure = CorruptShareError(server->get_name(), shnum,
                                "answered " + std::to_string(pieces.size()) + " ranges, not 1")
                  .what();
  } else {
    data = std::move(pieces[0]);
    auto reader = std::make_shared<MDMFSlotReadProxy>(storage, storage_index_, shnum, data,
                                                      data.size() < read_size_);
    try {
      co_await check_share(server, shnum, std::move(reader));
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // Once the update has ended its map is the caller's and its node may be gone: a share
  // whose checks were still waiting on its server is dropped unjudged.
  if (!failure || !running_) co_return;
  log("bad share: " + *failure, runtime::Level::WEIRD);
  if (storage) {
    try {
      co_await storage->advise_corrupt_share("mutable", storage_index_, shnum, *failure);
    } catch (const std::exception&) {
      // Advice only.
    }
  }
  // bad_servers_ are skipped by the write-mode boundary walk.
  bad_servers_.insert(server->get_serverid());
  // The checkstring is the first SIGNED_PREFIX_LENGTH bytes read; substr clamps, so shorter data
  // keeps all of it.
  map_->mark_bad_share(server, shnum, data.substr(0, SIGNED_PREFIX_LENGTH));
  map_->add_problem(*failure);
}

asio::awaitable<void> ServermapUpdater::check_share(const ServerPtr& server, std::uint32_t shnum,
                                                    std::shared_ptr<MDMFSlotReadProxy> reader) {
  // Every wait below may reach the share's server (bytes beyond those read at first); after
  // each, an update that ended meanwhile stops here without touching the node or the map.
  const std::string id = server->get_serverid();
  // The key is fetched only while the node lacks one. After the wait it is checked again before
  // populating, because another share's check may have set it in the meantime.
  if (!node_.get_pubkey()) {
    const std::string key = co_await reader->get_verification_key();
    if (!running_) co_return;
    if (util::ssk_pubkey_fingerprint_hash(key) != node_.get_fingerprint()) {
      throw CorruptShareError(server->get_name(), shnum, "pubkey doesn't match fingerprint");
    }
    // The key hashes to the capability's fingerprint: it is the file's key.
    if (!node_.get_pubkey()) node_.populate_pubkey(crypto::rsa::create_verifying_key_from_string(key));
  }
  // Both values are fetched before running_ is checked, so a single check covers both waits.
  const Verinfo verinfo = co_await reader->get_verinfo();
  const std::string signature = co_await reader->get_signature();
  if (!running_) co_return;
  if (need_privkey_) {
    std::optional<std::string> privkey_failure;
    try {
      const std::string encprivkey = co_await reader->get_encprivkey();
      if (running_) try_privkey(server, shnum, encprivkey);
    } catch (const std::exception& e) {
      privkey_failure = e.what();
    }
    if (!running_) co_return;
    // A private key failure is recorded as a problem but does not make the share bad.
    if (privkey_failure) {
      log("error during privkey query: " + *privkey_failure, runtime::Level::WEIRD);
      map_->add_problem(*privkey_failure);
    }
  }
  // update_range_ is set only in write mode (see the constructor), and the update data is stored
  // under this share and version.
  if (update_range_) {
    UpdateData data;
    data.block_hashes = co_await reader->get_blockhashes();
    data.first_block_and_salt = co_await reader->get_block_and_salt(update_range_->first_segment);
    data.last_block_and_salt = co_await reader->get_block_and_salt(update_range_->last_segment);
    if (!running_) co_return;
    map_->set_update_data_for_share_and_verinfo(shnum, verinfo, std::move(data));
  }
  map_->add_proxy(ServerMap::ProxyKey{verinfo, id, storage_index_, shnum}, reader);
  // verified_ caches versions already checked: ten shares of one version cost one RSA
  // verification.
  if (!verified_.count(verinfo)) {
    const std::optional<crypto::rsa::PublicKey> pubkey = node_.get_pubkey();
    if (!pubkey) throw CorruptShareError(server->get_name(), shnum, "no public key to check with");
    const double t0 = clock_.monotonic();
    try {
      crypto::rsa::verify_signature(*pubkey, signature, verinfo.signed_prefix);
    } catch (const crypto::BadSignature&) {
      throw CorruptShareError(server->get_name(), shnum, "signature is invalid");
    }
    // Only time spent on successful verifications is added to the total.
    status_.cumulative_verify += clock_.monotonic() - t0;
    verified_.insert(verinfo);
  }
  // A share the map already holds as bad stays bad; a good reading does not override it here.
  if (map_->is_bad_share(id, shnum)) {
    log("share sh#" + std::to_string(shnum) + " from [" + server->get_name() +
        "] is good, but we've been told this is a bad share");
    co_return;
  }
  map_->add_new_share(server, shnum, verinfo, clock_.now());
  servers_with_shares_.insert(id);
}

void ServermapUpdater::try_privkey(const ServerPtr& server, std::uint32_t shnum,
                                   const std::string& encprivkey) {
  const std::optional<std::string> writekey = node_.get_writekey();
  // need_privkey_ is checked again because an earlier share may already have supplied the key.
  if (!writekey || !need_privkey_) return;
  const crypto::SecretBytes der = decrypt_privkey(*writekey, encprivkey);
  // The key is accepted only if its hash equals the writekey; the comparison is done with
  // timing_safe_compare.
  if (!util::timing_safe_compare(util::ssk_writekey_hash(der.view()), *writekey)) {
    log("invalid privkey from [" + server->get_name() + "] shnum " + std::to_string(shnum),
        runtime::Level::WEIRD);
    return;
  }
  auto keys = crypto::rsa::create_signing_keypair_from_string(der.view());
  node_.populate_encprivkey(encprivkey);
  node_.populate_privkey(std::move(keys.first));
  // Clearing need_privkey_ stops later shares from fetching and trying the key.
  need_privkey_ = false;
  status_.privkey_from = server->get_serverid();
  status_.per_server[server->get_serverid()].push_back(UpdateTiming{"privkey", clock_.now(), 0});
}

void ServermapUpdater::finish_query(const ServerPtr& server) {
  const std::string& id = server->get_serverid();
  outstanding_.erase(id);
  timeouts_.erase(id);
  must_query_.erase(id);
  map_->mark_server_reachable(server);
  ++queries_completed_;
  // The guard avoids dividing by zero.
  if (queries_sent_ > 0) {
    status_.progress = static_cast<double>(queries_completed_) / static_cast<double>(queries_sent_);
  }
}

void ServermapUpdater::query_failed(const ServerPtr& server, const std::string& why,
                                    bool connection_lost) {
  const std::string id = server->get_serverid();
  // A time-out that fires after an answer, or a second failure for the same query, is ignored
  // here.
  if (!running_ || !is_outstanding(id)) return;
  log("error during query: " + why,
      connection_lost ? runtime::Level::UNUSUAL : runtime::Level::WEIRD);
  must_query_.erase(id);
  outstanding_.erase(id);
  timeouts_.erase(id);
  bad_servers_.insert(id);
  map_->add_problem("query of [" + server->get_name() + "] failed: " + why);
  map_->mark_server_unreachable(server);
  ++queries_completed_;
  done_check();
}

void ServermapUpdater::done_check() {
  // Nothing is decided while a server the map names still owes an answer.
  if (!running_ || !must_query_.empty()) return;
  // With nothing in flight and nothing queued, no later answer could change the outcome.
  if (outstanding_.empty() && extra_.empty()) return done();
  const std::size_t k = static_cast<std::size_t>(k_);
  if (mode_ == MODE_ANYTHING) {
    // Anything mode stops as soon as any version is recoverable.
    if (!map_->recoverable_versions().empty()) return done();
    return send_more(MAX_QUERIES_IN_FLIGHT);
  }
  // Check and repair asked every server at the start, so once must_query_ is empty every server
  // has answered or failed.
  if (mode_ == MODE_CHECK || mode_ == MODE_REPAIR) return done();
  if (mode_ == MODE_READ) {
    // Example with k=3: nothing is decided until 6 queries complete, and the top-up sends only up
    // to 6.
    if (queries_completed_ < 2 * k) {
      // The first 2k answers are still coming: only a list shorter than 2k (the map's servers
      // taking the room) is topped up.
      while (queries_sent_ < 2 * k && !extra_.empty()) {
        ServerPtr next = extra_.front();
        extra_.pop_front();
        send_query(next);
      }
      return;
    }
    // Read mode keeps asking while no version is recoverable, or while there are shares of a newer
    // version that cannot yet be recovered.
    if (map_->recoverable_versions().empty()) return send_more(MAX_QUERIES_IN_FLIGHT);
    if (!map_->unrecoverable_newer_versions().empty()) {
      log("evidence of higher seqnum: need more", runtime::Level::UNUSUAL);
      return send_more(MAX_QUERIES_IN_FLIGHT);
    }
    return done();
  }
  if (mode_ == MODE_WRITE) {
    if (map_->recoverable_versions().empty()) return send_more(MAX_QUERIES_IN_FLIGHT);
    // Walk the permuted list: after the first server with shares, k empty servers in a row
    // (a server with shares resets the run) mark the boundary past which no share is
    // expected.
    bool seen_shares = false;
    bool boundary = false;
    std::size_t empty_run = 0;
    std::size_t unanswered = 0;
    for (const ServerPtr& s : full_list_) {
      const std::string& id = s->get_serverid();
      if (bad_servers_.count(id)) continue;
      if (good_servers_.count(id)) {
        seen_shares = true;
        empty_run = 0;
      } else if (empty_servers_.count(id)) {
        if (seen_shares && ++empty_run >= k) {
          boundary = true;
          break;
        }
      } else {
        ++unanswered;
      }
    }
    if (boundary) {
      // unanswered counts servers before the boundary that have no answer yet; send_more tops the
      // number in flight up to that count.
      if (unanswered > 0) return send_more(unanswered);
      // The boundary was found but the private key is still missing, so more servers are asked for
      // it.
      if (need_privkey_) return send_more(MAX_QUERIES_IN_FLIGHT);
      return done();
    }
    return send_more(MAX_QUERIES_IN_FLIGHT);
  }
  send_more(MAX_QUERIES_IN_FLIGHT);
}

void ServermapUpdater::send_more(std::size_t limit) {
  std::vector<ServerPtr> more;
  // The limit caps the number in flight: a limit of 10 with 7 outstanding sends at most 3.
  while (outstanding_.size() + more.size() < limit && !extra_.empty()) {
    more.push_back(extra_.front());
    extra_.pop_front();
  }
  for (const ServerPtr& s : more) send_query(s);
  // Nothing in flight and nothing left to ask: no answer will come to decide later.
  if (outstanding_.empty() && extra_.empty()) done();
}

void ServermapUpdater::done() {
  // done can be reached from several paths, and only the first call has any effect.
  if (!running_) return;
  running_ = false;
  timeouts_.clear();
  status_.finished = clock_.now();
  status_.progress = 1.0;
  status_.status = "Finished";
  status_.active = false;
  // The recorded time is when the update started, not when it finished.
  map_->set_last_update(mode_, started_);
  log("servermap: " + map_->summarize_versions());
  // This wakes the wait loop in update().
  finished_.notify_all();
}

}  // namespace ferrowind::mutable_

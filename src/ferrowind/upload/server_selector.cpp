/*
 * Chooses which storage servers receive which shares of an immutable upload. get_shareholders
 * wraps each candidate server in a ServerTracker and first asks every candidate, all at once,
 * which shares it already holds. It then runs placement rounds: the peer selector proposes a
 * placement, each tracker gets one allocate_buckets query for its shares, and the shared State
 * records grants, held shares, homeless shares and counters. Rounds stop once servers-of-happiness
 * reaches the target or stops improving. On failure every granted bucket is aborted and
 * UploadUnhappinessError is thrown; on success the trackers holding buckets are returned.
 */
#include "ferrowind/upload/server_selector.hpp"

#include "ferrowind/grid/introducer_schema.hpp"
#include "ferrowind/immutable/remote_buckets.hpp"
#include "ferrowind/immutable/upload_errors.hpp"
#include "ferrowind/storage/storage_server.hpp"
#include "ferrowind/upload/bounded_writer.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "remote/failure.hpp"
#include "remote/interface.hpp"
#include "remote/referenceable.hpp"
#include "runtime/event.hpp"
#include "runtime/log.hpp"
#include "runtime/structured_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdio>

namespace ferrowind::upload {

namespace asio = boost::asio;
using immutable::ShareMap;
using immutable::ShareNum;

namespace {

constexpr std::string_view FACILITY = "varno.immutable.upload";

// Logged once after the placement rounds end, whether or not the target was reached, with the
// final effective happiness.
const runtime::MessageType CONVERGED_MESSAGE(
    "immutable:upload:get-shareholders:converged-happiness",
    {{"effective_happiness", runtime::FieldType::Integer}},
    "Server selection stopped placing shares.");

// Handed to the server with every allocation: the server may watch it to learn when this
// client goes away.
class UploadCanary final : public remote::Referenceable {
 public:
  // The schema lists no methods, so the server can call nothing on it; query makes a fresh canary
  // for each allocate_buckets call.
  UploadCanary() : Referenceable(schema()) {}

 private:
  static const remote::InterfaceSchema& schema() {
    // A function-local static: built on first use and shared by every canary afterwards.
    static const remote::InterfaceSchema schema("RIUploadCanary.varno", {});
    return schema;
  }
};


// Keeps `keep` (the storage server in query and ask_about_existing_shares) alive while `operation`
// runs, and drops it once the value is in hand. If the operation throws, it is released when the
// frame is destroyed.
template <class T>
asio::awaitable<T> holding(std::shared_ptr<void> keep, asio::awaitable<T> operation) {
  T value = co_await std::move(operation);
  keep.reset();
  co_return value;
}

// A grant that came after its caller gave up: give the space back.
asio::awaitable<void> abort_late_grant(grid::AllocatedBuckets answer) {
  // Each writer is aborted in turn. A failed abort is logged and the remaining writers are still
  // tried.
  for (auto& [shnum, writer] : answer.writers) {
    try {
      co_await writer.call("abort");
    } catch (const std::exception& e) {
      runtime::log_msg(std::string("could not abort a bucket granted too late: ") + e.what(),
                       runtime::Level::UNUSUAL, FACILITY);
    }
  }
  // The count is every writer handed in, including any whose abort failed above.
  runtime::log_msg("aborted " + std::to_string(answer.writers.size()) +
                       " bucket(s) granted after the allocation timed out",
                   runtime::Level::UNUSUAL, FACILITY);
}

// Runs operations at once and waits for all; their failures are theirs to handle.
struct Gathering {
  explicit Gathering(asio::any_io_executor executor) : done(std::move(executor)) {}
  std::size_t left = 0;
  runtime::Event done;
};

// Swallows any exception so that a failing operation still counts down. The last one to finish
// wakes the waiter in gather_all.
asio::awaitable<void> gather_one(std::shared_ptr<Gathering> gathering, asio::awaitable<void> operation) {
  try {
    co_await std::move(operation);
  } catch (...) {
  }
  if (--gathering->left == 0) gathering->done.notify_all();
}

// Spawns every operation detached on `executor` and waits until `left` reaches zero. For example,
// three operations set `left` to 3, and the wait ends after the third finishes, however each one
// ended. An empty vector returns at once.
asio::awaitable<void> gather_all(asio::any_io_executor executor,
                                 std::vector<asio::awaitable<void>> operations) {
  auto gathering = std::make_shared<Gathering>(executor);
  gathering->left = operations.size();
  for (auto& operation : operations) {
    asio::co_spawn(executor, gather_one(gathering, std::move(operation)), asio::detached);
  }
  // The operations may use their callers' objects: a cancelled caller still waits for them
  // all (each is bounded) rather than unwinding past them.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  // Cancellation throwing is turned off only for the wait, then the caller's previous setting is
  // restored.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (gathering->left > 0) co_await gathering->done.wait();
  co_await asio::this_coro::throw_if_cancelled(throwing);
}

// The proxy is held by shared_ptr in the coroutine frame, so it lives until abort finishes.
// abort_some_buckets erases it from buckets_ before the abort runs.
asio::awaitable<void> abort_proxy(std::shared_ptr<immutable::WriteBucketProxy> proxy) {
  co_await proxy->abort();
}

// Text longer than 1023 characters is cut off by snprintf. Arguments must be printf-compatible,
// which is why callers pass c_str() and int.
std::string format(const char* pattern, auto... args) {
  char text[1024];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

}  // namespace

// Returns false when the server has no version record, no storage-protocol section, or no
// non-negative integer maximum. Otherwise the maximum must be at least the allocation: a maximum
// of 1000 accepts 1000 and refuses 1001. A refused server becomes read-only in get_shareholders.
bool server_accepts_share_size(const grid::NativeStorageServer& server,
                               std::uint64_t allocated_size) {
  const remote::Value* record = server.get_version();
  if (!record) return false;
  const remote::Value* section = grid::dict_entry(*record, storage::STORAGE_PROTOCOL_ID);
  if (!section || section->kind() != remote::Value::Kind::Dict) return false;
  const remote::Value* entry = grid::dict_entry(*section, "maximum-immutable-share-size");
  if (!entry || entry->kind() != remote::Value::Kind::Integer || entry->integer_is_negative()) {
    return false;
  }
  return entry->as_uint64() >= allocated_size;
}

// --- ServerTracker ---------------------------------------------------------------------

ServerTracker::ServerTracker(asio::any_io_executor executor, runtime::Clock& clock,
                             std::shared_ptr<grid::NativeStorageServer> server,
                             const ShareSizing& sizing, const std::string& renew_secret,
                             const std::string& cancel_secret, SelectionOptions options)
    : executor_(std::move(executor)),
      clock_(clock),
      server_(std::move(server)),
      server_id_(server_->get_serverid()),
      name_(server_->get_name()),
      storage_index_(sizing.storage_index),
      total_shares_(sizing.total_shares),
      layout_(immutable::ShareLayout::compute(
          sizing.share_size, sizing.block_size, sizing.num_segments,
          immutable::share_hash_entry_count(static_cast<std::uint64_t>(sizing.total_shares)),
          sizing.uri_extension_size)),
      renew_secret_(util::bucket_renewal_secret_hash(renew_secret, server_->get_lease_seed())),
      cancel_secret_(util::bucket_cancel_secret_hash(cancel_secret, server_->get_lease_seed())),
      options_(options) {}

// Sends one allocate_buckets call bounded by call_timeout and returns the shares the server
// already holds and the shares newly granted. Throws DeadReferenceError when the server is not
// connected, and passes on any failure of the call itself to run_query. abort_late_grant is handed
// along for an answer that arrives after the caller gave up.
asio::awaitable<std::pair<std::set<ShareNum>, std::set<ShareNum>>> ServerTracker::query(
    std::set<ShareNum> shares) {
  std::shared_ptr<grid::IStorageServer> storage = server_->get_storage_server();
  if (!storage) throw remote::DeadReferenceError("the server is not connected");
  std::set<std::uint32_t> wanted;
  for (ShareNum share : shares) wanted.insert(static_cast<std::uint32_t>(share));
  auto canary = std::make_shared<UploadCanary>();
  grid::AllocatedBuckets answer = co_await within<grid::AllocatedBuckets>(
      clock_, options_.call_timeout, "allocate_buckets",
      holding<grid::AllocatedBuckets>(
          storage, storage->allocate_buckets(storage_index_, renew_secret_, cancel_secret_, wanted,
                                             layout_.allocated_size(), canary)),
      &abort_late_grant);
  std::set<ShareNum> already, granted;
  for (std::uint32_t share : answer.already_have) {
    // Out-of-range numbers are dropped: with 10 total shares, a reported share 12 is ignored.
    if (share < static_cast<std::uint32_t>(total_shares_)) already.insert(static_cast<ShareNum>(share));
  }
  grid::AllocatedBuckets unasked;
  for (auto& [share, writer] : answer.writers) {
    // A writer for a share this call did not ask for is not kept; it is aborted below, before
    // returning.
    if (!wanted.count(share)) {
      unasked.writers.emplace(share, std::move(writer));
      continue;
    }
    auto remote_writer = std::make_shared<immutable::RemoteBucketWriterProxy>(std::move(writer));
    // Each granted writer is wrapped as remote proxy, then a writer bounded by write_timeout, then
    // a WriteBucketProxy. The assignment replaces any earlier proxy for the same share.
    auto bounded =
        std::make_shared<BoundedBucketWriter>(std::move(remote_writer), clock_, options_.write_timeout);
    const auto shnum = static_cast<ShareNum>(share);
    buckets_[shnum] = std::make_shared<immutable::WriteBucketProxy>(
        executor_, std::move(bounded), server_id_, name_, layout_, options_.pipeline_capacity);
    granted.insert(shnum);
  }
  if (!unasked.writers.empty()) co_await abort_late_grant(std::move(unasked));
  co_return std::make_pair(std::move(already), std::move(granted));
}

// Asks get_buckets within call_timeout and keeps only the share numbers below total_shares; the
// reader references themselves are discarded.
asio::awaitable<std::set<ShareNum>> ServerTracker::ask_about_existing_shares() {
  std::shared_ptr<grid::IStorageServer> storage = server_->get_storage_server();
  if (!storage) throw remote::DeadReferenceError("the server is not connected");
  using Readers = std::map<std::uint32_t, remote::RemoteReference>;
  Readers readers = co_await within<Readers>(clock_, options_.call_timeout, "get_buckets",
                                             holding<Readers>(storage, storage->get_buckets(storage_index_)));
  std::set<ShareNum> held;
  for (const auto& [share, reader] : readers) {
    if (share < static_cast<std::uint32_t>(total_shares_)) held.insert(static_cast<ShareNum>(share));
  }
  co_return held;
}

// The share numbers are copied first because abort_some_buckets erases entries from buckets_ as it
// goes.
asio::awaitable<void> ServerTracker::abort() {
  std::set<ShareNum> all;
  for (const auto& [share, proxy] : buckets_) all.insert(share);
  co_await abort_some_buckets(std::move(all));
}

// Shares without a bucket are skipped. Each entry leaves buckets_ as soon as its abort is queued,
// so buckets() already excludes it while the aborts run together.
asio::awaitable<void> ServerTracker::abort_some_buckets(std::set<ShareNum> shares) {
  std::vector<asio::awaitable<void>> aborts;
  for (ShareNum share : shares) {
    auto it = buckets_.find(share);
    if (it == buckets_.end()) continue;
    aborts.push_back(abort_proxy(it->second));
    buckets_.erase(it);
  }
  co_await gather_all(executor_, std::move(aborts));
}

// --- Varno2ServerSelector ----------------------------------------------------------------

struct Varno2ServerSelector::State {
  State(int total, int needed, int happy_) : peer_selector(0, total, needed, happy_),
      total_shares(total), needed_shares(needed), happy(happy_) {}
  immutable::PeerSelector peer_selector;
  int total_shares, needed_shares, happy;
  std::vector<std::shared_ptr<ServerTracker>> trackers;  // every candidate, in order
  std::vector<std::shared_ptr<ServerTracker>> writable;  // still asked for new shares
  // Trackers asked for no new shares: their server refused the share size, failed, or placed
  // nothing in a round.
  std::vector<std::shared_ptr<ServerTracker>> readonly;
  std::vector<std::shared_ptr<ServerTracker>> used;      // granted something
  // Share numbers not yet placed; all of 0..total-1 at the start.
  std::set<ShareNum> homeless;
  std::set<std::string> servers_with_shares;
  // Distinct servers sent at least one placement query, reported by progress_message.
  std::set<std::string> contacted;
  int query_count = 0, good_query_count = 0, bad_query_count = 0, full_count = 0, error_count = 0;
  std::string last_failure;

  // Removes every entry pointing to `tracker`, compared by address.
  static void erase(std::vector<std::shared_ptr<ServerTracker>>& list, const ServerTracker* tracker) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& t) { return t.get() == tracker; }),
               list.end());
  }
  // Safe to call twice: the tracker is added to readonly only once.
  void move_to_readonly(const std::shared_ptr<ServerTracker>& tracker) {
    erase(writable, tracker.get());
    if (std::find(readonly.begin(), readonly.end(), tracker) == readonly.end()) readonly.push_back(tracker);
  }
  void add_used(const std::shared_ptr<ServerTracker>& tracker) {
    if (std::find(used.begin(), used.end(), tracker) == used.end()) used.push_back(tracker);
  }
  // Combines the shares that already existed, as known to the peer selector, with the shares each
  // used tracker now holds buckets for. A used tracker whose buckets were all aborted adds an
  // empty set. The result is what servers_of_happiness is measured on.
  ShareMap merged() const {
    std::vector<immutable::TrackerBuckets> held;
    for (const auto& tracker : used) {
      immutable::TrackerBuckets entry{tracker->server_id(), {}};
      for (const auto& [share, proxy] : tracker->buckets()) entry.buckets.insert(share);
      held.push_back(std::move(entry));
    }
    return immutable::merge_servers(peer_selector.get_sharemap_of_preexisting_shares(), held);
  }
  // With 10 total shares and homeless {3,7}, the text begins "placed 8 shares out of 10 total (2
  // homeless), ".
  std::string progress_message() const {
    std::string text;
    if (homeless.empty()) {
      text = format("placed all %d shares, ", total_shares);
    } else {
      text = format("placed %d shares out of %d total (%d homeless), ",
                    total_shares - static_cast<int>(homeless.size()), total_shares,
                    static_cast<int>(homeless.size()));
    }
    return text + format("want to place shares on at least %d servers such that any %d of them "
                         "have enough shares to recover the file, sent %d queries to %d servers, "
                         "%d queries placed some shares, %d placed none (of which %d placed none "
                         "due to the server being full and %d placed none due to an error)",
                         happy, needed_shares, query_count, static_cast<int>(contacted.size()),
                         good_query_count, bad_query_count, full_count, error_count);
  }
};

namespace {

using SelectorState = Varno2ServerSelector::State;

// On failure, both kinds of tracker are marked bad with the peer selector; a writable one is also
// moved to readonly and recorded as last_failure. On success, a writable tracker's shares are only
// told to the peer selector. A readonly tracker's shares also leave homeless, and its server
// counts as holding shares.
asio::awaitable<void> check_existing(std::shared_ptr<SelectorState> state,
                                     std::shared_ptr<ServerTracker> tracker, bool readonly) {
  std::set<ShareNum> held;
  try {
    held = co_await tracker->ask_about_existing_shares();
  } catch (const std::exception& e) {
    if (readonly) {
      runtime::log_msg(format("%s got error during existing shares check: %s",
                              tracker->name().c_str(), e.what()),
                       runtime::Level::UNUSUAL, FACILITY);
      state->peer_selector.mark_bad_peer(tracker->server_id());
    } else {
      runtime::log_msg(format("%s got error during existing shares check: %s",
                              tracker->name().c_str(), e.what()),
                       runtime::Level::UNUSUAL, FACILITY);
      state->move_to_readonly(tracker);
      state->peer_selector.mark_bad_peer(tracker->server_id());
      state->last_failure = format("last failure (from %s) was: %s", tracker->name().c_str(), e.what());
    }
    co_return;
  }
  for (ShareNum share : held) {
    state->peer_selector.add_peer_with_share(tracker->server_id(), share);
    if (readonly) state->homeless.erase(share);
  }
  if (readonly && !held.empty()) state->servers_with_shares.insert(tracker->server_id());
}

// On failure, the error counts as a bad query, every asked share returns to homeless, and the
// server becomes read-only for later rounds.
asio::awaitable<void> run_query(std::shared_ptr<SelectorState> state,
                                std::shared_ptr<ServerTracker> tracker, std::set<ShareNum> asked) {
  std::set<ShareNum> already, granted;
  try {
    std::tie(already, granted) = co_await tracker->query(asked);
  } catch (const std::exception& e) {
    runtime::log_msg(format("%s got error during server selection: %s", tracker->name().c_str(),
                            e.what()),
                     runtime::Level::UNUSUAL, FACILITY);
    ++state->error_count;
    ++state->bad_query_count;
    for (ShareNum share : asked) state->homeless.insert(share);
    state->peer_selector.mark_readonly_peer(tracker->server_id());
    state->move_to_readonly(tracker);
    state->last_failure = format("last failure (from %s) was: %s", tracker->name().c_str(), e.what());
    co_return;
  }
  bool progress = false;
  for (ShareNum share : already) {
    // The asked shares were removed from homeless before the query, so this only counts a held
    // share that was not asked for.
    if (state->homeless.erase(share)) progress = true;
    if (asked.count(share)) progress = true;
    state->peer_selector.add_peer_with_share(tracker->server_id(), share);
  }
  if (!already.empty() || !granted.empty()) state->servers_with_shares.insert(tracker->server_id());
  if (!granted.empty()) {
    progress = true;
    state->add_used(tracker);
  }
  // Example: asked {1,2,3}, already {1}, granted {2} is progress and leaves share 3 homeless.
  // Asked {4} with nothing held or granted is no progress, so the server counts as full.
  for (ShareNum share : asked) {
    if (!already.count(share) && !granted.count(share)) state->homeless.insert(share);
  }
  if (progress) {
    ++state->good_query_count;
  } else {
    ++state->bad_query_count;
    ++state->full_count;
    // A full server is given no more new shares in later rounds.
    state->peer_selector.mark_readonly_peer(tracker->server_id());
    state->move_to_readonly(tracker);
  }
}

}  // namespace

Varno2ServerSelector::Varno2ServerSelector(asio::any_io_executor executor, runtime::Clock& clock,
                                           std::string upload_id,
                                           std::shared_ptr<UploadStatus> status,
                                           SelectionOptions options)
    : executor_(std::move(executor)),
      clock_(clock),
      upload_id_(std::move(upload_id)),
      status_(std::move(status)),
      options_(options) {}

Varno2ServerSelector::~Varno2ServerSelector() = default;

// Gives the upload id, plus ":" and the first five base32 characters of the storage index once
// get_shareholders has set it.
std::string Varno2ServerSelector::to_string() const {
  std::string text = "<Varno2ServerSelector for upload '" + upload_id_;
  if (!storage_index_.empty()) text += ":" + util::b2a(storage_index_).substr(0, 5);
  return text + "'>";
}

// Takes the server list the broker gives for this storage index and passes it to the overload
// below.
asio::awaitable<Shareholders> Varno2ServerSelector::get_shareholders(
    const grid::StorageFarmBroker& broker, const SecretHolder& secrets, ShareSizing sizing) {
  auto servers = broker.get_servers_for_psi(sizing.storage_index);
  co_return co_await get_shareholders(std::move(servers), secrets, std::move(sizing));
}

asio::awaitable<Shareholders> Varno2ServerSelector::get_shareholders(
    std::vector<std::shared_ptr<grid::NativeStorageServer>> servers, const SecretHolder& secrets,
    ShareSizing sizing) {
  // Preconditions: a 16-byte storage index, 1 <= needed <= total <= 256, and 1 <= happy <= total.
  FERROWIND_ASSERT(sizing.storage_index.size() == 16);
  FERROWIND_ASSERT(1 <= sizing.needed_shares && sizing.needed_shares <= sizing.total_shares &&
                   sizing.total_shares <= 256 && 1 <= sizing.happy &&
                   sizing.happy <= sizing.total_shares);
  storage_index_ = sizing.storage_index;
  if (status_) status_->set_status("Contacting Servers..");
  auto state = std::make_shared<State>(sizing.total_shares, sizing.needed_shares, sizing.happy);
  for (int share = 0; share < sizing.total_shares; ++share) state->homeless.insert(share);

  // File-level lease secrets are derived once here; each ServerTracker derives its own per-server
  // secrets from these and the server's lease seed.
  const std::string renew =
      util::file_renewal_secret_hash(secrets.get_renewal_secret(), sizing.storage_index);
  const std::string cancel =
      util::file_cancel_secret_hash(secrets.get_cancel_secret(), sizing.storage_index);

  // An empty list fails before any remote call is made.
  if (servers.empty()) throw NoServersError();
  // At most twice the total share count is considered: with 10 total shares, only the first 20
  // servers are kept.
  const auto limit = static_cast<std::size_t>(2 * sizing.total_shares);
  if (servers.size() > limit) servers.resize(limit);

  std::vector<std::shared_ptr<ServerTracker>> readonly_candidates;
  std::map<std::string, std::string> names;
  for (auto& server : servers) {
    // A server without a 20-byte lease seed gets no tracker and is never added to the peer
    // selector.
    if (server->get_lease_seed().size() != 20) {
      runtime::log_msg("skipping server " + server->get_name() + ": it has no lease seed",
                       runtime::Level::UNUSUAL, FACILITY);
      continue;
    }
    auto tracker = std::make_shared<ServerTracker>(executor_, clock_, server, sizing, renew, cancel,
                                                   options_);
    names[tracker->server_id()] = tracker->name();
    state->peer_selector.add_peer(tracker->server_id());
    state->trackers.push_back(tracker);
    // A server whose maximum share size is too small is still asked about existing shares, but
    // never for new ones.
    if (server_accepts_share_size(*server, tracker->allocated_size())) {
      state->writable.push_back(tracker);
    } else {
      state->peer_selector.mark_readonly_peer(tracker->server_id());
      state->readonly.push_back(tracker);
      readonly_candidates.push_back(tracker);
    }
  }

  // What the candidates already hold, all asked at once.
  {
    std::vector<asio::awaitable<void>> checks;
    const auto writable = state->writable;
    // Readonly candidates are checked with readonly=true and writable ones with false, all in one
    // concurrent gather.
    for (const auto& tracker : readonly_candidates) checks.push_back(check_existing(state, tracker, true));
    for (const auto& tracker : writable) checks.push_back(check_existing(state, tracker, false));
    co_await gather_all(executor_, std::move(checks));
  }

  // Placement rounds.
  int effective = immutable::servers_of_happiness(state->merged());
  int previous = -1;
  bool first = true;
  // The first round always runs, even with no writable trackers; later rounds need at least one
  // writable tracker left.
  while (effective < sizing.happy && (first || !state->writable.empty())) {
    const int bad_before = state->bad_query_count;
    // The placement maps each share to a server id; each tracker is asked for the shares mapped to
    // it.
    const immutable::Placement placement = state->peer_selector.get_share_placements();
    std::vector<asio::awaitable<void>> queries;
    for (const auto& tracker : state->trackers) {
      std::set<ShareNum> asked;
      for (const auto& [share, server] : placement) {
        if (server == tracker->server_id()) asked.insert(share);
      }
      if (asked.empty()) continue;
      // The shares leave homeless now; run_query puts back any that were neither held nor granted.
      for (ShareNum share : asked) state->homeless.erase(share);
      if (status_) {
        status_->set_status(format("Contacting Servers [%s] (first query), %d shares left..",
                                   tracker->name().c_str(),
                                   static_cast<int>(state->homeless.size())));
      }
      // Shares whose bucket this tracker already holds are placed: asking the server for
      // them again would get neither a grant nor a held share (the bucket is still being
      // written), which would count the server as full.
      std::set<ShareNum> wanted;
      for (ShareNum share : asked) {
        if (!tracker->buckets().count(share)) wanted.insert(share);
      }
      // If every asked share already has a bucket on this tracker, no query is sent and no counter
      // moves.
      if (!wanted.empty()) {
        ++state->query_count;
        state->contacted.insert(tracker->server_id());
        queries.push_back(run_query(state, tracker, std::move(wanted)));
      }
    }
    co_await gather_all(executor_, std::move(queries));
    effective = immutable::servers_of_happiness(state->merged());
    first = false;
    // Stops when happiness did not change from the previous round, or when no query failed or
    // placed nothing this round. For example, rounds reaching 3 and then 3 again stop after the
    // second.
    if (effective == previous || state->bad_query_count == bad_before) break;
    previous = effective;
  }
  CONVERGED_MESSAGE.log({{"effective_happiness", effective}});

  // Builds "shN: name+name" entries for every placed share. A server with no known name is shown
  // by the first 8 base32 characters of its id.
  if (effective < sizing.happy) {
    const ShareMap merged = state->merged();
    std::string merged_text;
    for (const auto& [share, holders] : merged) {
      std::string who;
      for (const auto& server : holders) {
        if (!who.empty()) who += "+";
        auto name = names.find(server);
        who += name != names.end() ? name->second : util::b2a(server).substr(0, 8);
      }
      if (!merged_text.empty()) merged_text += ", ";
      merged_text += "sh" + std::to_string(share) + ": " + who;
    }
    // The number of distinct servers holding any share in the merged map.
    const int peer_count = static_cast<int>(immutable::shares_by_server(merged).size());
    std::string message = "server selection failed for " + to_string() + ": " +
                          immutable::failure_message(peer_count, sizing.needed_shares,
                                                     sizing.happy, effective) +
                          " (" + state->progress_message() + "), merged=" + merged_text;
    if (!state->last_failure.empty()) message += " (" + state->last_failure + ")";
    // Every tracker with granted buckets aborts them before the error is logged and thrown, so no
    // space stays allocated for a failed selection.
    std::vector<asio::awaitable<void>> aborts;
    for (const auto& tracker : state->trackers) {
      if (!tracker->buckets().empty()) aborts.push_back(tracker->abort());
    }
    co_await gather_all(executor_, std::move(aborts));
    runtime::log_msg(message, runtime::Level::UNUSUAL, FACILITY);
    throw immutable::UploadUnhappinessError(message);
  }
  if (status_) status_->set_status("Placed all shares");
  runtime::log_msg(state->progress_message(), runtime::Level::OPERATIONAL, FACILITY);
  // Only trackers holding buckets are returned, in candidate order, together with the shares that
  // existed before this upload.
  Shareholders result;
  for (const auto& tracker : state->trackers) {
    if (!tracker->buckets().empty()) result.trackers.push_back(tracker);
  }
  result.preexisting = state->peer_selector.get_sharemap_of_preexisting_shares();
  co_return result;
}

}  // namespace ferrowind::upload

/*
 * Reads one signed version of a mutable file. download checks the requested range, sizes segments
 * from the verinfo and sets up one reader per share number. run then loops once per segment
 * through activate_readers, fetch_segment (which calls validate and check_privkey on each reply
 * and mark_bad on each failure), decode_segment and deliver. remaining_ holds the share numbers
 * still usable with their trusted servers, and active_ holds those being read. Block hash trees
 * per share and one share hash tree gather hashes across segments, so later segments ask for
 * fewer. Pause, resume and stop set flags that deliver waits on through an event, and
 * checked_update_blocks checks update data without any Retrieve.
 */
#include "ferrowind/mutable/retrieve.hpp"

#include "ferrowind/crypto/aes.hpp"
#include "ferrowind/mutable/parallel.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "ferrowind/util/mathutil.hpp"
#include "remote/failure.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace ferrowind::mutable_ {

namespace asio = boost::asio;

namespace {

constexpr std::string_view FACILITY = "varno.mutable.retrieve";
// Shared by every RetrieveStatus in the process; fetch_add hands each new status a distinct
// counter even when constructed from several threads.
std::atomic<int> status_counter{0};

// Prefixes every message and files it under FACILITY, at OPERATIONAL level unless a caller passes
// another.
void log(const std::string& message, runtime::Level level = runtime::Level::OPERATIONAL) {
  runtime::log_msg("Retrieve: " + message, level, FACILITY);
}

// Advice only: sent and forgotten (the server may be gone).
asio::awaitable<void> advise(std::shared_ptr<grid::IStorageServer> server, std::string si,
                             std::uint32_t shnum, std::string reason) {
  // Any exception from the remote call is swallowed, so a detached advice can never end the
  // retrieve or escape into the executor.
  try {
    co_await server->advise_corrupt_share("mutable", std::move(si), shnum, std::move(reason));
  } catch (const std::exception&) {
  }
}

}  // namespace

// Optional fields stay empty when fetch_from was not asked for them; encprivkey also stays empty
// when its fetch threw.
struct FetchedBlock {
  Verinfo verinfo;
  std::pair<std::string, std::string> block_and_salt;
  std::optional<std::vector<std::string>> blockhashes;
  std::optional<ShareHashChain> sharehashes;
  std::optional<std::string> encprivkey;
};

namespace {

// One reader's fetch for one segment: the share's record, its block and salt, the hashes
// still needed, and the encrypted private key when asked. Owns the reader.
asio::awaitable<std::shared_ptr<FetchedBlock>> fetch_from(std::shared_ptr<MDMFSlotReadProxy> reader,
                                                          std::uint64_t segnum, bool blockhashes,
                                                          bool sharehashes, bool encprivkey);

}  // namespace

// Each status takes the next value of status_counter, so counters start at 0 and are never reused.
RetrieveStatus::RetrieveStatus() : counter(status_counter.fetch_add(1)) {}

// want_privkey_ is set in verify mode (so every share's key gets checked) or when the caller asks
// and the node lacks a key. is_mdmf_ is true when the verinfo carries no SDMF salt.
Retrieve::Retrieve(asio::any_io_executor executor, runtime::Clock& clock, IMutableFileNode& node,
                   std::shared_ptr<ServerMap> servermap, Verinfo verinfo, bool fetch_privkey,
                   bool verify)
    : executor_(executor),
      clock_(clock),
      node_(node),
      map_(std::move(servermap)),
      verinfo_(std::move(verinfo)),
      verify_(verify),
      want_privkey_(verify || (fetch_privkey && !node.has_privkey())),
      is_mdmf_(!verinfo_.salt.has_value()),
      storage_index_(node.get_storage_index()),
      readkey_(node.get_readkey()),
      unpaused_(executor) {
  // Every later step reads known shares, proxies and bad marks through the map, so a null map is
  // refused here.
  FERROWIND_ASSERT(map_ != nullptr);
  status_.storage_index = storage_index_;
  status_.k = verinfo_.k;
  status_.n = verinfo_.n;
  status_.size = verinfo_.data_length;
}

Retrieve::~Retrieve() = default;

void Retrieve::setup_encoding_parameters() {
  // The verinfo is signed, but by whoever holds the write key: its numbers still meet limits
  // before they size trees, decoders or buffers.
  k_ = verinfo_.k;
  n_ = verinfo_.n;
  // k must be at least 1 for the divisions and the segment_size % k test below; n bounds the share
  // numbers accepted in setup_readers and the share tree size.
  if (k_ < 1 || k_ > n_ || n_ > crypto::MAX_SHARES_LIMIT) {
    throw NotEnoughSharesError("the version's encoding " + std::to_string(k_) + "-of-" +
                               std::to_string(n_) + " is unusable");
  }
  segment_size_ = verinfo_.segment_size;
  const std::uint64_t length = verinfo_.data_length;
  // Example: length 1000, segment size 300 gives 4 segments and a tail of 100 bytes; length 900
  // gives a remainder of 0, which the next line turns into a full 300-byte tail.
  if (length > 0 && segment_size_ > 0) {
    num_segments_ = util::div_ceil(length, segment_size_);
    tail_data_size_ = length % segment_size_;
  } else {
    num_segments_ = 0;
    tail_data_size_ = 0;
  }
  // An empty file also lands here, so tail_data_size_ equals segment_size_ (0 when that is 0 too).
  if (tail_data_size_ == 0) tail_data_size_ = segment_size_;
  // These checks apply only to a non-empty file, because a zero-length version never sizes a
  // decoder or a tree.
  if (length > 0 && (segment_size_ == 0 || segment_size_ % static_cast<std::uint64_t>(k_) != 0 ||
                     segment_size_ > MAX_RETRIEVE_SEGMENT_SIZE || num_segments_ > MAX_RETRIEVE_SEGMENTS)) {
    throw NotEnoughSharesError("the version's segment size " + std::to_string(segment_size_) +
                               " or segment count " + std::to_string(num_segments_) +
                               " is beyond what a retrieve reads");
  }
  // The tail is padded up to a multiple of k so it splits into k equal blocks: 100 bytes with k =
  // 3 becomes 102, giving blocks of 34.
  tail_segment_size_ = util::next_multiple(tail_data_size_, static_cast<std::uint64_t>(k_));
  if (num_segments_ > 0) {
    decoder_.set_params(static_cast<std::size_t>(segment_size_), k_, n_);
    if (tail_segment_size_ != segment_size_) {
      // A second decoder is needed only when the padded tail differs from a full segment;
      // decode_segment makes the same test when it picks one.
      tail_decoder_.set_params(static_cast<std::size_t>(tail_segment_size_), k_, n_);
    }
  }
}

std::shared_ptr<MDMFSlotReadProxy> Retrieve::reader_for(std::uint32_t shnum, const ServerPtr& server) {
  // The server map may already hold a proxy for this version, server, index and share, left by its
  // update and possibly holding fetched data; otherwise a fresh proxy reads from the server.
  if (auto proxy = map_->get_proxy(ServerMap::ProxyKey{verinfo_, server->get_serverid(), storage_index_, shnum})) {
    return proxy;
  }
  return std::make_shared<MDMFSlotReadProxy>(server->get_storage_server(), storage_index_, shnum);
}

void Retrieve::setup_readers() {
  // remaining_ keeps every server known to hold a share number, while readers_ keeps only the last
  // one seen; activate_readers swaps in another server later if that one is dropped.
  for (const auto& [key, known] : map_->get_known_shares()) {
    if (known.verinfo != verinfo_) continue;
    if (key.second >= static_cast<std::uint32_t>(n_)) continue;
    remaining_[key.second][key.first] = known.server;
    readers_[key.second] = Reader{known.server, reader_for(key.second, known.server)};
  }
  // At least k distinct share numbers must exist before any fetch, or not_enough_shares throws.
  if (remaining_.size() < static_cast<std::size_t>(k_)) not_enough_shares();
  share_tree_.emplace(static_cast<std::uint64_t>(n_));
  // Node 0 is the root, pinned to the signed root hash, so every share's block tree root must
  // chain up to it.
  share_tree_->set_hashes({{0, verinfo_.root_hash}});
}

crypto::IncompleteHashTree& Retrieve::block_tree(std::uint32_t shnum) {
  auto found = block_trees_.find(shnum);
  if (found == block_trees_.end()) {
    // Trees are created on first use with one leaf per segment, so a share never read costs
    // nothing.
    found = block_trees_.emplace(shnum, crypto::IncompleteHashTree(num_segments_)).first;
  }
  return found->second;
}

void Retrieve::activate_readers() {
  std::vector<std::uint32_t> candidates;
  for (const auto& [shnum, servers] : remaining_) {
    // Candidates are share numbers that still have a trusted server but are not being read yet.
    if (std::find(active_.begin(), active_.end(), shnum) == active_.end()) candidates.push_back(shnum);
  }
  std::vector<std::uint32_t> added;
  if (verify_) {
    added = candidates;
  } else {
    const std::size_t k = static_cast<std::size_t>(k_);
    // If active plus candidate shares cannot reach k, the segment cannot be decoded, so the
    // retrieve fails here instead of fetching.
    if (active_.size() + candidates.size() < k) not_enough_shares();
    for (std::uint32_t shnum : candidates) {
      // Only enough shares to bring the active count up to k are added, in ascending share-number
      // order.
      if (active_.size() + added.size() >= k) break;
      added.push_back(shnum);
    }
  }
  for (std::uint32_t shnum : added) {
    // A reader whose server was dropped gives way to one on a server still trusted.
    Reader& reader = readers_[shnum];
    const auto& servers = remaining_.at(shnum);
    if (!reader.server || !servers.count(reader.server->get_serverid())) {
      // rbegin picks the server with the greatest ID among those still trusted for this share
      // number.
      const ServerPtr& server = servers.rbegin()->second;
      reader = Reader{server, reader_for(shnum, server)};
    }
    active_.push_back(shnum);
  }
}

namespace {

asio::awaitable<std::shared_ptr<FetchedBlock>> fetch_from(std::shared_ptr<MDMFSlotReadProxy> reader,
                                                          std::uint64_t segnum, bool blockhashes,
                                                          bool sharehashes, bool encprivkey) {
  auto result = std::make_shared<FetchedBlock>();
  result->verinfo = co_await reader->get_verinfo();
  result->block_and_salt = co_await reader->get_block_and_salt(segnum);
  if (blockhashes) result->blockhashes = co_await reader->get_blockhashes();
  if (sharehashes) result->sharehashes = co_await reader->get_sharehashes();
  if (encprivkey) {
    try {
      result->encprivkey = co_await reader->get_encprivkey();
    } catch (const std::exception&) {
      // The key is a bonus; the blocks decide whether the share is usable.
    }
  }
  co_return result;
}

}  // namespace

asio::awaitable<std::map<std::uint32_t, std::pair<std::string, std::string>>> Retrieve::fetch_segment(
    std::uint64_t segnum, bool& all_answered) {
  std::vector<asio::awaitable<std::shared_ptr<FetchedBlock>>> calls;
  // A copy of active_, because mark_bad erases from active_ while outcomes are matched to shares
  // by index.
  std::vector<std::uint32_t> asked = active_;
  for (std::uint32_t shnum : asked) {
    // Hashes are requested only while the trees still lack nodes to check this leaf, so after the
    // first segment a share usually sends just its block.
    const bool need_blockhashes = !block_tree(shnum).needed_hashes(segnum, true).empty();
    const bool need_sharehashes = !share_tree_->needed_hashes(shnum, true).empty();
    const bool need_privkey = want_privkey_ && node_.get_writekey() && !privkey_asked_.count(shnum);
    // Each share is asked for the key at most once per retrieve, even if its first reply fails.
    if (need_privkey) privkey_asked_.insert(shnum);
    calls.push_back(fetch_from(readers_.at(shnum).proxy, segnum, need_blockhashes,
                               need_sharehashes, need_privkey));
  }
  const double t0 = clock_.monotonic();
  // run_all gathers one outcome per call in the same order; a call not finished within
  // FETCH_TIMEOUT counts as timed out.
  std::vector<TaskOutcome<std::shared_ptr<FetchedBlock>>> outcomes = co_await run_all(
      executor_, std::move(calls), std::chrono::milliseconds(static_cast<long long>(FETCH_TIMEOUT * 1000)));
  const double elapsed = clock_.monotonic() - t0;
  status_.timings["fetch"] += elapsed;

  std::map<std::uint32_t, std::pair<std::string, std::string>> results;
  all_answered = true;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const std::uint32_t shnum = asked[i];
    const ServerPtr server = readers_.at(shnum).server;
    // The whole round's time is charged to every server asked, not each call's own time.
    status_.fetch_per_server[server->get_serverid()].push_back(elapsed);
    auto& outcome = outcomes[i];
    std::string failure;
    bool share_was_bad = false;
    if (outcome.value) {
      try {
        FetchedBlock* fetched = outcome.value->get();
        const double v0 = clock_.monotonic();
        // validate throws when the block does not chain to the signed root; the key is checked
        // only after the block has passed.
        results.emplace(shnum, validate(shnum, server, segnum, *fetched));
        status_.timings["cumulative_verify"] += clock_.monotonic() - v0;
        if (fetched->encprivkey) check_privkey(shnum, server, *fetched->encprivkey);
        // A share that passed skips the failure handling below.
        continue;
      } catch (const BadShareError& e) {
        failure = e.what();
        share_was_bad = true;
      }
    } else if (outcome.timed_out) {
      failure = "no answer within " + std::to_string(static_cast<int>(FETCH_TIMEOUT)) + " s";
    } else {
      try {
        std::rethrow_exception(outcome.error);
      } catch (const BadShareError& e) {
        failure = e.what();
        share_was_bad = true;
      } catch (const remote::Failure& e) {
        failure = e.what();
      }
      // Anything else is a fault of this code and ends the retrieve.
    }
    // Any failure clears all_answered, so run asks for the same segment again with replacement
    // readers.
    all_answered = false;
    mark_bad(shnum, server, failure, share_was_bad);
  }
  co_return results;
}

std::pair<std::string, std::string> Retrieve::validate(std::uint32_t shnum, const ServerPtr& server,
                                                       std::uint64_t segnum, FetchedBlock& fetched) {
  const std::string name = server->get_name();
  if (fetched.verinfo != verinfo_) {
    // The proxy's own record must match the version being read; if the share was overwritten
    // meanwhile, its blocks belong to another version.
    throw CorruptShareError(name, shnum, "the share no longer holds the version being read");
  }
  auto [block, salt] = std::move(fetched.block_and_salt);
  // Only MDMF stores a salt per block; for SDMF the signed one from the verinfo is used so a
  // served salt cannot change the key.
  if (!is_mdmf_) salt = *verinfo_.salt;  // SDMF: the signed IV, whatever the reader parsed
  const bool last = segnum + 1 == num_segments_;
  const std::uint64_t expected_block =
      (last ? tail_segment_size_ : segment_size_) / static_cast<std::uint64_t>(k_);
  // The leaf hashes the salt together with the block for MDMF, so a swapped salt fails the tree
  // check like a swapped block.
  const std::string leaf = util::block_hash(is_mdmf_ ? salt + block : block);

  crypto::IncompleteHashTree& tree = block_tree(shnum);
  const bool tree_rooted = tree.node(0).has_value();
  // A tree not yet tied to the share hash tree is tried on a copy, so that hashes that do not
  // lead to the signed root never stay behind.
  crypto::IncompleteHashTree candidate = tree_rooted ? crypto::IncompleteHashTree(0) : tree;
  crypto::IncompleteHashTree& target = tree_rooted ? tree : candidate;
  try {
    std::map<std::size_t, std::string> hashes;
    if (fetched.blockhashes) {
      // Extra hashes beyond the tree's size are ignored instead of rejected.
      const std::size_t count = std::min(fetched.blockhashes->size(), target.size());
      for (std::size_t i = 0; i < count; ++i) hashes.emplace(i, (*fetched.blockhashes)[i]);
    }
    target.set_hashes(hashes, {{static_cast<std::size_t>(segnum), leaf}});
  } catch (const crypto::HashTreeError& e) {
    throw CorruptShareError(name, shnum, std::string("block hash tree failure: ") + e.what());
  }
  // The size is checked after the hash check, so a block of the wrong size whose hash still
  // matches is refused here too.
  if (block.size() != expected_block || salt.size() != SALT_SIZE) {
    throw CorruptShareError(name, shnum, "block hash tree failure: block of the wrong size");
  }
  // The share tree is consulted when it still lacks hashes for this share or when this block tree
  // has no root yet; that is the step that links the block tree to the signed root.
  if (!share_tree_->needed_hashes(shnum, true).empty() || !tree_rooted) {
    try {
      std::map<std::size_t, std::string> hashes;
      if (fetched.sharehashes) {
        for (const auto& [node, hash] : *fetched.sharehashes) {
          // Negative or out-of-range node numbers from the server are dropped before they reach
          // the tree.
          if (node >= 0 && static_cast<std::size_t>(node) < share_tree_->size()) {
            hashes.emplace(static_cast<std::size_t>(node), hash);
          }
        }
      }
      const std::optional<std::string>& root = target.node(0);
      // Without a root the block tree cannot be linked; this is raised as a hash tree error so the
      // catch below turns it into a corrupt share.
      if (!root) throw crypto::NotEnoughHashesError("no block hash tree root");
      share_tree_->set_hashes(hashes, {{shnum, *root}});
    } catch (const crypto::HashTreeError& e) {
      throw CorruptShareError(name, shnum, std::string("corrupt hashes: ") + e.what());
    }
  }
  // The copy replaces the stored tree only after both checks passed, so rejected hashes never
  // persist.
  if (!tree_rooted) tree = std::move(candidate);
  return {std::move(block), std::move(salt)};
}

void Retrieve::check_privkey(std::uint32_t shnum, const ServerPtr& server, const std::string& encprivkey) {
  const std::optional<std::string> writekey = node_.get_writekey();
  if (!want_privkey_ || !writekey) return;
  // The key is decrypted under the write key, and a valid key is one whose hash equals that write
  // key.
  const crypto::SecretBytes der = decrypt_privkey(*writekey, encprivkey);
  if (!util::timing_safe_compare(util::ssk_writekey_hash(der.view()), *writekey)) {
    log("invalid privkey from " + server->get_name() + " shnum " + std::to_string(shnum),
        runtime::Level::WEIRD);
    // Outside verify mode a wrong key is only logged; the share's blocks already passed and stay
    // in use.
    if (verify_) {
      map_->mark_bad_share(server, shnum, verinfo_.signed_prefix);
      bad_shares_.insert(BadShareRecord{server->get_serverid(), shnum, "invalid privkey"});
    }
    return;
  }
  // Only the first valid key is installed; later ones are checked but not stored.
  if (!node_.has_privkey()) {
    auto keys = crypto::rsa::create_signing_keypair_from_string(der.view());
    node_.populate_encprivkey(encprivkey);
    node_.populate_privkey(std::move(keys.first));
  }
  // In normal mode one valid key ends further requests; verify mode keeps checking every share's
  // key.
  if (!verify_) want_privkey_ = false;
}

void Retrieve::mark_bad(std::uint32_t shnum, const ServerPtr& server, const std::string& failure,
                        bool share_was_bad) {
  const std::string id = server->get_serverid();
  log("marking share " + std::to_string(shnum) + " on server " + server->get_name() + " as bad",
      runtime::Level::UNUSUAL);
  map_->mark_bad_share(server, shnum, verinfo_.signed_prefix);
  bad_shares_.insert(BadShareRecord{id, shnum, failure});
  // Only the latest failure per server is kept in the status, while bad_shares_ records every one.
  status_.problems[id] = failure;
  last_failure_ = failure;
  // The share leaves active_ here, and activate_readers fills the slot on the next loop.
  active_.erase(std::remove(active_.begin(), active_.end(), shnum), active_.end());
  // Every share of this version on that server is distrusted.
  for (auto it = remaining_.begin(); it != remaining_.end();) {
    // Removing the server ID from every share number means any share it still serves for this
    // version is read elsewhere; share numbers left with no server drop out of remaining_.
    it->second.erase(id);
    it = it->second.empty() ? remaining_.erase(it) : std::next(it);
  }
  if (share_was_bad) {
    if (auto storage = server->get_storage_server()) {
      // Advice runs detached on the executor, so the fetch round does not wait for the server.
      asio::co_spawn(executor_, advise(storage, storage_index_, shnum, failure), asio::detached);
    }
  }
}

void Retrieve::not_enough_shares() {
  // The message reports progress, the number of bad shares, the remaining share numbers and the
  // encoding, so the failure can be understood from the exception alone.
  std::string text = "ran out of servers: have " + std::to_string(current_segment_) + " of " +
                     std::to_string(num_segments_) + " segments; found " +
                     std::to_string(bad_shares_.size()) + " bad shares; have " +
                     std::to_string(remaining_.size()) +
                     " remaining shares of the right version; encoding " + std::to_string(k_) +
                     "-of-" + std::to_string(n_);
  if (last_failure_) text += ", last failure: " + *last_failure_;
  throw NotEnoughSharesError(text);
}

std::string Retrieve::decode_segment(const std::map<std::uint32_t, std::pair<std::string, std::string>>& blocks,
                                     std::uint64_t segnum) {
  FERROWIND_ASSERT(blocks.size() >= static_cast<std::size_t>(k_));
  const double t0 = clock_.monotonic();
  const bool last = segnum + 1 == num_segments_;
  // The tail decoder applies only to the last segment and only when its padded size differs from a
  // full segment.
  crypto::CRSDecoder& decoder = last && tail_segment_size_ != segment_size_ ? tail_decoder_ : decoder_;
  std::vector<std::string_view> chosen;
  std::vector<int> ids;
  std::string salt;
  for (const auto& [shnum, block_and_salt] : blocks) {
    // The first k blocks in share-number order are used; any beyond k are ignored.
    if (chosen.size() == static_cast<std::size_t>(k_)) break;
    if (block_and_salt.first.size() != decoder.get_block_size()) {
      throw std::runtime_error("a block of segment " + std::to_string(segnum) + " has the wrong size");
    }
    chosen.push_back(block_and_salt.first);
    ids.push_back(static_cast<int>(shnum));
    // The salt of the last chosen block is used; validate gave every block of a segment the same
    // SDMF salt, and MDMF blocks of one segment are expected to carry the same one.
    salt = block_and_salt.second;
  }
  std::vector<std::string> pieces = decoder.decode(chosen, ids);
  std::string segment;
  segment.reserve(decoder.get_block_size() * static_cast<std::size_t>(k_));
  for (const std::string& piece : pieces) segment += piece;
  // Decoding yields the padded size; the last segment is cut back to its real data, for example
  // 102 down to 100.
  segment.resize(static_cast<std::size_t>(last ? tail_data_size_ : segment_size_));
  const double t1 = clock_.monotonic();
  // The key comes from hashing the segment's salt with the read key, so every segment decrypts
  // under its own key.
  auto decryptor = crypto::aes::create_decryptor(util::ssk_readkey_data_hash(salt, readkey_));
  auto* bytes = reinterpret_cast<std::uint8_t*>(segment.data());
  decryptor.apply({bytes, segment.size()}, {bytes, segment.size()});
  status_.timings["decode"] += t1 - t0;
  status_.timings["decrypt"] += clock_.monotonic() - t1;
  return segment;
}

asio::awaitable<void> Retrieve::deliver(std::string plaintext, std::uint64_t segnum) {
  while (paused_ && !stopped_) co_await unpaused_.wait();
  if (stopped_) throw DownloadStopped("our Consumer called stopProducing()");
  // Example: offset 250, size 500, segment size 300 gives segments 0 to 2; segment 2 keeps 750 %
  // 300 = 150 bytes and segment 0 drops its first 250, so 50 + 300 + 150 = 500.
  if (segnum == last_segment_) {
    const std::uint64_t end = (offset_ + size_) % segment_size_;
    // An end of 0 means the range ends on a segment boundary, so the whole last segment is kept.
    if (end != 0) plaintext.resize(static_cast<std::size_t>(end));
  }
  std::string_view out = plaintext;
  if (segnum == first_segment_) out.remove_prefix(static_cast<std::size_t>(offset_ % segment_size_));
  if (consumer_) consumer_->write(out);
  ++current_segment_;
  if (last_segment_ >= first_segment_) {
    status_.progress = static_cast<double>(current_segment_ - first_segment_) /
                       static_cast<double>(last_segment_ - first_segment_ + 1);
  }
}

asio::awaitable<void> Retrieve::run() {
  while (true) {
    activate_readers();
    // Readers are activated before the end test, so a retrieve that runs out of shares fails even
    // after its last segment.
    if (current_segment_ > last_segment_) break;
    // In verify mode every share was activated at once; when all have been marked bad the loop
    // ends and the bad shares are reported instead of failing.
    if (verify_ && active_.empty()) break;
    status_text_ = "segment " + std::to_string(current_segment_) + "/" + std::to_string(last_segment_);
    status_.status = status_text_;
    bool all_answered = true;
    auto blocks = co_await fetch_segment(current_segment_, all_answered);
    // Blocks that did pass this round are discarded, and the whole segment is fetched again.
    if (!all_answered) continue;  // replacements are activated and the segment asked again
    if (verify_) {
      // Verify mode only checks hashes; it neither decodes nor delivers.
      ++current_segment_;
    } else {
      co_await deliver(decode_segment(blocks, current_segment_), current_segment_);
    }
    // A later turn per segment: the loop serves the network meanwhile.
    co_await asio::post(executor_, asio::use_awaitable);
  }
}

asio::awaitable<std::set<BadShareRecord>> Retrieve::download(IConsumer* consumer, std::uint64_t offset,
                                                             std::optional<std::uint64_t> size) {
  FERROWIND_ASSERT_MSG(verify_ || consumer != nullptr, "a download needs a consumer");
  started_ = clock_.now();
  status_.started = started_;
  status_.status = "Started";
  consumer_ = consumer;
  const std::uint64_t length = verinfo_.data_length;
  std::exception_ptr failure;
  bool registered = false;
  try {
    // Ranges come from callers that may pass a user's request on: refused, not asserted.
    if (offset > length) throw std::out_of_range("a read starts beyond the end of the file");
    // With no size given the read runs to the end; an offset equal to the length yields size 0 and
    // an empty read.
    size_ = size.value_or(length - offset);
    if (verify_ && (offset != 0 || size_ != length)) {
      throw std::invalid_argument("verify mode reads the whole file");
    }
    offset_ = offset;
    // A zero-size read skips setup entirely: no readers, no fetches, and an empty set of bad
    // shares.
    if (size_ > 0) {
      // The subtraction form avoids overflowing offset + size.
      if (offset >= length || size_ > length - offset) {
        throw std::out_of_range("a read runs beyond the end of the file");
      }
      setup_encoding_parameters();
      first_segment_ = offset_ / segment_size_;
      last_segment_ = (offset_ + size_ - 1) / segment_size_;
      // last_segment_ derives from a range inside the file, so it must fall below the segment
      // count.
      FERROWIND_ASSERT(last_segment_ < num_segments_);
      current_segment_ = first_segment_;
      if (consumer_) {
        // The consumer can pause or stop only while registered, and registered ensures unregister
        // happens on failure as well.
        consumer_->register_producer(*this, true);
        registered = true;
      }
      setup_readers();
      co_await run();
    }
  } catch (...) {
    // Any error is held so the status and unregistration below run before it is rethrown.
    failure = std::current_exception();
  }
  status_.timings["total"] = clock_.now() - started_;
  status_.active = false;
  if (registered) consumer_->unregister_producer();
  // The caller continues on a later turn.
  co_await asio::post(executor_, asio::use_awaitable);
  if (failure) {
    status_.status = "Failed";
    std::rethrow_exception(failure);
  }
  status_.status = "Finished";
  status_.progress = 1.0;
  // The node learns k and n only from a successful retrieve.
  node_.populate_required_shares(verinfo_.k);
  node_.populate_total_shares(verinfo_.n);
  co_return bad_shares_;
}

asio::awaitable<std::string> Retrieve::decode(
    const std::map<std::uint32_t, std::pair<std::string, std::string>>& blocks_and_salts,
    std::uint64_t segnum) {
  // This method can be called without download, so it sets up the encoding parameters itself.
  setup_encoding_parameters();
  FERROWIND_ASSERT(segnum < num_segments_);
  if (blocks_and_salts.size() < static_cast<std::size_t>(k_)) {
    throw NotEnoughSharesError("need " + std::to_string(k_) + " blocks to decode segment " +
                               std::to_string(segnum) + ", have " +
                               std::to_string(blocks_and_salts.size()));
  }
  std::string plaintext = decode_segment(blocks_and_salts, segnum);
  // The plaintext is handed back on a later turn of the executor.
  co_await asio::post(executor_, asio::use_awaitable);
  co_return plaintext;
}

void Retrieve::pause_producing() {
  if (paused_) return;
  paused_ = true;
  // status_text_ is left untouched, so resume_producing can restore the segment text without the
  // paused suffix.
  status_.status = "segment " + std::to_string(current_segment_) + "/" +
                   std::to_string(last_segment_) + " (paused)";
}

void Retrieve::resume_producing() {
  if (!paused_) return;
  paused_ = false;
  status_.status = status_text_;
  unpaused_.notify_all();
}

void Retrieve::stop_producing() {
  stopped_ = true;
  // Clearing paused_ and waking the event lets a parked deliver see stopped_ and throw
  // DownloadStopped.
  paused_ = false;
  unpaused_.notify_all();
}

std::map<std::uint32_t, std::pair<std::string, std::string>> checked_update_blocks(
    const Verinfo& version, const std::map<std::uint32_t, UpdateData>& data, std::uint64_t segnum,
    bool first) {
  const bool mdmf = !version.salt.has_value();
  const std::uint64_t segments =
      version.segment_size == 0 || version.data_length == 0
          ? 0
          : util::div_ceil(version.data_length, version.segment_size);
  // These bounds are checked before node_count and leaves_of are sized, as in
  // setup_encoding_parameters.
  if (version.k < 1 || version.k > version.n || version.n > crypto::MAX_SHARES_LIMIT ||
      segments > MAX_RETRIEVE_SEGMENTS || segnum >= segments) {
    throw NotEnoughSharesError("the update data does not fit the version");
  }
  const std::uint64_t node_count = crypto::hash_tree_node_count(segments);
  // Each share's stored tree, checked as a whole tree, gives that share's leaf of the share
  // hash tree; together they must hash to the signed root.
  std::vector<std::string> share_leaves;
  std::vector<std::vector<std::string>> leaves_of(static_cast<std::size_t>(version.n));
  for (std::uint32_t s = 0; s < static_cast<std::uint32_t>(version.n); ++s) {
    auto found = data.find(s);
    // Every share number below n must supply its whole stored tree, since the share hash tree
    // needs all n leaves to recompute the root.
    if (found == data.end() || found->second.block_hashes.size() != node_count) {
      throw NotEnoughSharesError("the update data lacks the block hash tree of share " + std::to_string(s));
    }
    const std::vector<std::string>& nodes = found->second.block_hashes;
    // The leaves sit in the last half of the node array, for example from index 3 of 7 nodes; only
    // the first `segments` of them are real leaves.
    const std::size_t first_leaf = static_cast<std::size_t>((node_count + 1) / 2 - 1);
    std::vector<std::string> leaves(nodes.begin() + static_cast<std::ptrdiff_t>(first_leaf),
                                    nodes.begin() + static_cast<std::ptrdiff_t>(first_leaf + segments));
    for (const std::string& leaf : leaves) {
      if (leaf.size() != HASH_SIZE) throw NotEnoughSharesError("a stored block hash is not 32 bytes");
    }
    const crypto::HashTree rebuilt(leaves);
    for (std::size_t i = 0; i < rebuilt.size(); ++i) {
      // Each stored node must equal the tree rebuilt from the leaves, so no interior node can be
      // forged apart from its leaves.
      if (rebuilt[i] != nodes[i]) {
        throw NotEnoughSharesError("the stored block hash tree of share " + std::to_string(s) +
                                   " is not a hash tree");
      }
    }
    share_leaves.push_back(rebuilt.root());
    leaves_of[s] = std::move(leaves);
  }
  if (crypto::HashTree(share_leaves).root() != version.root_hash) {
    throw NotEnoughSharesError("the stored block hash trees do not lead to the signed root hash");
  }
  std::map<std::uint32_t, std::pair<std::string, std::string>> blocks;
  for (const auto& [shnum, update] : data) {
    // Data for share numbers at or above n has no leaf to check against and is skipped.
    if (shnum >= static_cast<std::uint32_t>(version.n)) continue;
    const auto& block_and_salt = first ? update.first_block_and_salt : update.last_block_and_salt;
    const std::string& salt = mdmf ? block_and_salt.second : *version.salt;
    const std::string leaf = util::block_hash(mdmf ? salt + block_and_salt.first : block_and_salt.first);
    // Blocks whose hash differs from the verified leaf are dropped silently; only the count below
    // decides failure.
    if (leaf == leaves_of[shnum][static_cast<std::size_t>(segnum)]) {
      blocks.emplace(shnum, std::make_pair(block_and_salt.first, salt));
    }
  }
  if (blocks.size() < static_cast<std::size_t>(version.k)) {
    throw NotEnoughSharesError("only " + std::to_string(blocks.size()) + " good blocks of segment " +
                               std::to_string(segnum) + " in the update data");
  }
  return blocks;
}

}  // namespace ferrowind::mutable_

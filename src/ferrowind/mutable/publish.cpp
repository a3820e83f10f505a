#include "ferrowind/mutable/publish.hpp"

#include "ferrowind/crypto/aes.hpp"
#include "ferrowind/crypto/hashtree.hpp"
#include "ferrowind/mutable/parallel.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "ferrowind/util/mathutil.hpp"
#include "remote/failure.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/worker.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <stdexcept>

namespace ferrowind::mutable_ {

namespace asio = boost::asio;

namespace {

constexpr std::string_view FACILITY = "varno.mutable.publish";
std::atomic<int> status_counter{0};

// The checkstring of a known version in its own format.
std::string checkstring_of(const Verinfo& v) {
  if (v.salt) return pack_sdmf_checkstring(v.seqnum, v.root_hash, *v.salt);
  return pack_mdmf_checkstring(v.seqnum, v.root_hash);
}

std::string short_root(std::string_view root_hash) { return util::b2a(root_hash).substr(0, 4); }

// Room an SDMF share needs besides its data: header and offsets, keys, signature, share
// hash chain and block hash tree. Generous on purpose: it only decides whether shares go in
// two rounds, and a second round where one would do costs only time.
constexpr std::uint64_t SDMF_ROOM_BESIDES_DATA = 64 * 1024;

// The one slot write of a writer; owns the writer, since the answer may come after the
// publish gave up waiting.
asio::awaitable<SlotWriteResult> finish(std::shared_ptr<IMutableSlotWriter> writer) {
  co_return co_await writer->finish_publishing();
}

// A failure of the call itself (connection, remote error, time-out) costs only that writer;
// anything else is a fault of this code.
bool is_call_failure(const std::exception_ptr& error, std::string& text) {
  try {
    std::rethrow_exception(error);
  } catch (const remote::Failure& e) {
    text = e.what();
    return true;
  } catch (const std::exception& e) {
    text = e.what();
    return false;
  }
}

}  // namespace

PublishStatus::PublishStatus() : counter(status_counter.fetch_add(1)) {}

Publish::Publish(asio::any_io_executor executor, runtime::Clock& clock, IMutableFileNode& node,
                 const IServerSource& servers, std::shared_ptr<ServerMap> servermap,
                 runtime::WorkerPool* worker)
    : executor_(std::move(executor)),
      clock_(clock),
      node_(node),
      servers_(servers),
      map_(std::move(servermap)),
      worker_(worker),
      storage_index_(node.get_storage_index()),
      log_prefix_(util::si_b2a(storage_index_).substr(0, 5)) {
  status_.storage_index = storage_index_;
}

void Publish::start(std::uint64_t seqnum) {
  FERROWIND_ASSERT_MSG(node_.get_writekey().has_value(), "publishing needs the write key");
  FERROWIND_ASSERT_MSG(node_.get_privkey().has_value() && node_.get_encprivkey().has_value() &&
                           node_.get_pubkey().has_value(),
                       "publishing needs the file's key pair");
  seqnum_ = seqnum;
  started_ = clock_.now();
  status_.started = started_;
  status_.active = true;
  status_.status = "Started";
  readkey_ = node_.get_readkey();
  full_serverlist_ = servers_.get_servers_for_psi(storage_index_);
  for (const ServerPtr& s : full_serverlist_) servers_by_id_.emplace(s->get_serverid(), s);
  runtime::log_msg("Publish(" + log_prefix_ + "): starting publish, seqnum " +
                       std::to_string(seqnum_) + ", " + std::to_string(full_serverlist_.size()) +
                       " servers",
                   runtime::Level::OPERATIONAL, FACILITY);
}

bool Publish::share_needs_several_calls() const {
  if (version_ == MDMF_VERSION) return mdmf_share_size(k_, segment_size_, data_length_) > MAX_SLOT_WRITE_BYTES;
  return util::div_ceil(data_length_, static_cast<std::uint64_t>(k_)) + SDMF_ROOM_BESIDES_DATA > MAX_SLOT_WRITE_BYTES;
}

void Publish::setup_encoding_parameters(std::uint64_t data_length, std::uint64_t segment_size,
                                        std::uint64_t offset, std::uint64_t uploadable_size) {
  const auto k = static_cast<std::uint64_t>(k_);
  data_length_ = data_length;
  segment_size_ = util::next_multiple(segment_size, k);
  num_segments_ = segment_size_ == 0 ? 0 : util::div_ceil(data_length_, segment_size_);
  start_segment_ = segment_size_ == 0 ? 0 : offset / segment_size_;
  if (data_length_ == 0 || segment_size_ == 0) {
    tail_segment_size_ = 0;
  } else {
    tail_segment_size_ = data_length_ % segment_size_;
    if (tail_segment_size_ == 0) tail_segment_size_ = segment_size_;
  }
  if (num_segments_ > 0) {
    encoder_.set_params(static_cast<std::size_t>(segment_size_), k_, n_);
    if (tail_segment_size_ != segment_size_) {
      tail_encoder_.set_params(static_cast<std::size_t>(tail_segment_size_), k_, n_);
    }
  }
  // The last segment pushed: the file's last, or, for an update that ends earlier, the one
  // holding the uploadable's last byte.
  end_segment_ = num_segments_ == 0 ? 0 : num_segments_ - 1;
  if (num_segments_ > 0 && uploadable_size < data_length_) {
    end_segment_ = uploadable_size / segment_size_;
    if (uploadable_size % segment_size_ == 0 && end_segment_ > 0) --end_segment_;
  }
  status_.size = data_length_;
}

void Publish::update_goal() {
  for (auto it = goal_.begin(); it != goal_.end();) {
    it = bad_servers_.count(it->first) ? goal_.erase(it) : std::next(it);
  }
  std::set<std::uint32_t> covered;
  for (const ShareKey& key : goal_) covered.insert(key.second);
  std::vector<std::uint32_t> missing;
  for (std::uint32_t s = 0; s < static_cast<std::uint32_t>(n_); ++s) {
    if (!covered.count(s)) missing.push_back(s);
  }
  if (missing.empty()) return;
  struct Candidate {
    std::size_t held;
    std::size_t position;
    ServerPtr server;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < full_serverlist_.size(); ++i) {
    const ServerPtr& s = full_serverlist_[i];
    if (bad_servers_.count(s->get_serverid())) continue;
    std::size_t held = 0;
    for (const ShareKey& key : goal_) held += key.first == s->get_serverid() ? 1 : 0;
    candidates.push_back(Candidate{held, i, s});
  }
  if (candidates.empty()) {
    throw NotEnoughServersError("Ran out of non-bad servers, first_error=" + first_write_error_,
                                first_write_error_);
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.held, a.position) < std::tie(b.held, b.position);
  });
  for (std::size_t i = 0; i < missing.size(); ++i) {
    goal_.emplace(candidates[i % candidates.size()].server->get_serverid(), missing[i]);
  }
}

void Publish::add_writer(const ServerPtr& server, std::uint32_t shnum) {
  SlotWriterParams p;
  p.shnum = shnum;
  p.server = server->get_storage_server();
  p.storage_index = storage_index_;
  p.secrets = storage::SlotSecrets{node_.get_write_enabler(*server),
                                   node_.get_renewal_secret(*server),
                                   node_.get_cancel_secret(*server)};
  p.seqnum = seqnum_;
  p.k = k_;
  p.n = n_;
  p.segment_size = segment_size_;
  p.data_length = data_length_;
  Writer w;
  w.server = server;
  w.shnum = shnum;
  if (version_ == SDMF_VERSION) {
    auto sdmf = std::make_shared<SDMFSlotWriteProxy>(std::move(p));
    w.sdmf = sdmf.get();
    w.writer = std::move(sdmf);
  } else {
    auto mdmf = std::make_shared<MDMFSlotWriteProxy>(std::move(p));
    w.mdmf = mdmf.get();
    w.writer = std::move(mdmf);
  }
  const ShareKey key{server->get_serverid(), shnum};
  if (const std::optional<Verinfo> known = map_->version_on_server(key.first, shnum)) {
    w.writer->set_checkstring(checkstring_of(*known));
    w.overwrites = true;
  } else if (auto bad = bad_share_checkstrings_.find(key); bad != bad_share_checkstrings_.end()) {
    w.writer->set_checkstring(bad->second);
    w.overwrites = true;
  }
  writers_[shnum].push_back(std::move(w));
}

void Publish::make_writers() {
  for (const ShareKey& key : goal_) add_writer(servers_by_id_.at(key.first), key.second);
  expected_checkstring_ = writers_.begin()->second.front().writer->get_checkstring();
  blockhashes_.assign(static_cast<std::size_t>(n_),
                      std::vector<std::string>(static_cast<std::size_t>(num_segments_)));
}

std::size_t Publish::share_numbers_with_writers() const {
  std::size_t count = 0;
  for (const auto& [shnum, writers] : writers_) count += writers.empty() ? 0 : 1;
  return count;
}

asio::awaitable<void> Publish::publish(IMutableUploadable& newdata) {
  version_ = node_.get_version();
  std::uint64_t seqnum = 1;
  if (map_) {
    const std::optional<std::string> mode = map_->get_last_update().first;
    FERROWIND_ASSERT_MSG(mode && (*mode == MODE_WRITE || *mode == MODE_CHECK || *mode == MODE_REPAIR),
                         "a publish needs a map updated for writing");
    seqnum = map_->highest_seqnum() + 1;
  } else {
    map_ = std::make_shared<ServerMap>();
  }
  k_ = node_.get_required_shares().value_or(3);
  n_ = node_.get_total_shares().value_or(10);
  FERROWIND_ASSERT(k_ >= 1 && k_ <= n_ && n_ <= 255);
  status_.k = k_;
  status_.n = n_;
  start(seqnum);
  const double t0 = clock_.monotonic();
  const std::uint64_t size = newdata.get_size();
  setup_encoding_parameters(size, version_ == MDMF_VERSION ? DEFAULT_MAX_SEGMENT_SIZE : size, 0,
                            size);
  // MDMF shares past one call are streamed, so memory stays at a few segments per share: the
  // first pass sends the blocks of every share as they are made, but those of shares that
  // replace one of the k lowest share numbers (see push_everything_else), and hashes all (the
  // signature needs every block hash); those held back are encoded again, under the same
  // salts, once the others are in.
  if (version_ == MDMF_VERSION && share_needs_several_calls()) {
    streaming_ = true;
    salts_.resize(static_cast<std::size_t>(num_segments_));
  }
  // Every share the map knows (it is rewritten where it is), and every share found bad
  // (tested against what was seen there); then homes for the share numbers left.
  for (const auto& [key, known] : map_->get_known_shares()) {
    servers_by_id_.emplace(key.first, known.server);
    goal_.insert(key);
  }
  for (const auto& [key, bad] : map_->get_bad_shares()) {
    servers_by_id_.emplace(key.first, bad.server);
    goal_.insert(key);
    bad_share_checkstrings_[key] = bad.checkstring;
  }
  for (const auto& [id, server] : servers_by_id_) {
    if (!server->get_storage_server()) bad_servers_.insert(id);
  }
  update_goal();
  make_writers();
  status_.timings["setup"] = clock_.monotonic() - t0;
  co_await run(newdata);
}

asio::awaitable<void> Publish::update(TransformingUploadable& data, std::uint64_t offset,
                                      const std::map<std::uint32_t, std::vector<std::string>>& blockhashes,
                                      const Verinfo& version) {
  version_ = MDMF_VERSION;
  FERROWIND_ASSERT_MSG(map_ != nullptr, "an in-place update needs a server map");
  FERROWIND_ASSERT_MSG(!version.salt.has_value(), "in-place updates are for MDMF versions");
  const std::optional<std::string> mode = map_->get_last_update().first;
  FERROWIND_ASSERT_MSG(mode && (*mode == MODE_WRITE || *mode == MODE_CHECK || *mode == MODE_REPAIR),
                       "an update needs a map updated for writing");
  k_ = version.k;
  n_ = version.n;
  status_.k = k_;
  status_.n = n_;
  start(map_->highest_seqnum() + 1);
  const double t0 = clock_.monotonic();
  // The version being changed knows its own length; a node's remembered size may be stale.
  const std::uint64_t size = std::max(version.data_length, data.get_size());
  setup_encoding_parameters(size, version.segment_size, offset, data.get_size());
  FERROWIND_ASSERT_MSG(segment_size_ == version.segment_size, "the version's segment size is a multiple of k");

  // Only the shares of the version being changed: their untouched blocks stay valid.
  for (const auto& [key, known] : map_->get_known_shares()) {
    if (known.verinfo != version) continue;
    servers_by_id_.emplace(key.first, known.server);
    if (!known.server->get_storage_server()) continue;
    goal_.insert(key);
  }
  if (goal_.empty()) throw NotEnoughServersError("Publish ran out of good servers");
  make_writers();

  // Each share's block hashes start as the leaves of its stored tree.
  const std::uint64_t old_segments =
      version.segment_size == 0 ? 0 : util::div_ceil(version.data_length, version.segment_size);
  FERROWIND_ASSERT(old_segments <= num_segments_);
  for (std::uint32_t s = 0; s < static_cast<std::uint32_t>(n_); ++s) {
    auto found = blockhashes.find(s);
    if (found == blockhashes.end() ||
        found->second.size() != crypto::hash_tree_node_count(old_segments)) {
      throw NotEnoughServersError("an in-place update needs the block hash tree of every share; share " +
                                  std::to_string(s) + " has none of the right size");
    }
    const std::size_t first_leaf = (found->second.size() + 1) / 2 - 1;
    for (std::uint64_t g = 0; g < old_segments; ++g) {
      const std::string& hash = found->second[first_leaf + static_cast<std::size_t>(g)];
      if (hash.size() != HASH_SIZE) throw NotEnoughServersError("a stored block hash is not 32 bytes");
      blockhashes_[s][static_cast<std::size_t>(g)] = hash;
    }
  }
  // The untouched segments keep these hashes under the new signature: they must be the
  // ones the old version signed.
  std::vector<std::string> old_roots;
  for (std::uint32_t s = 0; s < static_cast<std::uint32_t>(n_); ++s) {
    std::vector<std::string> leaves(blockhashes_[s].begin(),
                                    blockhashes_[s].begin() + static_cast<std::ptrdiff_t>(old_segments));
    old_roots.push_back(crypto::HashTree(leaves).root());
  }
  if (crypto::HashTree(old_roots).root() != version.root_hash) {
    throw NotEnoughServersError("the stored block hash trees do not lead to the version's root hash");
  }
  status_.timings["setup"] = clock_.monotonic() - t0;
  co_await run(data);
}

namespace {

// The CPU work of one segment, with owned inputs (it may run on a worker thread): encrypt
// under the salted key, erasure-code into the blocks of the share numbers asked for, and
// hash them.
struct SegmentJob {
  struct Result {
    // By share number, empty for a share not asked for. MDMF: the salt and the block, as the
    // share stores them; SDMF: the block.
    std::vector<std::string> blocks;
    std::map<std::uint32_t, std::string> hashes;
    double encrypt = 0;
    double encode = 0;
  };
  std::string plaintext;
  std::string salt;
  std::string readkey;
  crypto::CRSEncoder encoder;  // a copy: jobs of several segments run at once
  int k = 0;
  int n = 0;
  bool mdmf = true;
  std::vector<std::uint32_t> shares;

  Result operator()() {
    Result r;
    const auto t0 = std::chrono::steady_clock::now();
    auto encryptor = crypto::aes::create_encryptor(util::ssk_readkey_data_hash(salt, readkey));
    auto* bytes = reinterpret_cast<std::uint8_t*>(plaintext.data());
    encryptor.apply({bytes, plaintext.size()}, {bytes, plaintext.size()});
    const auto t1 = std::chrono::steady_clock::now();
    const std::size_t block_size = encoder.get_block_size();
    plaintext.resize(block_size * static_cast<std::size_t>(k), '\0');
    std::vector<const std::uint8_t*> pieces;
    for (int i = 0; i < k; ++i) {
      pieces.push_back(reinterpret_cast<const std::uint8_t*>(plaintext.data()) +
                       static_cast<std::size_t>(i) * block_size);
    }
    const std::size_t prefix = mdmf ? salt.size() : 0;
    r.blocks.resize(static_cast<std::size_t>(n));
    std::vector<int> ids;
    std::vector<std::uint8_t*> outputs;
    for (std::uint32_t s : shares) {
      std::string& block = r.blocks[s];
      block.resize(prefix + block_size);
      block.replace(0, prefix, salt, 0, prefix);
      ids.push_back(static_cast<int>(s));
      outputs.push_back(reinterpret_cast<std::uint8_t*>(block.data()) + prefix);
    }
    encoder.encode_into(pieces, ids, outputs);
    for (std::uint32_t s : shares) r.hashes[s] = util::block_hash(r.blocks[s]);
    r.encrypt = std::chrono::duration<double>(t1 - t0).count();
    r.encode = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    return r;
  }
};

}  // namespace

struct Publish::SegmentInFlight {
  SegmentJob job;  // the work itself, kept until started when there is no worker pool
  Pending<SegmentJob::Result> pending;
};

namespace {

// Segments read and being encoded ahead of the one being sent: enough to keep the worker
// threads busy while the loop sends, few enough to keep only a handful of segments in memory.
constexpr std::size_t SEGMENTS_AHEAD = 6;

// A worker job is local CPU work; this bound only turns a wedged pool into an error.
constexpr auto SEGMENT_JOB_TIMEOUT = std::chrono::seconds(300);

}  // namespace

Publish::SegmentInFlight Publish::start_segment(IMutableUploadable& data, std::uint64_t segnum,
                                                std::string salt, std::vector<std::uint32_t> shares) {
  const bool last = segnum + 1 == num_segments_;
  const std::uint64_t length = last ? tail_segment_size_ : segment_size_;
  SegmentInFlight segment;
  SegmentJob& job = segment.job;
  std::vector<std::string> pieces = data.read(length);
  if (pieces.size() == 1) {
    job.plaintext = std::move(pieces.front());
  } else {
    job.plaintext.reserve(static_cast<std::size_t>(length));
    for (const std::string& piece : pieces) job.plaintext += piece;
  }
  if (job.plaintext.size() != length) {
    throw std::runtime_error("the new contents gave " + std::to_string(job.plaintext.size()) +
                             " bytes for segment " + std::to_string(segnum) + ", not " +
                             std::to_string(length));
  }
  job.salt = std::move(salt);
  job.readkey = readkey_;
  job.encoder = last && tail_segment_size_ != segment_size_ ? tail_encoder_ : encoder_;
  job.k = k_;
  job.n = n_;
  job.mdmf = version_ == MDMF_VERSION;
  job.shares = std::move(shares);
  if (worker_) segment.pending.start(executor_, worker_->run(std::move(job)));
  return segment;
}

asio::awaitable<Publish::EncodedSegment> Publish::finish_segment(SegmentInFlight& segment) {
  SegmentJob::Result result;
  if (segment.pending.running()) {
    TaskOutcome<SegmentJob::Result> outcome = co_await segment.pending.wait(SEGMENT_JOB_TIMEOUT);
    if (outcome.timed_out) throw std::runtime_error("encoding a segment did not finish in time");
    if (!outcome.value) std::rethrow_exception(outcome.error);
    result = std::move(*outcome.value);
  } else {
    result = segment.job();
  }
  status_.timings["encrypt"] += result.encrypt;
  status_.timings["encode"] += result.encode;
  co_return std::make_pair(std::move(result.blocks), std::move(result.hashes));
}

asio::awaitable<void> Publish::push_segment(std::uint64_t segnum, const std::string& salt,
                                            EncodedSegment encoded) {
  auto& [blocks, hashes] = encoded;
  for (std::uint32_t s = 0; s < static_cast<std::uint32_t>(n_); ++s) {
    blockhashes_[s][static_cast<std::size_t>(segnum)] = hashes.at(s);
  }
  if (streaming_) salts_[static_cast<std::size_t>(segnum)] = salt;
  for (std::uint32_t s = 0; s < static_cast<std::uint32_t>(n_); ++s) {
    auto found = writers_.find(s);
    if (found == writers_.end()) continue;
    if (!streaming_) {
      std::vector<Writer>& writers = found->second;
      for (std::size_t i = 0; i < writers.size(); ++i) {
        put_block(writers[i], i + 1 == writers.size() ? std::move(blocks[s]) : blocks[s], segnum, salt);
      }
      continue;
    }
    // Streaming: the first round's shares go out as they are made; the second round's are
    // encoded again once the first is in (stream_round).
    std::vector<Writer> writers;  // a flush may drop a writer
    for (const Writer& w : found->second) {
      if (!in_second_round(w)) writers.push_back(w);
    }
    for (std::size_t i = 0; i < writers.size(); ++i) {
      queue_block(writers[i], i + 1 == writers.size() ? std::move(blocks[s]) : blocks[s], segnum);
      co_await flush_if_full(writers[i]);
    }
  }
}

bool Publish::in_second_round(const Writer& w) const {
  return w.overwrites && w.shnum < static_cast<std::uint32_t>(k_);
}

void Publish::put_block(const Writer& w, std::string block, std::uint64_t segnum, const std::string& salt) {
  if (w.mdmf) {
    w.mdmf->put_salted_block(std::move(block), segnum);
  } else {
    w.writer->put_block(block, segnum, salt);
  }
}

namespace {

// `owner` keeps the writer alive while the call runs: the publish may give up waiting first.
asio::awaitable<SlotWriteResult> flush_writer([[maybe_unused]] std::shared_ptr<IMutableSlotWriter> owner,
                                              MDMFSlotWriteProxy* writer) {
  co_return co_await writer->flush();
}

}  // namespace

void Publish::lose_writer(const Writer& w, const std::string& text) {
  runtime::log_msg("Publish(" + log_prefix_ + "): found problem: " + text,
                   runtime::Level::UNUSUAL, FACILITY);
  last_failure_ = text;
  if (first_write_error_.empty()) first_write_error_ = text;
  status_.problems[w.server->get_serverid()] = text;
  auto found = writers_.find(w.shnum);
  if (found == writers_.end()) return;
  auto& list = found->second;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Writer& x) { return x.writer == w.writer; }),
             list.end());
  if (list.empty()) writers_.erase(found);
}

bool Publish::settle_flush(const Writer& w, TaskOutcome<SlotWriteResult> outcome) {
  if (outcome.value && outcome.value->first) return true;
  out_.insert(w.writer.get());
  if (outcome.value) {
    process_answer(w, *outcome.value, 0);  // refused: a surprise
    return false;
  }
  std::string text;
  if (outcome.timed_out) {
    text = "no answer within " + std::to_string(static_cast<int>(WRITE_TIMEOUT)) + " s";
  } else if (!is_call_failure(outcome.error, text)) {
    std::rethrow_exception(outcome.error);
  }
  lose_writer(w, text);
  return false;
}

void Publish::queue_block(const Writer& w, std::string block, std::uint64_t segnum) {
  if (!out_.count(w.writer.get())) w.mdmf->put_salted_block(std::move(block), segnum);
}

asio::awaitable<void> Publish::flush_if_full(const Writer& w) {
  if (out_.count(w.writer.get()) || w.mdmf->queued_bytes() < STREAM_CHUNK_BYTES) co_return;
  // One flush in flight per writer: the next waits for it.
  Pending<SlotWriteResult>& pending = flushing_[w.writer.get()];
  if (pending.running()) {
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(WRITE_TIMEOUT * 1000));
    if (!settle_flush(w, co_await pending.wait(timeout))) co_return;
  }
  pending.start(executor_, flush_writer(w.writer, w.mdmf));
}

asio::awaitable<std::vector<Publish::Writer>> Publish::drain(const std::vector<Writer>& round) {
  // One deadline for the round: writers that never answer cost one time-out together, not
  // one each.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long long>(WRITE_TIMEOUT * 1000));
  std::vector<Writer> alive;
  for (const Writer& w : round) {
    if (out_.count(w.writer.get())) continue;
    auto found = flushing_.find(w.writer.get());
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    if (found != flushing_.end() && found->second.running() &&
        !settle_flush(w, co_await found->second.wait(left))) {
      continue;
    }
    alive.push_back(w);
  }
  co_return alive;
}

asio::awaitable<void> Publish::stream_round(IMutableUploadable& data, const std::vector<Writer>& round) {
  data.rewind();
  std::vector<std::uint32_t> sent_shares;
  for (const Writer& w : round) sent_shares.push_back(w.shnum);
  std::deque<SegmentInFlight> ahead;
  std::uint64_t next = 0;
  for (std::uint64_t segnum = 0; segnum < num_segments_; ++segnum) {
    if (surprised_ || share_numbers_with_writers() < static_cast<std::size_t>(k_)) break;
    while (next < num_segments_ && ahead.size() < SEGMENTS_AHEAD) {
      ahead.push_back(start_segment(data, next, salts_[static_cast<std::size_t>(next)], sent_shares));
      ++next;
    }
    auto [blocks, hashes] = co_await finish_segment(ahead.front());
    ahead.pop_front();
    for (std::size_t i = 0; i < round.size(); ++i) {
      const Writer& w = round[i];
      // What is sent must be what was hashed and signed: a source that changed since the
      // first pass ends the publish.
      if (hashes.at(w.shnum) != blockhashes_[w.shnum][static_cast<std::size_t>(segnum)]) {
        throw std::runtime_error("the new contents changed while they were published");
      }
      const bool last_use = std::none_of(round.begin() + static_cast<std::ptrdiff_t>(i) + 1, round.end(),
                                         [&](const Writer& x) { return x.shnum == w.shnum; });
      queue_block(w, last_use ? std::move(blocks[w.shnum]) : blocks[w.shnum], segnum);
      co_await flush_if_full(w);
    }
    co_await asio::post(executor_, asio::use_awaitable);
  }
  std::vector<Writer> alive = co_await drain(round);
  if (surprised_) co_return;
  co_await send_round(alive);
}

asio::awaitable<void> Publish::run(IMutableUploadable& data) {
  std::exception_ptr failure;
  try {
    state_ = PUSHING_BLOCKS_STATE;
    status_.status = "Pushing shares";
    if (version_ == SDMF_VERSION && num_segments_ == 0) {
      // An empty SDMF file still needs an IV for its signed prefix: one for every share.
      const std::string salt = util::random_bytes(SALT_SIZE);
      for (auto& [shnum, writers] : writers_) {
        for (Writer& w : writers) w.sdmf->put_salt(salt);
      }
    }
    // Segments are read in order and encoded a few ahead on the worker pool; they are handed
    // to the writers in order, one at a time.
    std::vector<std::uint32_t> every_share;
    for (std::uint32_t s = 0; s < static_cast<std::uint32_t>(n_); ++s) every_share.push_back(s);
    std::deque<std::pair<std::string, SegmentInFlight>> ahead;  // salt, segment
    std::uint64_t next = start_segment_;
    for (std::uint64_t segnum = start_segment_; num_segments_ > 0 && segnum <= end_segment_; ++segnum) {
      if (share_numbers_with_writers() < static_cast<std::size_t>(k_) || surprised_) fail();
      while (next <= end_segment_ && ahead.size() < SEGMENTS_AHEAD) {
        std::string salt = util::random_bytes(SALT_SIZE);
        SegmentInFlight segment = start_segment(data, next, salt, every_share);
        ahead.emplace_back(std::move(salt), std::move(segment));
        ++next;
      }
      EncodedSegment encoded = co_await finish_segment(ahead.front().second);
      const std::string salt = std::move(ahead.front().first);
      ahead.pop_front();
      co_await push_segment(segnum, salt, std::move(encoded));
      // A later turn per segment: the loop serves the network meanwhile.
      co_await asio::post(executor_, asio::use_awaitable);
    }
    state_ = PUSHING_EVERYTHING_ELSE_STATE;
    co_await push_everything_else(data);
    state_ = DONE_STATE;
    if (share_numbers_with_writers() < static_cast<std::size_t>(k_) || surprised_) fail();
  } catch (...) {
    failure = std::current_exception();
  }
  status_.timings["total"] = clock_.now() - started_;
  status_.active = false;
  // Success and failure reach the caller on a later turn.
  co_await asio::post(executor_, asio::use_awaitable);
  if (failure) {
    status_.status = "Failed";
    std::rethrow_exception(failure);
  }
  status_.status = "Finished";
  status_.progress = 1.0;
  node_.set_downloader_hints({{"segsize", segment_size_}, {"k", static_cast<std::uint64_t>(k_)}});
}

void Publish::fail() {
  if (surprised_) {
    runtime::log_msg("Publish(" + log_prefix_ + "): Publish failed with UncoordinatedWriteError",
                     runtime::Level::UNUSUAL, FACILITY);
    throw UncoordinatedWriteError();
  }
  std::string text = "Publish ran out of good servers";
  if (last_failure_) text += ", last failure was: " + *last_failure_;
  throw NotEnoughServersError(text, first_write_error_);
}

asio::awaitable<void> Publish::push_everything_else(IMutableUploadable& data) {
  const double t0 = clock_.monotonic();
  const std::string encprivkey = *node_.get_encprivkey();
  for (auto& [shnum, writers] : writers_) {
    for (Writer& w : writers) w.writer->put_encprivkey(encprivkey);
  }
  // Block hash trees, and their roots as the leaves of the share hash tree.
  std::vector<std::string> share_leaves;
  for (std::uint32_t s = 0; s < static_cast<std::uint32_t>(n_); ++s) {
    for (const std::string& h : blockhashes_[s]) FERROWIND_ASSERT(h.size() == HASH_SIZE);
    const crypto::HashTree tree(blockhashes_[s]);
    share_leaves.push_back(tree.root());
    auto found = writers_.find(s);
    if (found == writers_.end()) continue;
    std::vector<std::string> nodes;
    nodes.reserve(tree.size());
    for (std::size_t i = 0; i < tree.size(); ++i) nodes.push_back(tree[i]);
    for (Writer& w : found->second) w.writer->put_blockhashes(nodes);
  }
  const crypto::HashTree share_tree(share_leaves);
  for (auto& [shnum, writers] : writers_) {
    ShareHashChain chain;
    for (std::size_t node : share_tree.needed_hashes(shnum)) {
      chain[static_cast<int>(node)] = share_tree[node];
    }
    for (Writer& w : writers) w.writer->put_sharehashes(chain);
  }
  root_hash_ = share_tree.root();
  for (auto& [shnum, writers] : writers_) {
    for (Writer& w : writers) w.writer->put_root_hash(root_hash_);
  }
  const Writer& one = writers_.begin()->second.front();
  expected_checkstring_ = one.writer->get_checkstring();
  status_.timings["pack"] = clock_.monotonic() - t0;

  const double t1 = clock_.monotonic();
  const std::string signature = crypto::rsa::sign_data(*node_.get_privkey(), one.writer->get_signable());
  for (auto& [shnum, writers] : writers_) {
    for (Writer& w : writers) w.writer->put_signature(signature);
  }
  status_.timings["sign"] = clock_.monotonic() - t1;

  const std::string verification_key = crypto::rsa::der_string_from_verifying_key(*node_.get_pubkey());
  std::vector<Writer> sending;
  for (auto& [shnum, writers] : writers_) {
    for (Writer& w : writers) {
      w.writer->put_verification_key(verification_key);
      sending.push_back(w);
    }
  }
  new_verinfo_ = one.writer->get_verinfo();
  status_.status = "Sending Shares: 0 placed out of " + std::to_string(goal_.size()) + ", " +
                   std::to_string(sending.size()) + " messages outstanding";
  const double t2 = clock_.monotonic();
  // A share past one call is not replaced atomically: while its calls run it is neither the
  // old version nor the new. So that a crash leaves one version recoverable, such shares go
  // in two rounds: those that replace a share of one of the k lowest share numbers wait
  // until the others are written (the old version keeps k whole shares; the new one then has
  // N - k). A share written into an empty slot destroys nothing (a slot that turns out not
  // to be empty refuses its first call), so it goes in the first round: a new file goes in
  // one round.
  std::vector<std::vector<Writer>> rounds(1);
  if (share_needs_several_calls()) {
    rounds.emplace_back();
    for (const Writer& w : sending) rounds[in_second_round(w) ? 1 : 0].push_back(w);
  } else {
    rounds[0] = sending;
  }
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    if (surprised_) break;  // leave the rest of the old version alone
    if (rounds[r].empty()) continue;
    if (!streaming_) {
      co_await send_round(rounds[r]);
    } else if (r == 0) {
      // Its blocks went out during the first pass: the rest follows.
      std::vector<Writer> alive = co_await drain(rounds[r]);
      if (!surprised_) co_await send_round(alive);
    } else {
      co_await stream_round(data, rounds[r]);
    }
  }
  status_.timings["push"] = clock_.monotonic() - t2;
}

asio::awaitable<void> Publish::send_round(const std::vector<Writer>& round) {
  std::vector<asio::awaitable<SlotWriteResult>> calls;
  for (const Writer& w : round) calls.push_back(finish(w.writer));
  const double sent = clock_.now();
  std::vector<TaskOutcome<SlotWriteResult>> outcomes = co_await run_all(
      executor_, std::move(calls),
      std::chrono::milliseconds(static_cast<long long>(WRITE_TIMEOUT * 1000)));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Writer& w = round[i];
    TaskOutcome<SlotWriteResult>& outcome = outcomes[i];
    std::string text;
    if (outcome.value) {
      process_answer(w, *outcome.value, clock_.now() - sent);
      continue;
    }
    if (outcome.timed_out) {
      text = "no answer within " + std::to_string(static_cast<int>(WRITE_TIMEOUT)) + " s";
    } else if (!is_call_failure(outcome.error, text)) {
      std::rethrow_exception(outcome.error);
    }
    // This writer is gone; its share number stays only while another writer holds it.
    lose_writer(w, text);
  }
}

void Publish::process_answer(const Writer& w, const SlotWriteResult& result, double elapsed) {
  const std::string& id = w.server->get_serverid();
  status_.send_per_server[id].push_back(elapsed);
  const std::uint32_t own = w.shnum;
  std::set<std::uint32_t> ours_here;
  for (const ShareKey& key : goal_) {
    if (key.first == id) ours_here.insert(key.second);
  }
  std::vector<std::uint32_t> surprises;
  for (const auto& [shnum, pieces] : result.second) {
    if (shnum == own || ours_here.count(shnum)) continue;
    const std::string checkstring = pieces.empty() ? std::string() : pieces.front();
    if (checkstring == expected_checkstring_) continue;  // a share of the version we write
    surprises.push_back(shnum);
  }
  if (!surprises.empty()) {
    surprised_ = true;
    std::string list;
    for (std::uint32_t s : surprises) list += (list.empty() ? "" : ",") + std::to_string(s);
    runtime::log_msg("Publish(" + log_prefix_ + "): they had shares " + list +
                         " that we didn't know about",
                     runtime::Level::WEIRD, FACILITY);
  }
  if (!result.first) {
    runtime::log_msg("Publish(" + log_prefix_ + "): our testv failed, so the write did not happen",
                     runtime::Level::WEIRD, FACILITY);
    surprised_ = true;
    bad_servers_.insert(id);
    status_.problems[id] = "test vector failed";
    for (const auto& [shnum, pieces] : result.second) {
      const std::optional<Verinfo> known = map_->version_on_server(id, shnum);
      if (!known || pieces.empty()) continue;
      std::string line = "somebody modified the share on us: shnum=" + std::to_string(shnum) +
                         ": I thought they had #" + std::to_string(known->seqnum) +
                         ":R=" + short_root(known->root_hash) + ",";
      const std::string& seen = pieces.front();
      try {
        const int format = get_version_from_checkstring(seen);
        if (format == MDMF_VERSION) {
          const MdmfCheckstring c = unpack_mdmf_checkstring(seen);
          line += " but testv reported #" + std::to_string(c.seqnum) + ":R=" + short_root(c.root_hash);
        } else if (format == SDMF_VERSION) {
          const SdmfCheckstring c = unpack_sdmf_checkstring(seen);
          line += " but testv reported #" + std::to_string(c.seqnum) + ":R=" + short_root(c.root_hash);
        } else {
          line += " but I don't know how to read share format " + std::to_string(format);
        }
      } catch (const BadShareError&) {
        line += " but testv reported something unreadable";
      }
      runtime::log_msg("Publish(" + log_prefix_ + "): " + line, runtime::Level::WEIRD, FACILITY);
    }
    return;
  }
  if (new_verinfo_) {
    map_->add_new_share(w.server, own, *new_verinfo_, started_);
    placed_.emplace(id, own);
  }
  status_.status = "Sending Shares: " + std::to_string(placed_.size()) + " placed out of " +
                   std::to_string(goal_.size());
  if (!goal_.empty()) {
    status_.progress = static_cast<double>(placed_.size()) / static_cast<double>(goal_.size());
  }
}

}  // namespace ferrowind::mutable_

#include "ferrowind/immutable/encode.hpp"

#include "ferrowind/crypto/codec.hpp"
#include "ferrowind/crypto/hashtree.hpp"
#include "ferrowind/immutable/upload_errors.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "ferrowind/util/mathutil.hpp"
#include "runtime/event.hpp"
#include "runtime/log.hpp"
#include "runtime/structured_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace ferrowind::immutable {

namespace asio = boost::asio;

namespace {

constexpr std::string_view FACILITY = "varno.encoder";

const runtime::ActionType SET_UPLOADABLE_ACTION("immutable:encode:set-encrypted-uploadable", {},
                                                {}, "The encoder takes an encrypted uploadable.");
const runtime::ActionType START_ACTION("immutable:encode:start", {}, {},
                                       "The encoder encodes and pushes a file.");

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string format(const char* pattern, auto... args) {
  char text[512];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

std::string message_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

// What the worker jobs touch. The reading part of a batch (the source, its encryption, the
// whole-file hash) runs for one batch at a time, in batch order: a job waits under `reading`
// for its turn. The rest (segment hashes, coding, block hashes) runs for several batches at
// once on the pool's threads; it uses only its own batch and the codecs, which are read-only.
struct Encoder::SegmentSource {
  std::shared_ptr<IEncryptedUploadable> uploadable;
  crypto::CRSEncoder full_codec;
  crypto::CRSEncoder tail_codec;
  util::TaggedHasher file_hasher = util::crypttext_hasher();
  int needed_shares = 0;
  int total_shares = 0;
  std::uint64_t segment_size = 0;
  std::uint64_t tail_size = 0;
  std::uint64_t padded_tail_size = 0;
  std::uint64_t num_segments = 0;

  std::mutex reading;
  std::condition_variable turn;
  std::uint64_t next_batch = 0;  // the batch whose reading may run
  bool read_failed = false;      // a reading failed: the source is at no known position
};

// The blocks and hashes of consecutive segments, made on the worker.
struct Encoder::BatchResult {
  std::vector<std::string> runs;  // N: share i's blocks of the batch, back to back
  std::string block_hashes;       // per segment, N x 32 bytes
  std::string segment_hashes;     // per segment, 32 bytes
  double seconds = 0;
};

// A batch of segments being prepared on the worker.
struct Encoder::PendingSegments {
  explicit PendingSegments(asio::any_io_executor executor) : finished(std::move(executor)) {}
  std::uint64_t index = 0;  // batches are numbered from 0 in segment order
  std::uint64_t first = 0;  // first segment
  std::uint64_t count = 0;
  bool done = false;
  BatchResult result;
  std::exception_ptr failure;
  runtime::Event finished;
};

// The block phase: one sender per share held takes the batches' runs for its share in
// order, each as soon as it is ready, so a fast server is not held back by a slow one until
// the slowest is BATCHES_AHEAD batches behind. Everything here lives on the loop.
struct Encoder::BlockPhase {
  explicit BlockPhase(asio::any_io_executor executor) : batch_ready(executor), progress(executor) {}
  struct Sender {
    ShareNum shnum = 0;
    std::shared_ptr<WriteBucketProxy> proxy;
    std::uint64_t next = 0;  // the batch it takes next
    bool running = true;
  };
  std::vector<Sender> senders;
  std::size_t running = 0;
  std::uint64_t batches = 0;     // in the whole file
  std::uint64_t ready = 0;       // batches [0, ready) are prepared, their hashes taken
  bool stop = false;             // the phase failed: senders end at their next step
  std::exception_ptr unhappy;    // the first UploadUnhappinessError of a sender
  runtime::Event batch_ready;    // senders wait here: ready grew, or stop
  runtime::Event progress;       // the phase waits here: a batch done, a run taken, a sender ended
};

struct Encoder::CallGroup {
  explicit CallGroup(asio::any_io_executor executor) : answered(std::move(executor)) {}
  std::size_t outstanding = 0;
  std::exception_ptr unhappy;
  runtime::Event answered;  // one more call ended
};

namespace {

struct SegmentShape {
  std::uint64_t data_length;  // ciphertext bytes
  std::size_t block_size;     // of every block of the segment
};

SegmentShape shape_of(const Encoder::SegmentSource& source, std::uint64_t segnum) {
  const bool tail = segnum + 1 == source.num_segments;
  const std::uint64_t padded = tail ? source.padded_tail_size : source.segment_size;
  return {tail ? source.tail_size : source.segment_size,
          static_cast<std::size_t>(padded / static_cast<std::uint64_t>(source.needed_shares))};
}

// The bytes of piece i (share i < k) of a segment that hold ciphertext; the rest of the
// piece is the tail's zero padding.
std::size_t piece_length(const SegmentShape& shape, std::size_t i) {
  const std::uint64_t before = static_cast<std::uint64_t>(i) * shape.block_size;
  if (shape.data_length <= before) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(shape.data_length - before, shape.block_size));
}

// Reads the ciphertext of segments [first, first + count) straight into the data shares'
// runs and feeds the whole-file hasher. Waits for the batch's turn (the source is read front
// to back) and answers the seconds it waited.
double read_batch(Encoder::SegmentSource& source, std::uint64_t index, std::uint64_t first,
                  std::uint64_t count, std::vector<std::string>& runs) {
  const auto start = Clock::now();
  std::unique_lock lock(source.reading);
  source.turn.wait(lock, [&] { return source.next_batch == index; });
  const double waited = seconds_since(start);
  try {
    if (source.read_failed) throw UploadSourceError("an earlier read of the source failed");
    const std::size_t k = static_cast<std::size_t>(source.needed_shares);
    const std::size_t full_block = static_cast<std::size_t>(source.segment_size / k);
    for (std::uint64_t j = 0; j < count; ++j) {
      const SegmentShape shape = shape_of(source, first + j);
      for (std::size_t i = 0; i < k; ++i) {
        const std::size_t take = piece_length(shape, i);
        if (take == 0) continue;
        std::span<std::uint8_t> bytes(
            reinterpret_cast<std::uint8_t*>(runs[i].data()) + j * full_block, take);
        source.uploadable->read_encrypted_into(bytes);
        source.file_hasher.update(std::span<const std::uint8_t>(bytes));
      }
    }
  } catch (...) {
    source.read_failed = true;
    ++source.next_batch;
    source.turn.notify_all();
    throw;
  }
  ++source.next_batch;
  source.turn.notify_all();
  return waited;
}

// Batch `index`: segments [first, first + count). Reads them (in turn), hashes each segment
// (the tail without its padding), erasure-codes it into the runs of the parity shares and
// hashes every block. Blocking; runs on the worker.
Encoder::BatchResult prepare_batch(Encoder::SegmentSource& source, std::uint64_t index,
                                   std::uint64_t first, std::uint64_t count) {
  const auto start = Clock::now();
  const std::size_t k = static_cast<std::size_t>(source.needed_shares);
  const std::size_t n = static_cast<std::size_t>(source.total_shares);
  const std::size_t full_block = static_cast<std::size_t>(source.segment_size / k);
  const std::uint64_t last = first + count - 1;
  const std::size_t run_size =
      static_cast<std::size_t>(count - 1) * full_block + shape_of(source, last).block_size;

  Encoder::BatchResult result;
  result.runs.assign(n, std::string(run_size, '\0'));
  const double waited = read_batch(source, index, first, count, result.runs);

  result.block_hashes.reserve(static_cast<std::size_t>(count) * n * HASH_SIZE);
  result.segment_hashes.reserve(static_cast<std::size_t>(count) * HASH_SIZE);
  std::vector<const std::uint8_t*> pieces(k);
  std::vector<std::uint8_t*> parity;
  std::vector<int> parity_ids;
  for (std::size_t i = k; i < n; ++i) parity_ids.push_back(static_cast<int>(i));
  for (std::uint64_t j = 0; j < count; ++j) {
    const std::uint64_t segnum = first + j;
    const SegmentShape shape = shape_of(source, segnum);
    const std::size_t offset = static_cast<std::size_t>(j) * full_block;
    util::TaggedHasher segment_hasher = util::crypttext_segment_hasher();
    for (std::size_t i = 0; i < k; ++i) {
      const auto* piece = reinterpret_cast<const std::uint8_t*>(result.runs[i].data()) + offset;
      segment_hasher.update(std::span<const std::uint8_t>(piece, piece_length(shape, i)));
      pieces[i] = piece;
    }
    result.segment_hashes += segment_hasher.digest();
    if (n > k) {
      parity.clear();
      for (std::size_t i = k; i < n; ++i) {
        parity.push_back(reinterpret_cast<std::uint8_t*>(result.runs[i].data()) + offset);
      }
      const crypto::CRSEncoder& codec = segnum + 1 == source.num_segments ? source.tail_codec
                                                                          : source.full_codec;
      codec.encode_into(pieces, parity_ids, parity);
    }
    for (std::size_t i = 0; i < n; ++i) {
      result.block_hashes += util::block_hash(std::string_view(result.runs[i]).substr(offset, shape.block_size));
    }
  }
  result.seconds = seconds_since(start) - waited;
  return result;
}

// The worker job for batch `index`. Made outside any coroutine: GCC 12 mishandles lambdas in
// coroutines that capture the coroutine's parameters.
auto batch_job(std::shared_ptr<Encoder::SegmentSource> source, std::uint64_t index,
               std::uint64_t first, std::uint64_t count) {
  return [source = std::move(source), index, first, count] {
    return prepare_batch(*source, index, first, count);
  };
}

// Segments are handed to the worker in batches of about this many bytes of blocks (all N
// shares; one segment at least): each hand-over costs two thread wake-ups, which on a busy
// machine cost more than hashing a segment, and each batch goes to a share in one write.
// Sized by the blocks, not the input, so that a large N / k does not make batches larger.
constexpr std::uint64_t BATCH_BLOCK_BYTES = 4 << 20;
// Batches prepared or being prepared while one is sent. With several worker threads they
// are prepared at once; each holds N / k times its input in blocks.
constexpr std::size_t BATCHES_AHEAD = 4;

// The nodes of a tree, root first, as one string of 32-byte hashes: a tree per share held
// as separate strings cost more than twice its hashes, for every share at once.
std::string tree_nodes(const crypto::HashTree& tree) {
  std::string nodes;
  nodes.reserve(tree.size() * HASH_SIZE);
  for (std::size_t i = 0; i < tree.size(); ++i) nodes += tree[i];
  return nodes;
}

// The 32-byte hashes of a flat list as separate strings, for a tree.
std::vector<std::string> split_hashes(const std::string& flat) {
  std::vector<std::string> hashes;
  hashes.reserve(flat.size() / HASH_SIZE);
  for (std::size_t i = 0; i < flat.size(); i += HASH_SIZE) hashes.push_back(flat.substr(i, HASH_SIZE));
  return hashes;
}

std::string codec_params_text(std::uint64_t segment_size, int k, int n) {
  return std::to_string(segment_size) + "-" + std::to_string(k) + "-" + std::to_string(n);
}

}  // namespace

Encoder::Encoder(asio::any_io_executor executor, runtime::WorkerPool& worker,
                 IUploadStatus* status)
    : executor_(std::move(executor)), worker_(worker), status_(status) {}

Encoder::~Encoder() = default;

void Encoder::set_encrypted_uploadable(std::shared_ptr<IEncryptedUploadable> uploadable) {
  runtime::Action action = SET_UPLOADABLE_ACTION.start();
  uploadable_ = std::move(uploadable);
  file_size_ = uploadable_->get_size();
  EncodingParameters parameters = uploadable_->get_all_encoding_parameters();
  storage_index_ = uploadable_->get_storage_index();
  needed_shares_ = parameters.needed_shares;
  happy_ = parameters.happy;
  total_shares_ = parameters.total_shares;
  segment_size_ = parameters.segment_size;
  FERROWIND_ASSERT(1 <= needed_shares_ && needed_shares_ <= total_shares_ && total_shares_ <= 256);
  FERROWIND_ASSERT(segment_size_ % static_cast<std::uint64_t>(needed_shares_) == 0);
  FERROWIND_ASSERT_MSG(segment_size_ > 0 || file_size_ == 0, "a segment size for a non-empty file");

  const auto k = static_cast<std::uint64_t>(needed_shares_);
  // An empty file has no segment at all: no blocks, trees over no leaves.
  num_segments_ = file_size_ == 0 ? 0 : util::div_ceil(file_size_, segment_size_);
  tail_size_ = file_size_ == 0 ? segment_size_ : file_size_ % segment_size_;
  if (tail_size_ == 0) tail_size_ = segment_size_;
  padded_tail_size_ = util::next_multiple(tail_size_, k);

  source_ = std::make_shared<SegmentSource>();
  source_->uploadable = uploadable_;
  source_->needed_shares = needed_shares_;
  source_->total_shares = total_shares_;
  source_->segment_size = segment_size_;
  source_->tail_size = tail_size_;
  source_->padded_tail_size = padded_tail_size_;
  source_->num_segments = num_segments_;
  if (num_segments_ > 0) {
    source_->full_codec.set_params(segment_size_, needed_shares_, total_shares_);
    source_->tail_codec.set_params(padded_tail_size_, needed_shares_, total_shares_);
  }
  block_hashes_.assign(static_cast<std::size_t>(total_shares_), std::string());

  uri_extension_data_.clear();
  uri_extension_data_.emplace("codec_name", std::string(crypto::ENCODER_TYPE));
  uri_extension_data_.emplace("codec_params",
                              codec_params_text(segment_size_, needed_shares_, total_shares_));
  uri_extension_data_.emplace("size", file_size_);
  uri_extension_data_.emplace("segment_size", segment_size_);
  uri_extension_data_.emplace("num_segments", num_segments_);
  uri_extension_data_.emplace("needed_shares", static_cast<std::uint64_t>(needed_shares_));
  uri_extension_data_.emplace("total_shares", static_cast<std::uint64_t>(total_shares_));
  uri_extension_data_.emplace("tail_codec_params",
                              codec_params_text(padded_tail_size_, needed_shares_, total_shares_));
  action.finish();
}

EncoderParam Encoder::get_param(std::string_view name) const {
  if (name == "storage_index") return storage_index_;
  if (name == "share_counts") return ShareCounts{needed_shares_, happy_, total_shares_};
  if (name == "num_segments") return num_segments_;
  if (name == "segment_size") return segment_size_;
  if (name == "block_size") return segment_size_ / static_cast<std::uint64_t>(needed_shares_);
  if (name == "share_size") {
    return util::div_ceil(file_size_, static_cast<std::uint64_t>(needed_shares_));
  }
  if (name == "serialized_params") {
    return codec_params_text(segment_size_, needed_shares_, total_shares_);
  }
  throw std::invalid_argument("unknown parameter name '" + std::string(name) + "'");
}

void Encoder::set_shareholders(Landlords landlords, ShareMap servermap) {
  for (const auto& [shnum, proxy] : landlords) {
    FERROWIND_ASSERT(shnum >= 0 && shnum < total_shares_ && proxy != nullptr);
  }
  landlords_ = std::move(landlords);
  servermap_ = std::move(servermap);
}

void Encoder::abort() {
  FERROWIND_ASSERT_MSG(uploadable_ != nullptr, "abort before the parameters are set");
  aborted_ = true;
}

std::set<ShareNum> Encoder::get_shares_placed() const {
  std::set<ShareNum> placed;
  for (const auto& [shnum, proxy] : landlords_) placed.insert(shnum);
  return placed;
}

std::uint64_t Encoder::get_uri_extension_size() const {
  if (!uri_extension_.empty()) return uri_extension_.size();
  UriExtension sized = uri_extension_data_;
  const std::string zeros(HASH_SIZE, '\0');
  for (const char* key : {"crypttext_hash", "crypttext_root_hash", "share_root_hash"}) {
    sized.insert_or_assign(key, zeros);
  }
  return pack_extension(sized).size();
}

void Encoder::set_status(const std::string& text) {
  if (status_) status_->set_status(text);
}

void Encoder::set_progress(double extra) {
  if (status_) {
    status_->set_progress(2, extra / static_cast<double>(num_segments_ + 1));
  }
}

asio::awaitable<std::shared_ptr<const caps::CHKFileVerifierURI>> Encoder::start() {
  FERROWIND_ASSERT_MSG(uploadable_ != nullptr, "start before set_encrypted_uploadable");
  runtime::Action action = START_ACTION.start();
  auto started = Clock::now();
  // The senders and calls spawned below use this encoder, so no wait for them may be left
  // early: a cancellation of the caller's operation (a web client gone, a node stopping)
  // aborts the upload instead of unwinding past them (see cancelled_abort).
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::shared_ptr<const caps::CHKFileVerifierURI> cap;
  std::exception_ptr failure;
  try {
    cap = co_await run_steps();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    times_.total_encode_and_push = seconds_since(started);
    action.finish();
    co_await asio::this_coro::throw_if_cancelled(throwing);
    co_return cap;
  }
  // A segment still being prepared on the worker uses the uploadable: let it end first.
  while (!pending_.empty()) {
    const std::shared_ptr<PendingSegments> pending = pending_.front();
    while (!pending->done) co_await pending->finished.wait();
    pending_.pop_front();
  }
  for (auto& [shnum, proxy] : landlords_) co_await proxy->abort();
  set_status("Failed");
  action.fail("encode failure", message_of(failure));
  co_await asio::this_coro::throw_if_cancelled(throwing);
  std::rethrow_exception(failure);
}

// Called after every wake-up of a wait inside start(): a cancelled caller aborts the upload.
asio::awaitable<void> Encoder::cancelled_abort() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) aborted_ = true;
}

asio::awaitable<std::shared_ptr<const caps::CHKFileVerifierURI>> Encoder::run_steps() {
  set_status("Starting shareholders");
  set_progress(0);
  co_await send_to_all(Call::Header);

  co_await encode_segments();

  auto closing = Clock::now();
  set_status("Finishing hashes");
  set_progress(static_cast<double>(num_segments_));
  crypttext_hash_ = source_->file_hasher.digest();
  uploadable_->close();

  build_hash_trees();
  set_status("Sending Crypttext Hash Tree");
  set_progress(static_cast<double>(num_segments_) + 0.3);
  co_await send_to_all(Call::CrypttextHashes);
  set_status("Sending Subshare Hash Trees");
  set_progress(static_cast<double>(num_segments_) + 0.4);
  co_await send_to_all(Call::BlockHashes);
  set_status("Sending Share Hash Trees");
  set_progress(static_cast<double>(num_segments_) + 0.6);
  co_await send_to_all(Call::ShareHashes);

  set_status("Sending URI Extensions");
  set_progress(static_cast<double>(num_segments_) + 0.8);
  uri_extension_ = pack_uri_extension();
  uri_extension_hash_ = util::uri_extension_hash(uri_extension_);
  co_await send_to_all(Call::UriExtension);

  set_status("Closing Shareholders");
  set_progress(static_cast<double>(num_segments_) + 0.9);
  co_await send_to_all(Call::Close);

  set_status("Finished");
  set_progress(static_cast<double>(num_segments_) + 1.0);
  times_.hashes_and_close = seconds_since(closing);
  co_return std::make_shared<const caps::CHKFileVerifierURI>(
      storage_index_, uri_extension_hash_, static_cast<std::uint64_t>(needed_shares_),
      static_cast<std::uint64_t>(total_shares_), file_size_);
}

void Encoder::start_batches() {
  while (pending_.size() < BATCHES_AHEAD && next_batch_first_ < num_segments_) {
    auto pending = std::make_shared<PendingSegments>(executor_);
    pending->index = batches_started_++;
    pending->first = next_batch_first_;
    pending->count = std::min(segments_per_batch_, num_segments_ - next_batch_first_);
    next_batch_first_ += pending->count;
    std::shared_ptr<BlockPhase> phase = phase_;
    asio::co_spawn(executor_,
                   worker_.run(batch_job(source_, pending->index, pending->first, pending->count)),
                   [pending, phase](std::exception_ptr failure, BatchResult result) {
                     pending->failure = failure;
                     pending->result = std::move(result);
                     pending->done = true;
                     pending->finished.notify_all();
                     if (phase) phase->progress.notify_all();
                   });
    pending_.push_back(std::move(pending));
  }
}

// Takes the hashes of every batch that is prepared, in order, and lets the senders have it.
// Answers false when a batch failed (the failure is left in `failure`).
bool Encoder::take_prepared_batches(BlockPhase& phase, std::exception_ptr& failure) {
  const std::size_t n = block_hashes_.size();
  bool grew = false;
  while (phase.ready < phase.batches && !pending_.empty() && !aborted_) {
    const std::uint64_t base = pending_.front()->index;
    if (phase.ready - base >= pending_.size()) break;
    PendingSegments& batch = *pending_[static_cast<std::size_t>(phase.ready - base)];
    if (!batch.done) break;
    if (batch.failure) {
      failure = batch.failure;
      return false;
    }
    set_progress(static_cast<double>(batch.first));
    set_status(format("Sending segment %llu of %llu", static_cast<unsigned long long>(batch.first + 1),
                      static_cast<unsigned long long>(num_segments_)));
    times_.cumulative_encoding += batch.result.seconds;
    crypttext_segment_hashes_ += batch.result.segment_hashes;
    for (std::uint64_t j = 0; j < batch.count; ++j) {
      for (std::size_t i = 0; i < n; ++i) {
        block_hashes_[i].append(batch.result.block_hashes, (j * n + i) * HASH_SIZE, HASH_SIZE);
      }
    }
    ++phase.ready;
    grew = true;
  }
  if (grew) phase.batch_ready.notify_all();
  return true;
}

// Drops the prepared batches every sender has taken its run of.
void Encoder::release_taken_batches(BlockPhase& phase) {
  std::uint64_t slowest = phase.ready;
  for (const auto& sender : phase.senders) {
    if (sender.running) slowest = std::min(slowest, sender.next);
  }
  const std::uint64_t total = segment_size_ * num_segments_;
  while (!pending_.empty() && pending_.front()->index < slowest) {
    const PendingSegments& batch = *pending_.front();
    for (std::uint64_t segnum = batch.first; segnum < batch.first + batch.count; ++segnum) {
      const std::uint64_t sent = segment_size_ * (segnum + 1);
      runtime::log_msg(format("%s uploaded %llu / %llu bytes (%d%%) of your file.", "Encoder",
                              static_cast<unsigned long long>(sent),
                              static_cast<unsigned long long>(total),
                              static_cast<int>(100 * sent / total)),
                       runtime::Level::NOISY, FACILITY);
    }
    pending_.pop_front();
  }
}

asio::awaitable<void> Encoder::encode_segments() {
  crypttext_segment_hashes_.reserve(num_segments_ * HASH_SIZE);
  for (auto& hashes : block_hashes_) hashes.reserve(num_segments_ * HASH_SIZE);
  // The blocks of a segment: N / k times its size.
  const std::uint64_t segment_blocks =
      std::max<std::uint64_t>(segment_size_, 1) / static_cast<std::uint64_t>(needed_shares_) *
      static_cast<std::uint64_t>(total_shares_);
  segments_per_batch_ = std::max<std::uint64_t>(1, BATCH_BLOCK_BYTES / std::max<std::uint64_t>(segment_blocks, 1));
  if (num_segments_ == 0) co_return;
  auto phase = std::make_shared<BlockPhase>(executor_);
  phase_ = phase;
  phase->batches = util::div_ceil(num_segments_, segments_per_batch_);
  for (const auto& [shnum, proxy] : landlords_) phase->senders.push_back({shnum, proxy});
  phase->running = phase->senders.size();
  start_batches();
  for (std::size_t i = 0; i < phase->senders.size(); ++i) {
    asio::co_spawn(executor_, send_share(phase, i), asio::detached);
  }

  std::exception_ptr failure;
  while (true) {
    if (!take_prepared_batches(*phase, failure) || phase->unhappy || aborted_) break;
    if (phase->ready == phase->batches && phase->running == 0) break;
    release_taken_batches(*phase);
    start_batches();
    // Waiting for the worker when the next batch has been started and is not done yet;
    // otherwise for the senders (all held batches are prepared, or the window is full).
    bool for_worker = false;
    if (phase->ready < phase->batches && !pending_.empty()) {
      const std::uint64_t at = phase->ready - pending_.front()->index;
      for_worker = at < pending_.size() && !pending_[static_cast<std::size_t>(at)]->done;
    }
    const auto waiting = Clock::now();
    co_await phase->progress.wait();
    co_await cancelled_abort();
    if (!for_worker) times_.cumulative_sending += seconds_since(waiting);
  }
  // The senders end at their next step; their calls under way are answered or time out.
  phase->stop = true;
  phase->batch_ready.notify_all();
  while (phase->running > 0) co_await phase->progress.wait();
  phase_.reset();
  if (failure) std::rethrow_exception(failure);
  if (phase->unhappy) std::rethrow_exception(phase->unhappy);
  if (aborted_) throw UploadAborted();
  release_taken_batches(*phase);
}

asio::awaitable<void> Encoder::send_share(std::shared_ptr<BlockPhase> phase, std::size_t index) {
  const ShareNum shnum = phase->senders[index].shnum;
  const std::shared_ptr<WriteBucketProxy> proxy = phase->senders[index].proxy;
  while (true) {
    while (!phase->stop && phase->senders[index].next < phase->batches &&
           phase->senders[index].next >= phase->ready) {
      co_await phase->batch_ready.wait();
    }
    const std::uint64_t next = phase->senders[index].next;
    if (phase->stop || next >= phase->batches) break;
    // Batches are released only once every running sender took its run: this one is held.
    PendingSegments& batch = *pending_[static_cast<std::size_t>(next - pending_.front()->index)];
    std::string run = std::move(batch.result.runs[static_cast<std::size_t>(shnum)]);
    const std::uint64_t first = batch.first;
    const std::uint64_t count = batch.count;
    ++phase->senders[index].next;
    // The phase only cares when the oldest held batch may now be released.
    if (next == pending_.front()->index) phase->progress.notify_all();
    std::exception_ptr failed;
    try {
      co_await proxy->put_blocks(first, count, std::move(run));
    } catch (...) {
      failed = std::current_exception();
    }
    if (!failed) continue;
    try {
      co_await remove_shareholder(shnum, proxy,
                                  format("segnum=%llu", static_cast<unsigned long long>(first)),
                                  message_of(failed));
    } catch (const UploadUnhappinessError&) {
      if (!phase->unhappy) phase->unhappy = std::current_exception();
    }
    break;
  }
  phase->senders[index].running = false;
  --phase->running;
  phase->progress.notify_all();
}

void Encoder::build_hash_trees() {
  auto crypttext_leaves = split_hashes(crypttext_segment_hashes_);
  crypto::HashTree crypttext_tree(crypttext_leaves);
  uri_extension_data_.insert_or_assign("crypttext_root_hash", crypttext_tree.root());
  uri_extension_data_.insert_or_assign("crypttext_hash", crypttext_hash_);
  crypttext_tree_nodes_ = tree_nodes(crypttext_tree);

  // Every share gets its tree, held or not, so that the share tree covers all N.
  std::vector<std::string> share_roots;
  share_roots.reserve(block_hashes_.size());
  for (std::size_t i = 0; i < block_hashes_.size(); ++i) {
    crypto::HashTree block_tree(split_hashes(block_hashes_[i]));
    share_roots.push_back(block_tree.root());
    if (landlords_.count(static_cast<ShareNum>(i))) {
      block_tree_nodes_[static_cast<ShareNum>(i)] = tree_nodes(block_tree);
    }
  }
  crypto::HashTree share_tree(share_roots);
  uri_extension_data_.insert_or_assign("share_root_hash", share_tree.root());
  for (const auto& [shnum, proxy] : landlords_) {
    std::vector<std::pair<int, std::string>> chain;
    // With one share the chain is the root itself: (0, root).
    for (std::size_t node : share_tree.chain(static_cast<std::size_t>(shnum))) {
      chain.emplace_back(static_cast<int>(node), share_tree[node]);
    }
    share_hash_chains_[shnum] = std::move(chain);
  }
}

std::string Encoder::pack_uri_extension() {
  FERROWIND_ASSERT(uri_extension_data_.count("crypttext_hash") &&
                   uri_extension_data_.count("crypttext_root_hash"));
  std::string packed = pack_extension(uri_extension_data_);
  std::string fields;
  for (const auto& [key, value] : uri_extension_data_) {
    fields += " " + key + ": ";
    if (const auto* number = std::get_if<std::uint64_t>(&value)) {
      fields += std::to_string(*number);
    } else if (key.find("hash") != std::string::npos) {
      fields += util::b2a(std::get<std::string>(value));
    } else {
      fields += std::get<std::string>(value);
    }
  }
  runtime::log_msg("UEB fields:" + fields, runtime::Level::NOISY, FACILITY);
  return packed;
}

asio::awaitable<void> Encoder::send_to_all(Call call) {
  auto group = std::make_shared<CallGroup>(executor_);
  // The holders at the start of the step; one dropped meanwhile is still called here.
  std::vector<std::pair<ShareNum, std::shared_ptr<WriteBucketProxy>>> holders(landlords_.begin(),
                                                                              landlords_.end());
  group->outstanding = holders.size();
  for (auto& [shnum, proxy] : holders) {
    asio::co_spawn(executor_, call_shareholder(group, shnum, proxy, call), asio::detached);
  }
  while (group->outstanding > 0) {
    co_await group->answered.wait();
    co_await cancelled_abort();
  }
  if (group->unhappy) std::rethrow_exception(group->unhappy);
  if (aborted_) throw UploadAborted();
}

asio::awaitable<void> Encoder::call_shareholder(std::shared_ptr<CallGroup> group, ShareNum shnum,
                                                std::shared_ptr<WriteBucketProxy> proxy, Call call) {
  std::string method;
  std::exception_ptr failure;
  try {
    switch (call) {
      case Call::Header:
        method = "start";
        co_await proxy->put_header();
        break;
      case Call::CrypttextHashes:
        method = "put_crypttext_hashes";
        co_await proxy->put_crypttext_hash_region(crypttext_tree_nodes_);
        break;
      case Call::BlockHashes:
        method = "put_block_hashes";
        co_await proxy->put_block_hash_region(block_tree_nodes_.at(shnum));
        break;
      case Call::ShareHashes:
        method = "put_share_hashes";
        co_await proxy->put_share_hashes(share_hash_chains_.at(shnum));
        break;
      case Call::UriExtension:
        method = "put_uri_extension";
        co_await proxy->put_uri_extension(uri_extension_);
        break;
      case Call::Close:
        method = "close";
        co_await proxy->close();
        break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      co_await remove_shareholder(shnum, proxy, method, message_of(failure));
    } catch (const UploadUnhappinessError&) {
      if (!group->unhappy) group->unhappy = std::current_exception();
    }
  }
  --group->outstanding;
  group->answered.notify_all();
}

asio::awaitable<void> Encoder::remove_shareholder(ShareNum shnum,
                                                  std::shared_ptr<WriteBucketProxy> proxy,
                                                  std::string method, std::string reason) {
  runtime::log_msg(format("error while sending %s to shareholder=%d", method.c_str(), shnum) +
                       ": " + reason,
                   runtime::Level::UNUSUAL, FACILITY);
  // The bookkeeping happens before anything is awaited, so failures arriving together are
  // counted one after the other.
  auto held = landlords_.find(shnum);
  if (held != landlords_.end() && held->second == proxy) landlords_.erase(held);
  auto servers = servermap_.find(shnum);
  if (servers != servermap_.end()) {
    servers->second.erase(proxy->get_peerid());
    if (servers->second.empty()) servermap_.erase(servers);
  }
  const int happiness = servers_of_happiness(servermap_);
  const int peer_count = static_cast<int>(shares_by_server(servermap_).size());
  co_await proxy->abort();
  if (happiness < happy_) {
    throw UploadUnhappinessError(failure_message(peer_count, needed_shares_, happy_, happiness) +
                                 ": " + reason);
  }
  runtime::log_msg(format("but we can still continue with %d shares, we'll be happy with at least %d",
                          happiness, happy_),
                   runtime::Level::UNUSUAL, FACILITY);
}

}  // namespace ferrowind::immutable

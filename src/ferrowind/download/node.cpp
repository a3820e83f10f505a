#include "ferrowind/download/node.hpp"

#include "ferrowind/crypto/aes.hpp"
#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/immutable/remote_buckets.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "ferrowind/download/segmentation.hpp"
#include "runtime/log.hpp"
#include "runtime/worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include "ferrowind/grid/introducer_schema.hpp"
#include "ferrowind/storage/storage_server.hpp"
#include "remote/value.hpp"

#include <algorithm>
#include <chrono>

namespace ferrowind::download {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* FACILITY = "varno.download";

SteadyClock::duration seconds(double s) {
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
}

double since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

}  // namespace

ServerList servers_of(grid::StorageFarmBroker& broker, std::string storage_index) {
  return [&broker, storage_index] { return broker.get_servers_for_psi(storage_index); };
}

// A segment fetch stopped because nobody wants its result any more.
struct FetchCancelled {};

// SegmentRequest

SegmentRequest::SegmentRequest(std::uint64_t segnum, asio::any_io_executor executor,
                               std::function<void()> on_done)
    : segnum_(segnum), executor_(executor), event_(executor), on_done_(std::move(on_done)) {}

const Segment& SegmentRequest::get() const {
  FERROWIND_ASSERT(done_);
  if (error_) std::rethrow_exception(error_);
  return *segment_;
}

std::shared_ptr<const Segment> SegmentRequest::get_shared() const {
  get();  // the same checks
  return segment_;
}

asio::awaitable<Segment> SegmentRequest::result() {
  while (!done_ && !cancelled_) co_await event_.wait();
  if (cancelled_) throw DownloadStopped("the segment request was cancelled");
  co_return get();
}

void SegmentRequest::cancel() {
  on_done_ = nullptr;
  if (done_ || cancelled_) return;
  cancelled_ = true;
  if (auto node = node_.lock()) node->cancel(*this);
  event_.notify_all();
}

void SegmentRequest::finish(std::shared_ptr<const Segment> segment, std::exception_ptr error) {
  if (cancelled_ || done_) return;
  done_ = true;
  segment_ = std::move(segment);
  error_ = std::move(error);
  event_.notify_all();
  // On a later turn of the loop, and not at all once cancelled.
  if (on_done_) {
    asio::post(executor_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->cancelled_ || !self->on_done_) return;
      auto callback = std::move(self->on_done_);
      callback();
    });
  }
}

// One segment wanted by one or more requests, queued or being fetched.
struct DownloadNode::Job {
  std::uint64_t segnum = 0;
  std::uint64_t read_last = 0;  // the furthest last segment of the reads asking for it
  std::vector<std::shared_ptr<SegmentRequest>> requests;
  std::shared_ptr<Fetch> fetch;  // while running
  std::shared_ptr<SegmentEvent> event;
};

// One segment being fetched: the block requests started for it and those answered.
struct DownloadNode::Fetch {
  explicit Fetch(std::shared_ptr<DownloadNode> node) : node(std::move(node)) {}
  std::shared_ptr<DownloadNode> node;
  bool cancelled = false;
  bool done = false;      // the blocks are in (decoding may still run)
  LookAhead ahead;  // what of later segments the shares may read with this one's blocks
  struct Active {
    std::shared_ptr<Share> share;
    SteadyClock::time_point started;
    bool overdue = false;
  };
  std::vector<Active> active;
  std::vector<std::pair<std::shared_ptr<Share>, BlockOutcome>> finished;
  // What the fetch has gathered so far; kept between its rounds, so that a fetch can go on
  // for the share numbers whose blocks failed their hash check.
  std::map<int, Received> complete;  // blocks not yet checked, by share number
  std::set<const Share*> used;       // shares asked for this segment (never asked again)
  std::size_t limit = 1;             // the per-server limit
  std::string last_failure = "None";
};

DownloadNode::DownloadNode(asio::any_io_executor executor,
                           std::shared_ptr<const caps::CHKFileVerifierURI> verify_cap,
                           ServerList servers, DownloaderContext context)
    : executor_(executor),
      cap_(std::move(verify_cap)),
      server_list_(std::move(servers)),
      context_(std::move(context)),
      changed_(executor) {
  FERROWIND_ASSERT(cap_ != nullptr);
  FileParams params;
  params.storage_index = *cap_->get_storage_index();
  params.uri_extension_hash = cap_->uri_extension_hash();
  params.k = static_cast<int>(cap_->needed_shares());
  params.n = static_cast<int>(cap_->total_shares());
  params.size = cap_->get_size();
  status_ = context_.status ? context_.status
                            : std::make_shared<DownloadStatus>(params.storage_index, params.size);
  file_ = std::make_shared<FileState>(std::move(params), status_);
  prefix_ = util::b2a(file_->params().storage_index.substr(0, 8)).substr(0, 12);
}

DownloadNode::~DownloadNode() = default;

void DownloadNode::stop() {
  if (stopped_) return;
  stopped_ = true;
  is_hungry_ = false;
  // Queued requests fail now; running fetches see the flag at their next turn.
  std::deque<std::shared_ptr<Job>> queued;
  queued.swap(queue_);
  const auto failure = std::make_exception_ptr(DownloadStopped("the download was stopped"));
  for (const auto& job : queued) {
    jobs_.erase(job->segnum);
    job->event->finish_time = status_now();
    for (const auto& request : job->requests) request->finish(nullptr, failure);
  }
  changed_.notify_all();
}

// Share finding

void DownloadNode::hungry() {
  if (stopped_) return;
  if (!finder_started_) {
    finder_started_ = true;
    servers_ = server_list_();
  }
  is_hungry_ = true;
  send_queries();
}

void DownloadNode::send_queries() {
  std::size_t outstanding = 0;
  for (const Query& q : queries_) {
    if (!q.answered && since(q.sent) < OVERDUE_TIMEOUT) ++outstanding;
  }
  while (is_hungry_ && next_server_ < servers_.size() && outstanding < MAX_OUTSTANDING_DYHB) {
    const std::size_t index = queries_.size();
    queries_.push_back(Query{SteadyClock::now(), false});
    ++outstanding;
    ++dyhb_sent_;
    asio::co_spawn(executor_, query(shared_from_this(), servers_[next_server_++], index),
                   asio::detached);
  }
}

bool DownloadNode::finder_exhausted() const {
  if (!finder_started_ || next_server_ < servers_.size()) return false;
  for (const Query& q : queries_) {
    if (!q.answered && since(q.sent) < DYHB_GIVE_UP) return false;
  }
  return true;
}

asio::awaitable<void> DownloadNode::query(std::shared_ptr<DownloadNode> self,
                                          std::shared_ptr<grid::NativeStorageServer> server,
                                          std::size_t index) {
  std::map<std::uint32_t, remote::RemoteReference> buckets;
  std::optional<std::string> failure;
  auto event = self->status_->add_dyhb_request(server->get_name(), status_now());
  try {
    auto storage = server->get_storage_server();
    if (!storage) throw std::runtime_error("not connected");
    buckets = co_await storage->get_buckets(self->file_->params().storage_index);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  Query& q = self->queries_[index];
  q.answered = true;
  const double rtt = since(q.sent);
  if (failure) {
    runtime::log_msg("share query to " + server->get_name() + " failed: " + *failure,
                     runtime::Level::UNUSUAL, FACILITY);
  }
  event->finish_time = status_now();
  event->success = !failure;
  self->status_->touch(*event->finish_time);
  bool tolerates_overrun = false;
  if (const remote::Value* record = server->get_version()) {
    const remote::Value* section = grid::dict_entry(*record, storage::STORAGE_PROTOCOL_ID);
    if (section && section->kind() == remote::Value::Kind::Dict) {
      const remote::Value* flag = grid::dict_entry(*section, "tolerates-immutable-read-overrun");
      tolerates_overrun = flag && flag->kind() == remote::Value::Kind::Boolean && flag->as_bool();
    }
  }
  bool found = false;
  for (auto& [shnum, reference] : buckets) {
    if (shnum >= static_cast<std::uint32_t>(self->file_->params().n)) {
      runtime::log_msg(server->get_name() + " offered share number " + std::to_string(shnum) +
                           ", not below N; ignored",
                       runtime::Level::WEIRD, FACILITY);
      continue;
    }
    const int sh = static_cast<int>(shnum);
    auto& common = self->common_[sh];
    if (!common) common = std::make_shared<CommonShare>();
    ShareSource source;
    source.reader = std::make_shared<immutable::RemoteBucketReaderProxy>(reference);
    source.server_id = server->get_serverid();
    source.server_name = server->get_name();
    source.tolerates_overrun = tolerates_overrun;
    event->shnums.push_back(sh);
    self->shares_.push_back(std::make_shared<Share>(std::move(source), sh, self->file_, common, rtt));
    found = true;
  }
  if (found) self->is_hungry_ = false;
  self->send_queries();
  self->changed_.notify_all();
}

// Segment requests

std::shared_ptr<SegmentRequest> DownloadNode::request_segment(std::uint64_t segnum,
                                                            std::function<void()> on_done,
                                                            std::optional<std::uint64_t> read_last) {
  auto request = std::make_shared<SegmentRequest>(segnum, executor_, std::move(on_done));
  request->node_ = weak_from_this();
  if (stopped_) {
    request->finish(nullptr, std::make_exception_ptr(DownloadStopped("the download was stopped")));
    return request;
  }
  std::shared_ptr<Job>& job = jobs_[segnum];
  if (!job) {
    job = std::make_shared<Job>();
    job->segnum = segnum;
    job->read_last = segnum;
    job->event = status_->add_segment_request(segnum, status_now());
    queue_.push_back(job);
  }
  if (read_last) job->read_last = std::max(job->read_last, *read_last);
  job->requests.push_back(request);
  start_jobs();
  return request;
}

asio::awaitable<Segment> DownloadNode::get_segment(std::uint64_t segnum) {
  std::shared_ptr<DownloadNode> self = shared_from_this();
  std::shared_ptr<SegmentRequest> request = self->request_segment(segnum);
  co_return co_await request->result();
}

void DownloadNode::cancel(SegmentRequest& request) {
  const auto it = jobs_.find(request.segnum());
  if (it == jobs_.end()) return;
  std::shared_ptr<Job> job = it->second;
  std::erase_if(job->requests, [&](const auto& r) { return r.get() == &request; });
  if (!job->requests.empty()) return;
  // Nobody wants this segment any more: drop it from the queue, or stop its fetch.
  jobs_.erase(it);
  job->event->finish_time = status_now();
  job->event->cancelled = true;
  if (job->fetch) {
    job->fetch->cancelled = true;
    changed_.notify_all();
  } else {
    std::erase(queue_, job);
  }
}

void DownloadNode::start_jobs() {
  while (!stopped_ && running_ < MAX_PARALLEL_FETCHES && !queue_.empty()) {
    std::shared_ptr<Job> job = queue_.front();
    queue_.pop_front();
    job->fetch = std::make_shared<Fetch>(shared_from_this());
    job->fetch->ahead.blocks = std::min(blocks_ahead(segment_size()), job->read_last - job->segnum);
    job->fetch->ahead.hashes = std::min(MAX_HASHES_AHEAD, job->read_last - job->segnum);
    job->event->active_time = status_now();
    ++running_;
    ++fetches_started_;
    asio::co_spawn(executor_, run_job(shared_from_this(), job), asio::detached);
  }
}

asio::awaitable<void> DownloadNode::run_job(std::shared_ptr<DownloadNode> self,
                                            std::shared_ptr<Job> job) {
  std::shared_ptr<const Segment> segment;
  std::exception_ptr error;
  bool cancelled = false;
  bool counted = true;  // in running_
  try {
    for (;;) {
      co_await fetch_blocks(self, job->fetch, job->segnum);
      if (counted) {
        // The next fetch may start while this segment is checked and decoded: on a later
        // turn of the loop, once this segment's job is on the worker, so that the worker
        // takes segments in order (a next fetch that needs no round would otherwise get its
        // job there first).
        counted = false;
        --self->running_;
        asio::post(self->executor_, [self] { self->start_jobs(); });
      }
      // Nothing when a block failed its hash: that share is out, fetch another.
      std::optional<Segment> decoded = co_await decode(self, job->segnum, job->fetch);
      if (decoded) {
        segment = std::make_shared<const Segment>(std::move(*decoded));
        break;
      }
    }
  } catch (const FetchCancelled&) {
    cancelled = true;
  } catch (...) {
    error = std::current_exception();
  }
  if (counted) --self->running_;
  if (job->fetch) job->fetch->done = true;
  if (!cancelled) {
    const auto it = self->jobs_.find(job->segnum);
    if (it != self->jobs_.end() && it->second == job) self->jobs_.erase(it);
    job->event->finish_time = status_now();
    job->event->success = segment != nullptr;
    if (segment) {
      job->event->decode_time = segment->decode_time;
      job->event->segment_start = segment->offset;
      job->event->segment_length = segment->data.size();
    }
    self->status_->touch(*job->event->finish_time);
    for (const auto& request : job->requests) request->finish(segment, error);
  }
  job->fetch.reset();
  self->start_jobs();
}

asio::awaitable<std::uint64_t> DownloadNode::get_segsize() {
  if (!file_->have_ueb()) co_await get_segment(0);
  co_return file_->sizes().segment_size;
}

asio::awaitable<void> DownloadNode::run_block(std::shared_ptr<Fetch> fetch,
                                              std::shared_ptr<Share> share, std::uint64_t segnum) {
  BlockOutcome outcome = co_await Share::get_block(share, segnum, fetch->ahead, BlockCheck::BY_CALLER);
  fetch->finished.emplace_back(share, std::move(outcome));
  fetch->node->changed_.notify_all();
}

asio::awaitable<void> DownloadNode::fetch_blocks(std::shared_ptr<DownloadNode> self,
                                                 std::shared_ptr<Fetch> fetch, std::uint64_t segnum) {
  // Segments queued right behind this one (a read's look-ahead): each share reads their
  // blocks with this one, in the same call.
  for (const auto& queued : self->queue_) {
    if (fetch->ahead.blocks >= blocks_ahead(self->segment_size()) || queued->segnum <= segnum + fetch->ahead.blocks) continue;
    if (queued->segnum != segnum + fetch->ahead.blocks + 1) break;
    ++fetch->ahead.blocks;
  }
  const auto k = static_cast<std::size_t>(self->file_->params().k);
  std::map<int, Received>& complete = fetch->complete;
  std::set<const Share*>& used = fetch->used;
  std::size_t& limit = fetch->limit;
  std::string& last_failure = fetch->last_failure;
  fetch->done = false;
  for (;;) {
    if (fetch->cancelled) throw FetchCancelled{};
    if (self->stopped_) throw DownloadStopped("the download was stopped");
    if (self->file_->have_ueb() && segnum >= self->file_->sizes().num_segments) {
      throw BadSegmentNumberError("segnum=" + std::to_string(segnum) +
                                  ", numsegs=" + std::to_string(self->file_->sizes().num_segments));
    }
    for (auto& [share, outcome] : fetch->finished) {
      const auto& finished_share = share;  // a structured binding cannot be captured (C++20)
      std::erase_if(fetch->active, [&](const Fetch::Active& a) { return a.share == finished_share; });
      if (outcome.state == BlockState::COMPLETE) {
        complete.emplace(share->shnum(), Received{share, std::move(outcome.block), outcome.verified});
      } else if (outcome.state == BlockState::DEAD) {
        last_failure = outcome.failure;
      }
    }
    fetch->finished.clear();
    if (complete.size() >= k) break;

    for (auto& a : fetch->active) {
      if (!a.overdue && since(a.started) >= OVERDUE_TIMEOUT) {
        a.overdue = true;
        runtime::log_msg(a.share->describe() + " is overdue", runtime::Level::UNUSUAL, FACILITY);
      }
    }
    // Start shares until k share numbers are complete or active.
    std::vector<std::shared_ptr<Share>> sorted;
    for (const auto& s : self->shares_) {
      if (s->alive() && !s->busy() && !used.count(s.get())) sorted.push_back(s);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return std::pair(a->dyhb_rtt(), a->shnum()) < std::pair(b->dyhb_rtt(), b->shnum());
    });
    const auto taken_numbers = [&] {
      std::set<int> taken;
      for (const auto& [sh, block] : complete) taken.insert(sh);
      for (const auto& a : fetch->active) {
        if (!a.overdue) taken.insert(a.share->shnum());
      }
      return taken;
    };
    for (;;) {
      const std::set<int> taken = taken_numbers();
      if (taken.size() >= k) break;
      std::map<std::string, std::size_t> per_server;
      for (const auto& a : fetch->active) {
        if (!a.overdue) ++per_server[a.share->server_id()];
      }
      std::shared_ptr<Share> chosen;
      bool limited = false;
      for (const auto& s : sorted) {
        if (used.count(s.get()) || taken.count(s->shnum())) continue;
        if (per_server[s->server_id()] >= limit) {
          limited = true;
          continue;
        }
        chosen = s;
        break;
      }
      if (chosen) {
        used.insert(chosen.get());
        fetch->active.push_back(Fetch::Active{chosen, SteadyClock::now(), false});
        asio::co_spawn(self->executor_, run_block(fetch, chosen, segnum), asio::detached);
        continue;
      }
      if (limited) {
        ++limit;
        runtime::log_msg("increasing diversity limit to " + std::to_string(limit),
                         runtime::Level::NOISY, FACILITY);
        continue;
      }
      break;
    }
    // Shares busy with another segment's fetch are free again soon.
    const bool busy_elsewhere = std::any_of(self->shares_.begin(), self->shares_.end(), [&](const auto& s) {
      return s->alive() && s->busy() && !used.count(s.get());
    });
    if (taken_numbers().size() < k) {
      if (!self->finder_exhausted()) {
        self->hungry();
      } else if (busy_elsewhere) {
        // Wait for them.
      } else if (fetch->active.empty()) {
        if (self->shares_.empty()) {
          throw NoSharesError("no shares (need " + std::to_string(k) +
                              "). Last failure: " + last_failure);
        }
        std::vector<std::string> done, pending, overdue, unused;
        for (const auto& [sh, block] : complete) done.push_back("sh" + std::to_string(sh));
        for (const auto& s : self->shares_) {
          if (s->alive() && !used.count(s.get())) unused.push_back(s->describe());
        }
        throw NotEnoughSharesError("ran out of shares: complete=" + join(done) + " pending=" +
                                   join(pending) + " overdue=" + join(overdue) + " unused=" +
                                   join(unused) + " need " + std::to_string(k) +
                                   ". Last failure: " + last_failure);
      } else if (std::all_of(fetch->active.begin(), fetch->active.end(),
                             [](const auto& a) { return a.overdue; }) &&
                 taken_numbers().size() + fetch->active.size() < k) {
        // Only late requests remain and even they could not make k: nothing can help.
        std::vector<std::string> done, overdue;
        for (const auto& [sh, block] : complete) done.push_back("sh" + std::to_string(sh));
        for (const auto& a : fetch->active) overdue.push_back(a.share->describe());
        throw NotEnoughSharesError("ran out of shares: complete=" + join(done) +
                                   " pending= overdue=" + join(overdue) + " unused= need " +
                                   std::to_string(k) + ". Last failure: " + last_failure);
      }
    }
    // Wake on any answer; re-check at least once a second for overdue requests and queries.
    if (fetch->finished.empty()) {
      co_await self->changed_.wait_until(SteadyClock::now() + seconds(1));
    }
    self->send_queries();
  }
  fetch->done = true;
}

namespace {

// A decoded segment with its hash and the hashes of the blocks it came from, made on the
// worker (or the loop when there is none).
struct Decoded {
  std::string data;
  std::string hash;
  std::vector<std::string> block_hashes;  // of `blocks`, in order
  std::string plaintext;                  // with a key
  double decode_time = 0;
  double hash_time = 0;
  double decrypt_time = 0;
};

// Hashes k blocks of one segment (share numbers `ids`), decodes them into its `length` bytes
// (`padded` before the cut) and hashes it; with a `key`, also decrypts it (the segment
// starts at file offset `offset`). Touches nothing but its arguments (and its thread's
// decoder). The blocks are not checked yet: the caller throws the result away when a block
// hash is wrong, and the plaintext is used only once the segment's hash is checked.
Decoded decode_blocks(std::vector<remote::Bytes> blocks, std::vector<int> ids, std::size_t padded,
                      std::size_t length, int k, int n, std::string key, std::uint64_t offset) {
  Decoded out;
  for (const remote::Bytes& block : blocks) out.block_hashes.push_back(util::block_hash(block.view()));
  auto started = SteadyClock::now();
  // One decoder per worker thread, kept while the shape stays: it keeps the inverted
  // matrices of the share sets it has seen, so a download inverts once, not per segment.
  struct CachedDecoder {
    std::size_t padded = 0;
    int k = 0, n = 0;
    crypto::CRSDecoder decoder;
  };
  thread_local CachedDecoder cached;
  if (cached.padded != padded || cached.k != k || cached.n != n) {
    cached.decoder.set_params(padded, k, n);
    cached.padded = padded;
    cached.k = k;
    cached.n = n;
  }
  crypto::CRSDecoder& decoder = cached.decoder;
  const std::size_t block_size = decoder.get_block_size();
  std::vector<const std::uint8_t*> inputs;
  for (const remote::Bytes& block : blocks) {
    FERROWIND_ASSERT(block.size() == block_size);
    inputs.push_back(reinterpret_cast<const std::uint8_t*>(block.data()));
  }
  out.data.resize(block_size * static_cast<std::size_t>(k));
  std::vector<std::uint8_t*> pieces;
  for (int i = 0; i < k; ++i) {
    pieces.push_back(reinterpret_cast<std::uint8_t*>(out.data.data()) + block_size * static_cast<std::size_t>(i));
  }
  decoder.decode_into(inputs, ids, pieces);
  out.data.resize(length);
  out.decode_time = since(started);
  started = SteadyClock::now();
  out.hash = util::crypttext_segment_hash(out.data);
  out.hash_time = since(started);
  if (!key.empty()) {
    started = SteadyClock::now();
    crypto::aes::Decryptor decryptor = crypto::aes::create_decryptor_at(key, offset);
    out.plaintext = crypto::aes::decrypt_data(decryptor, out.data);
    out.decrypt_time = since(started);
  }
  return out;
}

}  // namespace

asio::awaitable<std::optional<Segment>> DownloadNode::decode(std::shared_ptr<DownloadNode> self,
                                                             std::uint64_t segnum,
                                                             std::shared_ptr<Fetch> fetch) {
  const ActualSizes& s = self->file_->sizes();
  const bool tail = segnum + 1 == s.num_segments;
  const std::size_t padded = tail ? s.tail_segment_padded : s.segment_size;
  const std::size_t length = s.segment_length(segnum);
  const int k = self->file_->params().k;
  const int n = self->file_->params().n;
  // The first k blocks (by share number); the shares keep no copy, the fetch keeps these
  // until they pass.
  std::vector<std::pair<int, Received>> used;
  std::vector<remote::Bytes> blocks;
  std::vector<int> ids;
  for (const auto& [sh, received] : fetch->complete) {
    if (static_cast<int>(used.size()) == k) break;
    used.emplace_back(sh, received);
    blocks.push_back(received.block);
    ids.push_back(sh);
  }
  FERROWIND_ASSERT(static_cast<int>(used.size()) == k);
  const double started = status_now();
  const std::uint64_t offset = segnum * s.segment_size;
  const std::string& key = self->context_.read_key;  // copied into the job, which owns all it uses
  Decoded decoded;
  if (runtime::WorkerPool* worker = self->context_.worker) {
    decoded = co_await worker->run(std::bind(decode_blocks, std::move(blocks), std::move(ids), padded,
                                             length, k, n, key, offset));
  } else {
    decoded = decode_blocks(std::move(blocks), std::move(ids), padded, length, k, n, key, offset);
  }
  // A block that fails its hash fails only itself: its share is out of this fetch, which
  // goes on with another share.
  bool all_good = true;
  for (std::size_t i = 0; i < used.size(); ++i) {
    const auto& [sh, received] = used[i];
    if (received.verified) continue;
    if (received.share->check_block(self->executor_, segnum, decoded.block_hashes[i])) {
      fetch->complete.erase(sh);
      all_good = false;
    }
  }
  if (!all_good) co_return std::nullopt;
  self->status_->add_misc_event("decode", started, started + decoded.decode_time);
  self->status_->add_misc_event("CThash", started + decoded.decode_time,
                                started + decoded.decode_time + decoded.hash_time);
  if (!key.empty()) {
    const double decrypted = started + decoded.decode_time + decoded.hash_time;
    self->status_->add_misc_event("AES", decrypted, decrypted + decoded.decrypt_time);
  }
  try {
    self->file_->ciphertext_hash_tree().set_hashes({}, {{static_cast<std::size_t>(segnum), decoded.hash}});
  } catch (const crypto::HashTreeError&) {
    throw BadCiphertextHashError("hash failure in ciphertext_hash_tree: segnum=" +
                                 std::to_string(segnum) + ", SI=" + self->prefix_);
  }
  fetch->complete.clear();
  Segment segment;
  segment.offset = offset;
  segment.data = std::move(decoded.data);
  segment.plaintext = std::move(decoded.plaintext);
  segment.decode_time = decoded.decode_time;
  segment.decrypt_time = decoded.decrypt_time;
  co_return segment;
}

// Reading a range

asio::awaitable<void> DownloadNode::read(IConsumer& consumer, std::uint64_t offset,
                                         std::optional<std::uint64_t> size) {
  std::shared_ptr<DownloadNode> self = shared_from_this();
  const std::uint64_t file_size = self->file_->params().size;
  const std::uint64_t start = std::min(offset, file_size);
  const std::uint64_t length = std::min(size.value_or(file_size - start), file_size - start);
  auto event = self->status_->add_read_event(start, length, status_now());
  consumer.set_download_status(event, self->status_);
  if (self->context_.count) {
    self->context_.count("downloader.files_downloaded", 1);
    self->context_.count("downloader.bytes_downloaded", static_cast<std::int64_t>(length));
  }
  if (length == 0) {
    event->finish_time = event->start_time;
    co_return;
  }
  Segmentation segmentation(self, consumer, start, length, event);
  co_await segmentation.run();
}

}  // namespace ferrowind::download

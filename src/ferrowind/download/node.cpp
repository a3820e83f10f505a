#include "ferrowind/download/node.hpp"

#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/immutable/remote_buckets.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "runtime/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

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

struct DownloadNode::Request {
  Request(std::uint64_t segnum, asio::any_io_executor executor)
      : segnum(segnum), event(std::move(executor)) {}
  std::uint64_t segnum;
  bool done = false;
  std::optional<Segment> segment;
  std::exception_ptr error;
  runtime::Event event;
};

// One segment being fetched: the block requests started for it and those answered.
struct DownloadNode::Fetch {
  explicit Fetch(std::shared_ptr<DownloadNode> node) : node(std::move(node)) {}
  std::shared_ptr<DownloadNode> node;
  struct Active {
    std::shared_ptr<Share> share;
    SteadyClock::time_point started;
    bool overdue = false;
  };
  std::vector<Active> active;
  std::vector<std::pair<std::shared_ptr<Share>, BlockOutcome>> finished;
};

DownloadNode::DownloadNode(asio::any_io_executor executor,
                           std::shared_ptr<const caps::CHKFileVerifierURI> verify_cap,
                           ServerList servers)
    : executor_(executor),
      cap_(std::move(verify_cap)),
      server_list_(std::move(servers)),
      changed_(executor) {
  FERROWIND_ASSERT(cap_ != nullptr);
  FileParams params;
  params.storage_index = *cap_->get_storage_index();
  params.uri_extension_hash = cap_->uri_extension_hash();
  params.k = static_cast<int>(cap_->needed_shares());
  params.n = static_cast<int>(cap_->total_shares());
  params.size = cap_->get_size();
  file_ = std::make_shared<FileState>(std::move(params));
  prefix_ = util::b2a(file_->params().storage_index.substr(0, 8)).substr(0, 12);
}

DownloadNode::~DownloadNode() = default;

std::uint64_t DownloadNode::guessed_segment_size() const {
  const auto k = static_cast<std::uint64_t>(file_->params().k);
  const std::uint64_t s = std::min(file_->params().size, DEFAULT_MAX_SEGMENT_SIZE);
  return std::max<std::uint64_t>((s + k - 1) / k * k, k);
}

void DownloadNode::stop() {
  stopped_ = true;
  is_hungry_ = false;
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
    self->shares_.push_back(std::make_shared<Share>(std::move(source), sh, self->file_, common, rtt));
    found = true;
  }
  if (found) self->is_hungry_ = false;
  self->send_queries();
  self->changed_.notify_all();
}

// Segment requests

asio::awaitable<Segment> DownloadNode::get_segment(std::uint64_t segnum) {
  std::shared_ptr<DownloadNode> self = shared_from_this();
  std::shared_ptr<Request> request;
  if (auto it = by_segment_.find(segnum); it != by_segment_.end()) {
    request = it->second;
  } else {
    request = std::make_shared<Request>(segnum, executor_);
    by_segment_.emplace(segnum, request);
    queue_.push_back(request);
    if (!running_) {
      running_ = true;
      asio::co_spawn(executor_, run_requests(self), asio::detached);
    }
  }
  while (!request->done) co_await request->event.wait();
  if (request->error) std::rethrow_exception(request->error);
  co_return *request->segment;
}

asio::awaitable<void> DownloadNode::run_requests(std::shared_ptr<DownloadNode> self) {
  while (!self->queue_.empty()) {
    std::shared_ptr<Request> request = self->queue_.front();
    self->queue_.pop_front();
    try {
      request->segment = co_await fetch_segment(self, request->segnum);
    } catch (...) {
      request->error = std::current_exception();
    }
    self->by_segment_.erase(request->segnum);
    request->done = true;
    request->event.notify_all();
  }
  self->running_ = false;
}

asio::awaitable<std::uint64_t> DownloadNode::get_segsize() {
  if (!file_->have_ueb()) co_await get_segment(0);
  co_return file_->sizes().segment_size;
}

asio::awaitable<void> DownloadNode::run_block(std::shared_ptr<Fetch> fetch,
                                              std::shared_ptr<Share> share, std::uint64_t segnum) {
  BlockOutcome outcome = co_await Share::get_block(share, segnum);
  fetch->finished.emplace_back(share, std::move(outcome));
  fetch->node->changed_.notify_all();
}

asio::awaitable<Segment> DownloadNode::fetch_segment(std::shared_ptr<DownloadNode> self,
                                                     std::uint64_t segnum) {
  auto fetch = std::make_shared<Fetch>(self);
  const auto k = static_cast<std::size_t>(self->file_->params().k);
  std::map<int, std::string> complete;
  std::set<const Share*> used;
  std::size_t limit = 1;
  std::string last_failure = "None";
  for (;;) {
    if (self->stopped_) throw DownloadStopped("the download was stopped");
    if (self->file_->have_ueb() && segnum >= self->file_->sizes().num_segments) {
      throw BadSegmentNumberError("segnum=" + std::to_string(segnum) +
                                  ", numsegs=" + std::to_string(self->file_->sizes().num_segments));
    }
    for (auto& [share, outcome] : fetch->finished) {
      const auto& finished_share = share;  // a structured binding cannot be captured (C++20)
      std::erase_if(fetch->active, [&](const Fetch::Active& a) { return a.share == finished_share; });
      if (outcome.state == BlockState::COMPLETE) {
        complete.emplace(share->shnum(), std::move(outcome.block));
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
    if (taken_numbers().size() < k) {
      if (!self->finder_exhausted()) {
        self->hungry();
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
  Segment segment = self->decode(segnum, complete);
  co_return segment;
}

Segment DownloadNode::decode(std::uint64_t segnum, const std::map<int, std::string>& blocks) {
  const ActualSizes& s = file_->sizes();
  const auto k = file_->params().k;
  const auto n = file_->params().n;
  const bool tail = segnum + 1 == s.num_segments;
  std::optional<crypto::CRSDecoder>& decoder = tail ? tail_decoder_ : decoder_;
  if (!decoder) {
    decoder.emplace();
    decoder->set_params(tail ? s.tail_segment_padded : s.segment_size, k, n);
  }
  const auto started = SteadyClock::now();
  std::vector<std::string_view> views;
  std::vector<int> ids;
  for (const auto& [sh, block] : blocks) {
    if (static_cast<int>(views.size()) == k) break;
    views.push_back(block);
    ids.push_back(sh);
  }
  std::string data;
  data.reserve(tail ? s.tail_segment_padded : s.segment_size);
  for (const auto& piece : decoder->decode(views, ids)) data += piece;
  data.resize(s.segment_length(segnum));
  try {
    file_->ciphertext_hash_tree().set_hashes(
        {}, {{static_cast<std::size_t>(segnum), util::crypttext_segment_hash(data)}});
  } catch (const crypto::HashTreeError&) {
    throw BadCiphertextHashError("hash failure in ciphertext_hash_tree: segnum=" +
                                 std::to_string(segnum) + ", SI=" + prefix_);
  }
  Segment segment;
  segment.offset = segnum * s.segment_size;
  segment.data = std::move(data);
  segment.decode_time = since(started);
  return segment;
}

// Reading a range

asio::awaitable<void> DownloadNode::read(IConsumer& consumer, std::uint64_t offset,
                                         std::optional<std::uint64_t> size) {
  const std::uint64_t file_size = file_->params().size;
  if (offset >= file_size) co_return;
  std::uint64_t remaining = std::min(size.value_or(file_size - offset), file_size - offset);
  std::uint64_t position = offset;
  while (remaining > 0) {
    const bool guessed = !file_->have_ueb();
    const std::uint64_t segment_size =
        guessed ? guessed_segment_size() : file_->sizes().segment_size;
    const std::uint64_t segnum = position == 0 ? 0 : position / segment_size;
    Segment segment;
    try {
      segment = co_await get_segment(segnum);
    } catch (const BadSegmentNumberError&) {
      if (guessed) continue;
      throw;
    }
    const std::uint64_t end = segment.offset + segment.data.size();
    if (segment.offset > position || end <= position) {
      if (guessed) continue;
      throw WrongSegmentError("I was given the wrong data.");
    }
    const std::uint64_t n = std::min(end - position, remaining);
    consumer.write(std::string_view(segment.data).substr(position - segment.offset, n));
    position += n;
    remaining -= n;
  }
}

}  // namespace ferrowind::download

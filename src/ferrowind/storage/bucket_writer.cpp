/*
 * Implements the upload of one immutable share. The constructor creates the incoming container
 * with its first lease. write() checks each piece against the allocated size and the bytes already
 * written, then records it in written_. close() or close_off_loop() publishes the file in three
 * steps: begin_close, the flush, then finish_close or close_failed. written_ (merged [start, end)
 * ranges) and written_bytes_ tell write() when every byte is present and tell required_ranges()
 * which gaps remain. closed_ and closing_ gate every entry point, an abort during a flush only
 * sets abort_waiting_, and each write restarts an inactivity timer that aborts the upload when it
 * fires.
 */
#include "ferrowind/storage/bucket_writer.hpp"

#include "ferrowind/storage/server_errors.hpp"
#include "ferrowind/storage/storage_server.hpp"
#include "ferrowind/util/durable_file.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/worker.hpp"

#include <system_error>

namespace ferrowind::storage {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The client is told the share is stored once close answers, so the share must survive a
// power loss from then on: its data and its name are flushed before the answer. An existing
// share is never replaced. Touches only the two paths, so it may run off the loop.
void flush_to_final_path(const fs::path& incoming, const fs::path& final_path) {
  // The final storage-index directory may not exist yet for the first share of a bucket, so it is
  // created before the file is published into it.
  util::create_directories_durably(final_path.parent_path());
  util::publish_file(incoming, final_path, util::IfExists::refuse);
}

// flush_to_final_path as a job for a worker (a named type: lambdas with captures built
// inside coroutines are miscompiled by GCC 12).
struct FlushJob {
  fs::path incoming;
  fs::path final_path;
  void operator()() const { flush_to_final_path(incoming, final_path); }
};

}  // namespace

BucketWriter::BucketWriter(StorageServer& server, std::weak_ptr<const void> server_alive,
                           fs::path incoming_path, fs::path final_path, std::uint64_t max_size,
                           const ILeaseInfo& lease)
    : server_(server),
      server_alive_(std::move(server_alive)),
      clock_(server.clock()),
      incoming_path_(std::move(incoming_path)),
      final_path_(std::move(final_path)),
      max_size_(max_size),
      share_(incoming_path_, max_size, /*create=*/true) {
  // If adding the lease fails, the new incoming file is deleted before the exception goes on, so
  // incoming/ keeps no container without a lease.
  try {
    share_.add_lease(lease);
  } catch (...) {
    std::error_code ignored;
    fs::remove(incoming_path_, ignored);
    throw;
  }
}

BucketWriter::~BucketWriter() = default;

StorageServer* BucketWriter::server() const {
  // The expiry of server_alive_ marks the server's destruction; server_ must not be followed after
  // that, so callers check for nullptr.
  return server_alive_.expired() ? nullptr : &server_;
}

void BucketWriter::start_timer() { reset_timer(); }

void BucketWriter::reset_timer() {
  // The callback may outlive nothing: the handle is owned here and cancels on destruction.
  timer_ = clock_.call_later(INACTIVITY_TIMEOUT, [this] { on_timeout(); });
}

void BucketWriter::cancel_timer() {
  if (timer_ && timer_->active()) timer_->cancel();
}

void BucketWriter::on_timeout() {
  const auto self = shared_from_this();  // abort() makes the server drop its reference
  runtime::log_msg("storage: aborting sharefile " + incoming_path_.string() + " due to timeout",
                   runtime::Level::UNUSUAL, "varno.storage");
  abort();
}

bool BucketWriter::write(std::uint64_t offset, std::string_view data) {
  // Refused during a close's flush too, so no byte changes while the file is being published.
  if (closed_ || closing_) throw BucketClosedError();
  const double start = clock_.now();
  reset_timer();
  // In discard mode the timer is still reset, and the call answers false, so the uploader never
  // sees the share as complete.
  if (throw_out_all_data_) return false;
  // Two tests keep offset + size from overflowing: max_size 100, offset 90, size 20 fails because
  // 20 > 100 - 90 = 10.
  if (offset > max_size_ || data.size() > max_size_ - offset) {
    throw DataTooLargeError(max_size_, offset, data.size());
  }
  // Checked before anything is written, so a conflicting write leaves the file untouched.
  check_against_written(offset, data);
  // Only a write that would start a new disjoint range is limited; an empty write, or one that
  // overlaps or touches an existing range, merges and passes.
  if (written_.size() >= MAX_WRITTEN_RANGES && !data.empty() &&
      !touches_written(offset, offset + data.size())) {
    throw BadRequestError("too many separate written ranges in one share; write it in order");
  }
  share_.write_share_data(offset, data);
  add_written_range(offset, offset + data.size());
  if (StorageServer* s = server()) {
    s->add_latency("write", clock_.now() - start);
    s->count("write");
  }
  // Ranges merge and overlaps are not counted twice, so written_bytes_ equals max_size_ only when
  // [0, max_size_) is wholly covered.
  return written_bytes_ == max_size_;
}

void BucketWriter::check_against_written(std::uint64_t offset, std::string_view data) const {
  const std::uint64_t end = offset + data.size();
  // Starts at the last range beginning at or before offset, since it may reach into the new data.
  auto it = written_.upper_bound(offset);
  if (it != written_.begin()) --it;
  for (; it != written_.end() && it->first < end; ++it) {
    const std::uint64_t from = std::max(it->first, offset);
    const std::uint64_t to = std::min(it->second, end);
    // A range that only touches the new data, such as [0,10) against a write at 10, shares no byte
    // and is skipped.
    if (from >= to) continue;
    const std::string stored = share_.read_share_data(from, to - from);
    // Example: written_ holds [0,10), and a 5-byte write at 8 compares stored bytes 8..10 with
    // data[0..2].
    if (stored != data.substr(from - offset, to - from)) {
      throw ConflictingWriteError(it->first, it->second);
    }
  }
}

bool BucketWriter::touches_written(std::uint64_t start, std::uint64_t end) const {
  auto it = written_.upper_bound(start);
  // Adjacency counts: a range starting exactly at end, or one ending exactly at start, would
  // merge.
  if (it != written_.end() && it->first <= end) return true;
  return it != written_.begin() && std::prev(it)->second >= start;
}

void BucketWriter::add_written_range(std::uint64_t start, std::uint64_t end) {
  // Empty ranges are not recorded, so an empty write changes nothing here.
  if (start >= end) return;
  auto it = written_.upper_bound(start);
  // Example: with [0,10) and [12,20) recorded, adding [10,12) steps back to [0,10), merges all
  // three into [0,20), and written_bytes_ goes from 18 to 20.
  if (it != written_.begin() && std::prev(it)->second >= start) --it;
  while (it != written_.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    written_bytes_ -= it->second - it->first;
    it = written_.erase(it);
  }
  written_.emplace(start, end);
  written_bytes_ += end - start;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> BucketWriter::required_ranges() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
  std::uint64_t position = 0;
  for (const auto& [start, end] : written_) {
    // Example: max_size 100 and written_ {[10,20), [30,40)} give [0,10), [20,30), [40,100).
    if (start > position) gaps.emplace_back(position, start);
    position = end;
  }
  if (position < max_size_) gaps.emplace_back(position, max_size_);
  return gaps;
}

std::uint64_t BucketWriter::begin_close() {
  if (closed_ || closing_) throw BucketClosedError();
  // Read before closing_ is set, so a failure to stat leaves the writer open.
  const std::uint64_t size = fs::file_size(incoming_path_);
  closing_ = true;
  return size;
}

void BucketWriter::finish_close(std::uint64_t size, double start) {
  closing_ = false;
  closed_ = true;
  // Cancelling here means the inactivity timeout can no longer abort a published share.
  cancel_timer();
  // The incoming storage-index and prefix directories usually hold other uploads.
  std::error_code ignored;
  const fs::path si_dir = incoming_path_.parent_path();
  // Removing a directory succeeds only when it is empty, and errors are ignored, so a directory
  // still in use stays.
  fs::remove(si_dir, ignored);
  fs::remove(si_dir.parent_path(), ignored);
  if (StorageServer* s = server()) {
    s->bucket_writer_closed(*this, size);
    s->add_latency("close", clock_.now() - start);
    s->count("close");
  }
}

void BucketWriter::close_failed() {
  closing_ = false;
  // An abort that arrived during the failed flush runs now; after a successful flush finish_close
  // ignores abort_waiting_, and the share stays.
  if (abort_waiting_) end_aborted();
}

void BucketWriter::close() {
  // Holds a reference for the whole call, as the server may release its own during finish_close.
  const auto self = shared_from_this();
  const double start = clock_.now();
  const std::uint64_t size = begin_close();
  try {
    flush_to_final_path(incoming_path_, final_path_);
  } catch (...) {
    close_failed();
    throw;
  }
  finish_close(size, start);
}

asio::awaitable<void> BucketWriter::close_off_loop(runtime::WorkerPool& worker) {
  const auto self = shared_from_this();
  const double start = clock_.now();
  const std::uint64_t size = begin_close();
  // The failure is kept so that close_failed can reopen the writer before the exception is
  // rethrown to the awaiting caller.
  std::exception_ptr failure;
  try {
    // The job gets its own copies of both paths, so the worker thread reads no member of the
    // writer.
    FlushJob job;
    job.incoming = incoming_path_;
    job.final_path = final_path_;
    co_await worker.run(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    close_failed();
    std::rethrow_exception(failure);
  }
  finish_close(size, start);
}

void BucketWriter::abort() {
  const auto self = shared_from_this();
  runtime::log_msg("storage: aborting sharefile " + incoming_path_.string(),
                   runtime::Level::UNUSUAL, "varno.storage");
  // Counted even when the writer is already closed and nothing else happens.
  if (StorageServer* s = server()) s->count("abort");
  if (closed_) return;
  if (closing_) {
    // The incoming file is not deleted under the running flush; close_failed performs the abort
    // only if the flush fails.
    abort_waiting_ = true;
    return;
  }
  end_aborted();
}

void BucketWriter::end_aborted() {
  std::error_code ignored;
  fs::remove(incoming_path_, ignored);
  fs::remove(incoming_path_.parent_path(), ignored);  // only when empty
  closed_ = true;
  // An aborted share is reported to the server with size 0.
  if (StorageServer* s = server()) s->bucket_writer_closed(*this, 0);
  cancel_timer();
}

void BucketWriter::discard() {
  if (closed_) return;
  std::error_code ignored;
  fs::remove(incoming_path_, ignored);
  fs::remove(incoming_path_.parent_path(), ignored);  // only when empty
  closed_ = true;
  cancel_timer();
}

void BucketWriter::disconnected() {
  if (!closed_) abort();
}

}  // namespace ferrowind::storage

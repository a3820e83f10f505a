#pragma once
// BucketWriter: one immutable share being uploaded into shares/incoming/.
//
// Life: open (after allocation) -> closed (close(): the container moves to its final path)
// or aborted (abort(), loss of the uploader, server stop, or INACTIVITY_TIMEOUT seconds
// without a write: the incoming file is deleted). Both end states are final; every later
// write or close is refused with BucketClosedError. Until it ends, its allocated size counts
// against the space the server offers to later allocations.
//
// Writers are owned through std::shared_ptr (the server while open, remote fronts while a
// peer holds them). Everything runs on the event-loop thread, except the flush of a closing
// share (close_off_loop), which runs on a worker thread and touches only the share's files.
// While that flush runs the writer is "closing": writes and closes are refused, and an
// abort (asked, timed out or the uploader gone) waits for the flush: when the flush
// succeeds the share stays (its close was asked first), when it fails the abort happens.

#include "ferrowind/storage/immutable.hpp"
#include "ferrowind/storage/lease.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace runtime {
class Clock;
class DelayedCall;
class WorkerPool;
}  // namespace runtime

namespace ferrowind::storage {

class StorageServer;

class BucketWriter : public std::enable_shared_from_this<BucketWriter> {
 public:
  static constexpr double INACTIVITY_TIMEOUT = 1800;
  // Most disjoint written ranges a share may have at once. Each costs memory, and an uploader
  // writes a share in order (ranges that touch merge), so only a hostile one reaches this.
  static constexpr std::size_t MAX_WRITTEN_RANGES = 65536;

  // Use StorageServer::allocate_buckets. Creates the incoming container with room for
  // `max_size` data bytes and adds `lease` to it at once, so the file has its full length
  // from the start. Call start_timer() once the writer is owned by a shared_ptr.
  BucketWriter(StorageServer& server, std::weak_ptr<const void> server_alive,
               std::filesystem::path incoming_path, std::filesystem::path final_path,
               std::uint64_t max_size, const ILeaseInfo& lease);
  ~BucketWriter();
  BucketWriter(const BucketWriter&) = delete;
  BucketWriter& operator=(const BucketWriter&) = delete;

  void start_timer();
  // Data is accepted but not written (the server's discard mode).
  void set_throw_out_all_data(bool value) { throw_out_all_data_ = value; }

  // Writes `data` at `offset` and answers whether every byte of [0, allocated size) has now
  // been written. Rewriting already-written bytes with the same values is accepted; different
  // values fail with ConflictingWriteError and nothing is written. Past the allocated size:
  // DataTooLargeError. A write that would be the MAX_WRITTEN_RANGES + 1st disjoint range:
  // BadRequestError. Resets the inactivity timer.
  bool write(std::uint64_t offset, std::string_view data);
  // Moves the share to its final path (unwritten bytes stay zero) and ends the upload. The
  // share's data and its new name are flushed to disk before this returns; an existing share
  // at the final path is never replaced (std::filesystem::filesystem_error EEXIST). On any
  // failure the upload stays open, its inactivity time-out still running.
  void close();
  // As close(), with the flush (the slow part: the share's data reaching the disk) run on
  // `worker`, so the event loop serves other calls meanwhile.
  boost::asio::awaitable<void> close_off_loop(runtime::WorkerPool& worker);
  // Deletes the incoming file and ends the upload; after close() it only counts "abort".
  void abort();
  // The uploader went away: abort unless already closed.
  void disconnected();
  // For the server only, with a writer it never handed out: deletes the incoming file and
  // ends the writer without counting an abort or telling anyone (the server has already
  // dropped it).
  void discard();

  bool closed() const { return closed_; }
  bool closing() const { return closing_; }
  std::uint64_t allocated_size() const { return max_size_; }
  const std::filesystem::path& incoming_path() const { return incoming_path_; }
  const std::filesystem::path& final_path() const { return final_path_; }
  // The [start, end) ranges of [0, allocated size) not yet written, in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> required_ranges() const;

 private:
  // close() in three steps: refuse if ended or closing, else mark closing and answer the
  // container's size; flush the share to its final path (safe off the loop); end the
  // upload, or after a failed flush reopen it (and do an abort that waited).
  std::uint64_t begin_close();
  void finish_close(std::uint64_t size, double start);
  void close_failed();
  // Deletes the incoming file and ends the upload as aborted.
  void end_aborted();
  void on_timeout();
  void reset_timer();
  void cancel_timer();
  StorageServer* server() const;  // nullptr when the server is gone
  void check_against_written(std::uint64_t offset, std::string_view data) const;
  bool touches_written(std::uint64_t start, std::uint64_t end) const;
  void add_written_range(std::uint64_t start, std::uint64_t end);

  StorageServer& server_;
  std::weak_ptr<const void> server_alive_;
  runtime::Clock& clock_;
  std::filesystem::path incoming_path_;
  std::filesystem::path final_path_;
  std::uint64_t max_size_;
  ShareFile share_;
  bool closed_ = false;
  bool closing_ = false;
  bool abort_waiting_ = false;  // an abort arrived while closing
  bool throw_out_all_data_ = false;
  std::map<std::uint64_t, std::uint64_t> written_;  // start -> end, disjoint, not touching
  std::uint64_t written_bytes_ = 0;                 // the summed lengths of written_
  std::unique_ptr<runtime::DelayedCall> timer_;
};

}  // namespace ferrowind::storage

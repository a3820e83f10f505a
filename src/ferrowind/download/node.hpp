#pragma once
// DownloadNode: reads any byte range of an immutable file's ciphertext, given its verify cap.
//
// Shares are found by asking servers in the broker's permuted order for the storage index
// (at most MAX_OUTSTANDING_DYHB questions that are not overdue at once), segments are
// fetched one at a time from k shares of distinct share numbers, preferring shares whose
// servers answered fastest and spreading over servers (a per-server limit that starts at 1
// and rises only when nothing else can be started). Each segment is decoded and checked
// against the ciphertext hash tree before any byte of it leaves.
//
// A block request unanswered for OVERDUE_TIMEOUT seconds is overdue: another share is started
// in its place, a late answer is still used, and the failure text lists overdue shares.
//
// Segment requests are served first come first served, up to MAX_PARALLEL_FETCHES at once (a
// read asks for the next segments of its range while the current one is checked and
// delivered; see Segmentation). A segment's k block hashes, its decoding and its hash run
// as one job on the worker when one is given, so the loop keeps receiving meanwhile; the
// hashes are then checked on the loop, and a block that fails only puts its share out of
// that segment's fetch, which goes on with another share. No byte leaves before every
// check passed.
//
// Everything runs on the event loop. The node is shared (std::shared_ptr): coroutines that
// work for it hold it.

#include "ferrowind/caps/uri.hpp"
#include "ferrowind/download/consumer.hpp"
#include "ferrowind/download/share.hpp"
#include "ferrowind/download/status.hpp"
#include "runtime/event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace runtime {
class WorkerPool;
}

namespace ferrowind::grid {
class StorageFarmBroker;
class NativeStorageServer;
}  // namespace ferrowind::grid

namespace ferrowind::download {

inline constexpr std::size_t MAX_OUTSTANDING_DYHB = 10;
inline constexpr double OVERDUE_TIMEOUT = 10;
// A share query unanswered this long counts as failed, so that a frozen server cannot keep
// the finder from ever saying that no more shares will come.
inline constexpr double DYHB_GIVE_UP = 60;

class NoSharesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class NotEnoughSharesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class BadSegmentNumberError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class BadCiphertextHashError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class WrongSegmentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class DownloadStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the servers come from: the broker's servers for a storage index, in permuted order.
struct ServerEntry {
  std::string server_id;
  std::string name;
  std::shared_ptr<grid::NativeStorageServer> server;
};
using ServerList = std::function<std::vector<std::shared_ptr<grid::NativeStorageServer>>()>;
ServerList servers_of(grid::StorageFarmBroker& broker, std::string storage_index);

struct Segment {
  std::uint64_t offset = 0;  // of its first byte in the file
  std::string data;          // the ciphertext, the tail cut to the file's end
  // With the node's read key: `data` decrypted (made with the decoding, on the worker).
  std::string plaintext;
  double decode_time = 0;
  double decrypt_time = 0;
};

// At most this many segments are fetched at once.
// Segments fetched at once (a segment being decoded no longer counts).
inline constexpr std::size_t MAX_PARALLEL_FETCHES = 1;
// A read asks for the segments after the one it waits for, up to about READ_AHEAD_BYTES of
// them (fifteen of the default size, at most MAX_READ_AHEAD), MIN_READ_AHEAD of large ones. Small
// segments need more in flight to keep the network and the worker busy; large ones would
// hold too much memory.
inline constexpr std::uint64_t READ_AHEAD_BYTES = 2 * 1024 * 1024;
inline constexpr std::uint64_t MIN_READ_AHEAD = 2;
inline constexpr std::uint64_t MAX_READ_AHEAD = 16;
constexpr std::uint64_t read_ahead_segments(std::uint64_t segment_size) {
  const std::uint64_t fit = segment_size == 0 ? MAX_READ_AHEAD : READ_AHEAD_BYTES / segment_size;
  return fit < MIN_READ_AHEAD ? MIN_READ_AHEAD : fit > MAX_READ_AHEAD ? MAX_READ_AHEAD : fit;
}

// A share reads the blocks of up to this many later segments with the one fetched, in the
// same call, and keeps them for the next fetches: one less than the read's look-ahead
// (read_ahead_segments), so that when a round ends the segment after its blocks is already
// asked for, its round starts at once and the network stays busy while the worker decodes.
// (Fewer blocks per round than segments asked ahead leaves the loop waiting for rounds; with
// the default segment size, fifteen segments ahead read about 30 % faster than three.)
constexpr std::uint64_t blocks_ahead(std::uint64_t segment_size) { return read_ahead_segments(segment_size) - 1; }
// And the hash nodes of up to this many later segments of the read: a sequential read then
// spends a round on hash nodes about once per this many segments per share (about 16 KiB
// of nodes per tree each time), not a read per tree level with every group of blocks.
inline constexpr std::uint64_t MAX_HASHES_AHEAD = 255;

// Adds to a named statistics counter ("downloader.files_downloaded", ...).
using StatsCounter = std::function<void(const std::string& name, std::int64_t amount)>;

// What a download node takes from its client; every part is optional.
struct DownloaderContext {
  std::shared_ptr<DownloadStatus> status;  // made by the node when none is given
  runtime::WorkerPool* worker = nullptr;   // none: hashing and decoding run on the loop
  StatsCounter count;
  // The file's read key, when the node serves an ImmutableFileNode: each segment is then
  // also decrypted where it is decoded, and reads hand the plaintext to consumers that take
  // it (IConsumer::write_decrypted). Empty: ciphertext only.
  std::string read_key;
};

class DownloadNode;

// One caller's request for one segment. The result comes once (then `done`), unless the
// request is cancelled first: after `cancel` it never comes and `on_done` is not called.
class SegmentRequest : public std::enable_shared_from_this<SegmentRequest> {
 public:
  SegmentRequest(std::uint64_t segnum, boost::asio::any_io_executor executor,
                 std::function<void()> on_done);
  std::uint64_t segnum() const { return segnum_; }
  bool done() const { return done_; }
  bool cancelled() const { return cancelled_; }
  // The segment, or the failure rethrown. Only when done.
  const Segment& get() const;
  // The same, shared: it stays valid while held.
  std::shared_ptr<const Segment> get_shared() const;
  // Waits for the result; DownloadStopped when the request was (or gets) cancelled.
  boost::asio::awaitable<Segment> result();
  void cancel();

 private:
  friend class DownloadNode;
  void finish(std::shared_ptr<const Segment> segment, std::exception_ptr error);

  std::uint64_t segnum_;
  std::weak_ptr<DownloadNode> node_;
  bool done_ = false;
  bool cancelled_ = false;
  std::shared_ptr<const Segment> segment_;
  std::exception_ptr error_;
  boost::asio::any_io_executor executor_;
  runtime::Event event_;
  std::function<void()> on_done_;
};

class DownloadNode : public std::enable_shared_from_this<DownloadNode> {
 public:
  DownloadNode(boost::asio::any_io_executor executor,
               std::shared_ptr<const caps::CHKFileVerifierURI> verify_cap, ServerList servers,
               DownloaderContext context = {});
  ~DownloadNode();

  // Queues a request for segment `segnum`; `on_done` runs on the loop when its result is
  // there (not after a cancel). Concurrent requests for one segment share one fetch.
  // `read_last` is the last segment of the caller's read: a share that needs a round for
  // `segnum` reads the blocks of up to blocks_ahead later segments of that range with it
  // (also before they are requested), so the next fetches need no round.
  std::shared_ptr<SegmentRequest> request_segment(std::uint64_t segnum,
                                                  std::function<void()> on_done = {},
                                                  std::optional<std::uint64_t> read_last = {});
  // The segment `segnum`, checked.
  boost::asio::awaitable<Segment> get_segment(std::uint64_t segnum);
  // The actual segment size, fetching segment 0 if need be.
  boost::asio::awaitable<std::uint64_t> get_segsize();
  // Writes the ciphertext [offset, offset + size) to `consumer` (size clamped to the file's
  // end; none: to the end) through a Segmentation. A size of 0 contacts no server.
  boost::asio::awaitable<void> read(IConsumer& consumer, std::uint64_t offset,
                                    std::optional<std::uint64_t> size = std::nullopt);
  // Stops finding shares; fetches in progress and queued requests fail with DownloadStopped.
  void stop();

  // The segment size guessed before the UEB is known.
  std::uint64_t guessed_segment_size() const { return file_->guessed_segment_size(); }
  // The actual segment size once the UEB is known, the guessed one before.
  std::uint64_t segment_size() const {
    return file_->have_ueb() ? file_->sizes().segment_size : file_->guessed_segment_size();
  }
  const std::shared_ptr<FileState>& file() const { return file_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  const std::shared_ptr<DownloadStatus>& status() const { return status_; }
  const std::string& log_prefix() const { return prefix_; }
  // The key segments are decrypted with (DownloaderContext::read_key), or empty.
  const std::string& read_key() const { return context_.read_key; }
  // Shares discovered so far (alive or not), for tests and status.
  const std::vector<std::shared_ptr<Share>>& shares() const { return shares_; }
  std::size_t dyhb_sent() const { return dyhb_sent_; }
  // Segment fetches started so far.
  std::size_t fetches_started() const { return fetches_started_; }

 private:
  friend class SegmentRequest;
  struct Fetch;
  struct Job;
  // A block a share answered, with the share.
  struct Received {
    std::shared_ptr<Share> share;
    remote::Bytes block;
    bool verified = false;  // its own hash checked already
  };
  void cancel(SegmentRequest& request);
  void start_jobs();
  static boost::asio::awaitable<void> run_job(std::shared_ptr<DownloadNode> self,
                                              std::shared_ptr<Job> job);
  // Gathers blocks of `segnum` from shares of distinct share numbers until the fetch holds
  // k (their own hashes not yet checked).
  static boost::asio::awaitable<void> fetch_blocks(std::shared_ptr<DownloadNode> self,
                                                   std::shared_ptr<Fetch> fetch,
                                                   std::uint64_t segnum);
  static boost::asio::awaitable<void> query(std::shared_ptr<DownloadNode> self,
                                            std::shared_ptr<grid::NativeStorageServer> server,
                                            std::size_t index);
  static boost::asio::awaitable<void> run_block(std::shared_ptr<Fetch> fetch,
                                                std::shared_ptr<Share> share,
                                                std::uint64_t segnum);
  // Hashes the fetch's first k blocks, decodes them and hashes the segment in one job on the
  // worker, then checks every hash on the loop. Nothing when a block failed its hash (its
  // share had corruption and is dropped from the fetch); BadCiphertextHashError when the
  // segment fails.
  static boost::asio::awaitable<std::optional<Segment>> decode(std::shared_ptr<DownloadNode> self,
                                                               std::uint64_t segnum,
                                                               std::shared_ptr<Fetch> fetch);
  // Share finding.
  void hungry();
  void send_queries();
  bool finder_exhausted() const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const caps::CHKFileVerifierURI> cap_;
  ServerList server_list_;
  DownloaderContext context_;
  std::shared_ptr<DownloadStatus> status_;
  std::shared_ptr<FileState> file_;
  std::string prefix_;
  runtime::Event changed_;
  bool stopped_ = false;

  // Finder.
  bool finder_started_ = false;
  bool is_hungry_ = false;
  std::vector<std::shared_ptr<grid::NativeStorageServer>> servers_;
  std::size_t next_server_ = 0;
  struct Query {
    std::chrono::steady_clock::time_point sent;
    bool answered = false;
  };
  std::vector<Query> queries_;
  std::size_t dyhb_sent_ = 0;

  std::map<int, std::shared_ptr<CommonShare>> common_;
  std::vector<std::shared_ptr<Share>> shares_;

  // Segment requests, first come first served: queued jobs, and every job (queued or
  // running) by segment number.
  std::deque<std::shared_ptr<Job>> queue_;
  std::map<std::uint64_t, std::shared_ptr<Job>> jobs_;
  std::size_t running_ = 0;
  std::size_t fetches_started_ = 0;
};

}  // namespace ferrowind::download

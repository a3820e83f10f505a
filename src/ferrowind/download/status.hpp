#pragma once
// What one immutable file's downloads show while they run: the reads asked for, the segments
// fetched, the share queries (DYHB) and block requests sent, and timed steps of the work.
//
// One DownloadStatus per file node, shared by every read of it; a process-wide counter
// numbers them. Everything runs on the event loop. Each list keeps the most recent
// MAX_STATUS_EVENTS entries (finished ones are dropped first), so a status kept in the
// history of recent downloads stays small for a file of any size.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferrowind::download {

inline constexpr std::size_t MAX_STATUS_EVENTS = 1000;

// Seconds since the epoch, the time base of every event.
double status_now();

struct ReadEvent {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  double start_time = 0;
  std::optional<double> finish_time;
  std::uint64_t bytes_returned = 0;
  double decrypt_time = 0;
  double paused_time = 0;
  bool finished() const { return finish_time.has_value(); }
};

struct SegmentEvent {
  std::uint64_t segnum = 0;
  double start_time = 0;
  std::optional<double> active_time;
  std::optional<double> finish_time;
  bool success = false;
  double decode_time = 0;
  std::uint64_t segment_start = 0;
  std::uint64_t segment_length = 0;
  bool cancelled = false;  // nobody wanted the result any more
  bool finished() const { return finish_time.has_value(); }
};

struct DyhbEvent {
  std::string server;
  double start_time = 0;
  std::optional<double> finish_time;
  bool success = false;
  std::vector<int> shnums;
  bool finished() const { return finish_time.has_value(); }
};

struct BlockRequestEvent {
  std::string server;
  int shnum = 0;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  double start_time = 0;
  std::optional<double> finish_time;
  bool success = false;
  std::uint64_t received = 0;
  bool finished() const { return finish_time.has_value(); }
};

// "satisfy", "desire", "checkdis", "decode", "CThash", "process_block", "AES".
struct MiscEvent {
  std::string what;
  double start_time = 0;
  std::optional<double> finish_time;
  bool finished() const { return finish_time.has_value(); }
};

class DownloadStatus {
 public:
  DownloadStatus(std::string storage_index, std::uint64_t size);

  int get_counter() const { return counter_; }
  const std::string& get_storage_index() const { return storage_index_; }
  std::uint64_t get_size() const { return size_; }
  bool using_helper() const { return false; }

  std::shared_ptr<ReadEvent> add_read_event(std::uint64_t start, std::uint64_t length, double when);
  std::shared_ptr<SegmentEvent> add_segment_request(std::uint64_t segnum, double when);
  std::shared_ptr<DyhbEvent> add_dyhb_request(std::string server, double when);
  std::shared_ptr<BlockRequestEvent> add_block_request(std::string server, int shnum,
                                                       std::uint64_t start, std::uint64_t length,
                                                       double when);
  std::shared_ptr<MiscEvent> add_misc_event(std::string what, double start, double finish);
  // Moves the last timestamp (events call it when they finish).
  void touch(double when);

  // "fetching segment 3", "fetching segments 1,2", "idle", then "; errors on segment 4" when
  // segment fetches failed.
  std::string get_status() const;
  // 0.0 without reads, 1.0 when none is unfinished, else returned / asked over unfinished
  // reads.
  double get_progress() const;
  bool get_active() const;
  std::optional<double> get_started() const { return first_timestamp_; }
  std::optional<double> last_timestamp() const { return last_timestamp_; }

  const std::deque<std::shared_ptr<ReadEvent>>& read_events() const { return reads_; }
  const std::deque<std::shared_ptr<SegmentEvent>>& segment_events() const { return segments_; }
  const std::deque<std::shared_ptr<DyhbEvent>>& dyhb_events() const { return dyhb_; }
  const std::deque<std::shared_ptr<BlockRequestEvent>>& block_requests() const { return blocks_; }
  const std::deque<std::shared_ptr<MiscEvent>>& misc_events() const { return misc_; }

 private:
  void stamp(double when);

  int counter_;
  std::string storage_index_;
  std::uint64_t size_;
  std::optional<double> first_timestamp_;
  std::optional<double> last_timestamp_;
  std::deque<std::shared_ptr<ReadEvent>> reads_;
  std::deque<std::shared_ptr<SegmentEvent>> segments_;
  std::deque<std::shared_ptr<DyhbEvent>> dyhb_;
  std::deque<std::shared_ptr<BlockRequestEvent>> blocks_;
  std::deque<std::shared_ptr<MiscEvent>> misc_;
};

}  // namespace ferrowind::download

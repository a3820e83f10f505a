/*
 * Records the download activity of one file: reads, segment requests, DYHB queries, block requests
 * and miscellaneous events. Each add call builds an event, stamps the status's first and latest
 * timestamps, and keeps the event in a capped list. The event is returned as a shared pointer so
 * the caller can update it later, for example to finish it. get_status, get_progress and
 * get_active summarise those lists on demand.
 */
#include "ferrowind/download/status.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

namespace ferrowind::download {

namespace {

// Each DownloadStatus takes the next value with an atomic increment, so statuses built on
// different threads still get distinct counters.
std::atomic<int> next_counter{0};

// Appends `event`; past the cap, drops the oldest finished entry (or the oldest of all when
// every entry is unfinished, which only a caller leaking events could cause).
template <class E>
void push_capped(std::deque<std::shared_ptr<E>>& list, std::shared_ptr<E> event) {
  list.push_back(std::move(event));
  if (list.size() <= MAX_STATUS_EVENTS) return;
  // The list was at most the cap before the push, so removing one entry brings it back to the cap.
  // Finished entries go first, so events still in flight keep their records.
  const auto finished = std::find_if(list.begin(), list.end(), [](const auto& e) { return e->finished(); });
  list.erase(finished != list.end() ? finished : list.begin());
}

// "segment 3" or "segments 1,2,5".
std::string segments_text(const std::set<std::uint64_t>& numbers) {
  std::string joined;
  for (std::uint64_t n : numbers) {
    if (!joined.empty()) joined += ",";
    joined += std::to_string(n);
  }
  // Chooses the singular only for one number: {3} gives "segment 3" and {1,2,5} gives "segments
  // 1,2,5".
  return (numbers.size() == 1 ? "segment " : "segments ") + joined;
}

}  // namespace

double status_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

DownloadStatus::DownloadStatus(std::string storage_index, std::uint64_t size)
    : counter_(next_counter++), storage_index_(std::move(storage_index)), size_(size) {}

void DownloadStatus::stamp(double when) {
  // Only the first stamp sets the first timestamp; later stamps can only move the last one
  // forward.
  if (!first_timestamp_) first_timestamp_ = when;
  touch(when);
}

void DownloadStatus::touch(double when) {
  // Keeps the maximum, so an event stamped with an earlier time never pulls the last timestamp
  // back.
  if (!last_timestamp_ || when > *last_timestamp_) last_timestamp_ = when;
}

std::shared_ptr<ReadEvent> DownloadStatus::add_read_event(std::uint64_t start, std::uint64_t length,
                                                          double when) {
  auto event = std::make_shared<ReadEvent>();
  event->start = start;
  event->length = length;
  event->start_time = when;
  stamp(when);
  push_capped(reads_, event);
  return event;
}

std::shared_ptr<SegmentEvent> DownloadStatus::add_segment_request(std::uint64_t segnum, double when) {
  auto event = std::make_shared<SegmentEvent>();
  event->segnum = segnum;
  event->start_time = when;
  stamp(when);
  push_capped(segments_, event);
  return event;
}

std::shared_ptr<DyhbEvent> DownloadStatus::add_dyhb_request(std::string server, double when) {
  auto event = std::make_shared<DyhbEvent>();
  event->server = std::move(server);
  event->start_time = when;
  stamp(when);
  push_capped(dyhb_, event);
  return event;
}

std::shared_ptr<BlockRequestEvent> DownloadStatus::add_block_request(std::string server, int shnum,
                                                                     std::uint64_t start,
                                                                     std::uint64_t length,
                                                                     double when) {
  auto event = std::make_shared<BlockRequestEvent>();
  event->server = std::move(server);
  event->shnum = shnum;
  event->start = start;
  event->length = length;
  event->start_time = when;
  stamp(when);
  push_capped(blocks_, event);
  return event;
}

std::shared_ptr<MiscEvent> DownloadStatus::add_misc_event(std::string what, double start, double finish) {
  auto event = std::make_shared<MiscEvent>();
  event->what = std::move(what);
  event->start_time = start;
  event->finish_time = finish;
  // A misc event arrives with both ends known, so the start stamps and the finish extends the last
  // timestamp.
  stamp(start);
  touch(finish);
  push_capped(misc_, event);
  return event;
}

std::string DownloadStatus::get_status() const {
  std::set<std::uint64_t> fetching, failed;
  for (const auto& e : segments_) {
    // A finished segment counts as an error only when it neither succeeded nor was cancelled.
    if (!e->finished()) fetching.insert(e->segnum);
    else if (!e->success && !e->cancelled) failed.insert(e->segnum);
  }
  std::string text = fetching.empty() ? "idle" : "fetching " + segments_text(fetching);
  if (!failed.empty()) text += "; errors on " + segments_text(failed);
  return text;
}

double DownloadStatus::get_progress() const {
  // Progress counts only unfinished reads. For example, reads of 100 and 300 bytes that have
  // returned 50 and 150 give 200/400 = 0.5. When every read is finished, progress is 1.0.
  if (reads_.empty()) return 0.0;
  std::uint64_t asked = 0, returned = 0;
  bool unfinished = false;
  for (const auto& e : reads_) {
    if (e->finished()) continue;
    unfinished = true;
    asked += e->length;
    returned += e->bytes_returned;
  }
  if (!unfinished) return 1.0;
  // Guards the division when every unfinished read asked for zero bytes.
  if (asked == 0) return 0.0;
  return static_cast<double>(returned) / static_cast<double>(asked);
}

bool DownloadStatus::get_active() const {
  return std::any_of(reads_.begin(), reads_.end(), [](const auto& e) { return !e->finished(); });
}

}  // namespace ferrowind::download

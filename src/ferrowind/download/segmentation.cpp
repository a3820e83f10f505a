/*
 * Runs the read as a coroutine loop in run() that alternates between ask(), which keeps the
 * wanted_ queue filled with segment requests to the node, and deliver(), which writes the front
 * request's bytes and advances position_. Request completions, resume and stop all notify the
 * single wake_ event, so the loop only waits on it and re-checks its state after each wake. The
 * consumer calls pause, resume and stop from outside. run() is started once after construction,
 * and the destructor cancels any requests still queued.
 */
#include "ferrowind/download/segmentation.hpp"

#include "ferrowind/download/node.hpp"
#include "ferrowind/download/status.hpp"

namespace ferrowind::download {

namespace asio = boost::asio;

// end_ is exclusive, so a length of 0 makes run() skip its loop. wake_ is bound to the node's
// executor.
Segmentation::Segmentation(std::shared_ptr<DownloadNode> node, IConsumer& consumer,
                           std::uint64_t offset, std::uint64_t length,
                           std::shared_ptr<ReadEvent> event)
    : node_(std::move(node)),
      consumer_(consumer),
      position_(offset),
      end_(offset + length),
      event_(std::move(event)),
      wake_(node_->executor()) {}

// Cancels the requests still queued, whose completion callbacks capture this object.
Segmentation::~Segmentation() { cancel_all(); }

void Segmentation::pause_producing() {
  // A second pause is ignored, so paused_at_ keeps the time of the first one. A pause after stop
  // is ignored too.
  if (paused_ || stopped_) return;
  paused_ = true;
  paused_at_ = status_now();
}

void Segmentation::resume_producing() {
  if (!paused_) return;
  paused_ = false;
  // The paused interval is counted here. If run() ends while paused, Finish counts it instead.
  event_->paused_time += status_now() - paused_at_;
  wake_.notify_all();
}

void Segmentation::stop_producing() {
  // stopped_ is only looked at when run()'s loop comes round, so the notify wakes a waiting loop
  // to see it.
  stopped_ = true;
  wake_.notify_all();
}

void Segmentation::cancel_all() {
  for (Wanted& w : wanted_) w.request->cancel();
  // An empty queue makes the next ask() start again from position_.
  wanted_.clear();
}

void Segmentation::ask() {
  const auto on_done = [this] { wake_.notify_all(); };
  const FileState& file = *node_->file();
  if (!file.have_ueb()) {
    if (wanted_.empty()) {
      // For example, position_ 250000 with a guessed size of 100000 asks for segment 2.
      const std::uint64_t segnum = position_ == 0 ? 0 : position_ / file.guessed_segment_size();
      wanted_.push_back(Wanted{node_->request_segment(segnum, on_done), true});
    }
    return;
  }
  // Read ahead only once no guessed request is outstanding.
  for (const Wanted& w : wanted_) {
    // A guessed request may carry a wrong segment number, so nothing is queued behind it. run()
    // cancels the queue once that request is consumed.
    if (w.guessed) return;
  }
  const std::uint64_t segment_size = file.sizes().segment_size;
  // The segment holding the last byte of the range. For example, end_ 1000 with segment size 256
  // gives 999 / 256 = 3.
  const std::uint64_t last = (end_ - 1) / segment_size;
  // Continues after the last queued segment, or starts at position_'s segment when nothing is
  // queued. Because position_ < end_, the queue is never left empty on return.
  std::uint64_t next = wanted_.empty() ? position_ / segment_size : wanted_.back().request->segnum() + 1;
  // The queue holds the awaited segment plus up to read_ahead_segments more, and never goes past
  // last.
  while (wanted_.size() < 1 + read_ahead_segments(segment_size) && next <= last) {
    wanted_.push_back(Wanted{node_->request_segment(next, on_done, last), false});
    ++next;
  }
}

// Example: a segment at offset 1000 holding 500 bytes, with position_ 1200 and end_ 1400, gives at
// = 200 and n = min(1500, 1400) - 1200 = 200.
bool Segmentation::deliver(const Wanted& wanted) {
  // owner keeps the segment's buffers alive while the consumer holds the views taken from them.
  const std::shared_ptr<const Segment> owner = wanted.request->get_shared();
  const Segment& segment = *owner;
  const std::uint64_t segment_end = segment.offset + segment.data.size();
  if (segment.offset > position_ || segment_end <= position_) return false;
  const std::uint64_t at = position_ - segment.offset;
  const std::uint64_t n = std::min(segment_end, end_) - position_;
  const std::string_view bytes = std::string_view(segment.data).substr(at, n);
  position_ += n;
  event_->bytes_returned += n;
  if (segment.plaintext.empty()) {
    consumer_.write_shared(owner, bytes);
  } else {
    // Decrypt time is charged in proportion to the bytes handed on: 2 s for 1000 bytes with 250
    // delivered gives 0.5 s.
    const double seconds = segment.decrypt_time * static_cast<double>(n) / static_cast<double>(segment.data.size());
    consumer_.write_decrypted(bytes, std::string_view(segment.plaintext).substr(at, n), node_->read_key(),
                              segment.offset + at, seconds, owner);
  }
  return true;
}

asio::awaitable<void> Segmentation::run() {
  // Unregisters and finishes the read event on every way out.
  struct Finish {
    Segmentation& s;
    // Runs on normal return and on every throw out of the loop.
    ~Finish() {
      s.cancel_all();
      if (s.paused_) s.event_->paused_time += status_now() - s.paused_at_;
      s.event_->finish_time = status_now();
      s.node_->status()->touch(*s.event_->finish_time);
      s.consumer_.unregister_producer();
    }
  };
  // Registered as a streaming producer. Finish is created only after registration, so the
  // unregister call always follows a register.
  consumer_.register_producer(*this, true);
  Finish finish{*this};
  while (position_ < end_) {
    if (stopped_) {
      cancel_all();
      throw DownloadStopped("our Consumer called stopProducing()");
    }
    if (paused_) {
      co_await wake_.wait();
      continue;
    }
    ask();
    // The loop waits for the front request in particular. Later requests that finish first still
    // notify wake_, and the loop re-checks.
    if (!wanted_.front().request->done()) {
      co_await wake_.wait();
      continue;
    }
    // A copy, taken before the pop, keeps the request alive for deliver().
    Wanted front = wanted_.front();
    wanted_.pop_front();
    try {
      if (deliver(front)) continue;
    } catch (const BadSegmentNumberError&) {
      // A guessed segment number beyond the file is not an error: it falls through to the cancel
      // and the ask again.
      if (!front.guessed) throw;
    }
    // The segment did not cover the offset: fine when its number came from the guessed
    // size (ask again with the actual one), a fault of the node otherwise.
    if (!front.guessed) throw WrongSegmentError("I was given the wrong data.");
    // Empties the queue, so the next ask() starts again from position_.
    cancel_all();
  }
}

}  // namespace ferrowind::download

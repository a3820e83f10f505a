#pragma once
// One read of a byte range of an immutable file's ciphertext: asks the download node for the
// segments that cover it and writes exactly the bytes [offset, offset + length) to the
// consumer, in order.
//
// The read is the consumer's streaming producer while it runs. Pausing stops new requests and
// writes (the pause counts in the read event); resuming continues; stopping cancels the
// outstanding requests and fails the read with DownloadStopped.
//
// Once the segment size is known, the read asks for up to read_ahead_segments after the one
// it waits for, never beyond its range, so that the next segments are fetched while the
// current one is checked, decoded and delivered. Until the segment size is known (no UEB
// yet) it asks for one segment at a time at the guessed size; a segment that then does not
// cover the wanted offset, or a segment number beyond the file, is asked for again with the
// actual size.

#include "ferrowind/download/consumer.hpp"

#include <boost/asio/awaitable.hpp>

#include "runtime/event.hpp"

#include <cstdint>
#include <deque>
#include <memory>

namespace ferrowind::download {

class DownloadNode;
class SegmentRequest;
struct ReadEvent;

class Segmentation final : public IPushProducer {
 public:
  Segmentation(std::shared_ptr<DownloadNode> node, IConsumer& consumer, std::uint64_t offset,
               std::uint64_t length, std::shared_ptr<ReadEvent> event);
  ~Segmentation() override;

  // Runs the read to its end; the consumer is unregistered on every path.
  boost::asio::awaitable<void> run();

  void pause_producing() override;
  void resume_producing() override;
  void stop_producing() override;

 private:
  struct Wanted {
    std::shared_ptr<SegmentRequest> request;
    bool guessed = false;  // asked for at the guessed segment size
  };
  void ask();
  void cancel_all();
  // Writes what `segment` holds of the remaining range; false when it did not cover the
  // current offset.
  bool deliver(const Wanted& wanted);

  std::shared_ptr<DownloadNode> node_;
  IConsumer& consumer_;
  std::uint64_t position_;
  std::uint64_t end_;
  std::shared_ptr<ReadEvent> event_;
  runtime::Event wake_;
  std::deque<Wanted> wanted_;
  bool paused_ = false;
  bool stopped_ = false;
  double paused_at_ = 0;
};

}  // namespace ferrowind::download

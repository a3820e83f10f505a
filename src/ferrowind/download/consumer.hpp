#pragma once
// The streaming contract between a download and whoever takes its bytes.
//
// A read registers itself with its consumer as a streaming producer before the first write
// and unregisters after the last (also when it fails). While registered, the consumer may
// pause it (no further writes until resumed), resume it, or stop it (the read ends with
// DownloadStopped). A consumer may call these from inside `write`.

#include <cstdint>
#include <memory>
#include <string_view>

namespace ferrowind::download {

struct ReadEvent;
class DownloadStatus;

class IPushProducer {
 public:
  virtual ~IPushProducer() = default;
  virtual void pause_producing() = 0;
  virtual void resume_producing() = 0;
  virtual void stop_producing() = 0;
};

// Receives the bytes of a read, in order.
class IConsumer {
 public:
  virtual ~IConsumer() = default;
  virtual void write(std::string_view data) = 0;
  // As write, for bytes that stay valid as long as `owner` is held: a consumer that keeps
  // them past the call (a queue) may hold `owner` instead of a copy.
  virtual void write_shared(std::shared_ptr<const void> /*owner*/, std::string_view data) { write(data); }
  // A piece whose plaintext the producer has already (a download node that decrypts its
  // segments on the worker with `key`; the piece starts at file offset `offset`): a
  // consumer that would decrypt that piece with that key at that offset takes the
  // plaintext instead (spending no time of its own; `seconds` is what decrypting the piece
  // took). Any other consumer gets the ciphertext.
  // Both stay valid as long as `owner` is held.
  virtual void write_decrypted(std::string_view ciphertext, std::string_view /*plaintext*/,
                               std::string_view /*key*/, std::uint64_t /*offset*/, double /*seconds*/,
                               std::shared_ptr<const void> owner) {
    write_shared(std::move(owner), ciphertext);
  }
  virtual void register_producer(IPushProducer& /*producer*/, bool /*streaming*/) {}
  virtual void unregister_producer() {}
  // Consumers that take download-status events get the read's event and the status before
  // the first write.
  virtual void set_download_status(std::shared_ptr<ReadEvent> /*event*/,
                                   std::shared_ptr<DownloadStatus> /*status*/) {}
};

}  // namespace ferrowind::download

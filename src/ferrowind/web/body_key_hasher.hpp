#pragma once
// BodyKeyHasher: the convergent key of a request body, hashed while the body arrives, so that
// the upload it feeds needs no key pass of its own over the spool file.
//
// The server reads each piece of the body into a buffer it takes from the hasher (buffer()),
// spools it, and hands it back with add(). Pieces are hashed in the order they were added,
// one worker job at a time on the given worker (never on the event loop); at most
// MAX_HASHING_PIECES buffers are out at once, so a receiver faster than the hash waits in
// buffer() and the memory stays bounded. finish() waits for the last piece and gives the
// key; a body that fails or is refused ends with abandon(), which drops the pieces not yet
// hashed and waits for the one being hashed, so no work outlives the request.
//
// Event loop only (the jobs see only the hash state and their piece). Exactly one of
// finish() or abandon() ends the use of a hasher.

#include "ferrowind/upload/convergent_key.hpp"
#include "runtime/worker.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace ferrowind::web {

// The size of one piece buffer, and how many may be out (read, queued or being hashed).
inline constexpr std::size_t HASHING_PIECE_SIZE = 1024 * 1024;
inline constexpr std::size_t MAX_HASHING_PIECES = 4;

class BodyKeyHasher {
 public:
  // `worker` must outlive the hasher's jobs (the server's own worker).
  BodyKeyHasher(boost::asio::any_io_executor executor, runtime::WorkerPool& worker,
                upload::ConvergentKeyInput input);
  ~BodyKeyHasher();
  BodyKeyHasher(const BodyKeyHasher&) = delete;
  BodyKeyHasher& operator=(const BodyKeyHasher&) = delete;

  // A buffer of HASHING_PIECE_SIZE bytes; waits while MAX_HASHING_PIECES are out.
  boost::asio::awaitable<std::vector<char>> buffer();
  // Queues the first `length` bytes of `piece` (a buffer from buffer()) for hashing.
  void add(std::vector<char> piece, std::size_t length);
  // Copies `bytes` into buffers and queues them (waits for buffers as buffer() does).
  boost::asio::awaitable<void> add_copy(std::string_view bytes);
  // The key of every byte added, once all are hashed; none if a hash job failed.
  boost::asio::awaitable<std::optional<upload::PrecomputedKey>> finish();
  // Drops what is not hashed yet and waits for the job under way, if any.
  boost::asio::awaitable<void> abandon();

 private:
  struct State;
  static boost::asio::awaitable<void> pump(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace ferrowind::web

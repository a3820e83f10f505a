#pragma once
// A size-limited pipeline of remote writes.
//
// Each operation is started at once and counted by its byte size. Adding returns at once
// while the bytes outstanding stay below the capacity; otherwise it waits until earlier
// operations have been answered and the count is below the capacity again. The first failure
// is remembered: a waiting caller fails with it, later additions fail with it at once, and
// flush() fails with it. Only one caller may wait at a time.
//
// The pipeline's state outlives the object while operations are in flight, so destroying the
// owner (after an abort, say) is safe. Everything runs on one executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace ferrowind::immutable {

class WritePipeline {
 public:
  WritePipeline(boost::asio::any_io_executor executor, std::uint64_t capacity);
  ~WritePipeline();

  // Starts `operation` (a not yet started coroutine). `keep_alive` is held until it ends: pass
  // the object the operation runs on. Operations must not be lambdas with captures, whose
  // closure would die before the coroutine ends.
  boost::asio::awaitable<void> add(std::uint64_t size, boost::asio::awaitable<void> operation,
                                   std::shared_ptr<void> keep_alive);
  // Waits until every operation has been answered; re-throws the first failure.
  boost::asio::awaitable<void> flush();

  std::uint64_t outstanding_bytes() const;

  struct State;  // shared with the operations in flight

 private:
  // No lambdas here: GCC 12 releases captures of lambdas made inside coroutines twice.
  enum class Condition { BelowCapacity, Idle };
  static bool reached(const State& state, Condition condition);
  boost::asio::awaitable<void> wait_until(Condition condition);
  std::shared_ptr<State> state_;
};

}  // namespace ferrowind::immutable

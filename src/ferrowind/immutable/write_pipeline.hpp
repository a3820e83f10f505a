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
#include <functional>
#include <memory>

namespace ferrowind::immutable {

class WritePipeline {
 public:
  using Operation = std::function<boost::asio::awaitable<void>()>;

  WritePipeline(boost::asio::any_io_executor executor, std::uint64_t capacity);
  ~WritePipeline();

  boost::asio::awaitable<void> add(std::uint64_t size, Operation operation);
  // Waits until every operation has been answered; re-throws the first failure.
  boost::asio::awaitable<void> flush();

  std::uint64_t outstanding_bytes() const;

 private:
  struct State;
  boost::asio::awaitable<void> wait_until(std::function<bool()> done);
  std::shared_ptr<State> state_;
};

}  // namespace ferrowind::immutable

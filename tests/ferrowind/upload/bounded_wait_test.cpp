// Waits with a bound on the injectable clock: an answer in time, a failure in time, no answer
// (the caller fails at the bound and the late answer goes to its handler), and a bucket
// writer whose calls share the bound.

#include "ferrowind/upload/bounded_writer.hpp"
#include "runtime/clock.hpp"
#include "runtime/event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace {

namespace asio = boost::asio;
using namespace ferrowind;
using namespace ferrowind::upload;

// A remote call the test answers by hand.
struct PendingCall {
  // The event is bound to the test's io_context, so waiters only resume when the test calls poll
  // after notify_all.
  explicit PendingCall(asio::io_context& io) : answered(io.get_executor()) {}
  runtime::Event answered;
  std::optional<int> value;
  bool fail = false;
};

// The loop re-waits after each wake-up until the test has set either a value or the failure flag;
// if both are set, the failure wins.
asio::awaitable<int> call(PendingCall& pending) {
  while (!pending.value && !pending.fail) co_await pending.answered.wait();
  if (pending.fail) throw std::runtime_error("remote failure");
  co_return *pending.value;
}

// Global because the late-answer handler is a plain function pointer; each test resets it before
// starting a call.
std::optional<int> late_answer;
asio::awaitable<void> record_late(int value) {
  late_answer = value;
  co_return;
}

struct Outcome {
  bool done = false;
  std::optional<int> value;
  std::string failure;
};

// The call goes through `within` with a 15-second bound and the name that appears in the timeout
// text. The single poll runs the coroutine up to its first wait, so the call is pending before the
// test moves the clock.
void start(asio::io_context& io, runtime::Clock& clock, PendingCall& pending, Outcome& outcome) {
  asio::co_spawn(io, within<int>(clock, 15, "allocate_buckets", call(pending), &record_late),
                 [&outcome](std::exception_ptr failure, int value) {
                   outcome.done = true;
                   if (!failure) {
                     outcome.value = value;
                     return;
                   }
                   // Rethrowing sorts the failure: a CallTimedOut gets the "timed out: " prefix,
                   // and any other exception keeps only its own text.
                   try {
                     std::rethrow_exception(failure);
                   } catch (const grid::CallTimedOut& e) {
                     outcome.failure = std::string("timed out: ") + e.what();
                   } catch (const std::exception& e) {
                     outcome.failure = e.what();
                   }
                 });
  io.poll();
}

TEST(Within, AnswerOrFailureInTimeReachesTheCaller) {
  for (bool fail : {false, true}) {
    asio::io_context io;
    runtime::ManualClock clock;
    PendingCall pending(io);
    Outcome outcome;
    late_answer.reset();
    start(io, clock, pending, outcome);
    // 14.9 s is just short of the 15-second bound, so neither outcome may have arrived yet.
    clock.advance(14.9);
    io.poll();
    EXPECT_FALSE(outcome.done);
    if (fail) {
      pending.fail = true;
    } else {
      pending.value = 7;
    }
    pending.answered.notify_all();
    io.poll();
    ASSERT_TRUE(outcome.done);
    if (fail) {
      EXPECT_EQ(outcome.failure, "remote failure");
    } else {
      EXPECT_EQ(outcome.value, 7);
    }
    // No timer may be left on the manual clock once the answer has beaten the deadline.
    EXPECT_EQ(clock.pending(), 0u) << "the deadline must be cancelled";
    EXPECT_FALSE(late_answer);
  }
}

TEST(Within, NoAnswerFailsAtTheBoundAndTheLateAnswerIsHandedOver) {
  asio::io_context io;
  runtime::ManualClock clock;
  PendingCall pending(io);
  Outcome outcome;
  late_answer.reset();
  start(io, clock, pending, outcome);
  // Advancing exactly 15 s reaches the bound, which fails the caller even though the call is still
  // pending.
  clock.advance(15);
  io.poll();
  ASSERT_TRUE(outcome.done);
  EXPECT_EQ(outcome.failure, "timed out: allocate_buckets got no answer within 15 seconds");
  EXPECT_FALSE(late_answer);
  // The answer comes after the caller has already failed. It must still reach record_late rather
  // than being lost.
  pending.value = 3;
  pending.answered.notify_all();
  io.poll();
  EXPECT_EQ(late_answer, 3);
}

// A writer that never answers.
class SilentWriter final : public immutable::IBucketWriter {
 public:
  // `never` is notified only at the end of the test, so every write, close and abort hangs until
  // then; `calls` counts only writes.
  explicit SilentWriter(asio::io_context& io) : never(io.get_executor()) {}
  asio::awaitable<void> write(std::uint64_t, std::string) override {
    ++calls;
    co_await never.wait();
  }
  asio::awaitable<void> close() override { co_await never.wait(); }
  asio::awaitable<void> abort() override { co_await never.wait(); }
  runtime::Event never;
  int calls = 0;
};

TEST(BoundedBucketWriter, EveryCallFailsAfterTheBound) {
  asio::io_context io;
  runtime::ManualClock clock;
  auto silent = std::make_shared<SilentWriter>(io);
  // The bound here is 2 seconds, and the wrapper applies it to each of its three methods.
  auto writer = std::make_shared<BoundedBucketWriter>(silent, clock, 2);
  int failures = 0;
  // Only CallTimedOut completions are counted, so the final count of 3 shows that all three calls
  // failed by timing out.
  auto count = [&failures](std::exception_ptr failure) {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const grid::CallTimedOut&) {
      ++failures;
    }
  };
  asio::co_spawn(io, writer->write(0, "data"), count);
  asio::co_spawn(io, writer->close(), count);
  asio::co_spawn(io, writer->abort(), count);
  io.poll();
  // Only write increments the counter, so 1 shows the wrapped write reached the inner writer.
  EXPECT_EQ(silent->calls, 1);
  clock.advance(1.9);
  io.poll();
  EXPECT_EQ(failures, 0);
  // 1.9 + 0.1 = 2.0 reaches the bound, and all three calls, started at the same clock time, fail
  // in the same poll.
  clock.advance(0.1);
  io.poll();
  EXPECT_EQ(failures, 3);
  // The calls given up on still hold the writer; releasing the caller's reference is safe.
  writer.reset();
  // Waking the inner writer lets its abandoned coroutines finish after the caller's reference is
  // gone.
  silent->never.notify_all();
  io.poll();
}

}  // namespace

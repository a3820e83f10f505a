/*
 * Tests the runtime clocks. ManualClock's time moves only through advance(), which runs the
 * callbacks that come due. RealClock schedules on an io_context. The cases check ordering by due
 * time and then by scheduling order, that cancelling or destroying a handle stops its call, that
 * callbacks may schedule calls during an advance, and that sleep() wakes at the deadline.
 */
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace {

namespace asio = boost::asio;

// Starting at 100, advancing 4.999 passes 102, where calls 2 and 3 run in scheduling order, but
// not 105. Another 0.001 reaches 105 and runs call 1, while call 4, due at 109, stays active.
TEST(ManualClock, RunsDueCallsInOrderOfDueTimeThenScheduling) {
  runtime::ManualClock clock(100.0);
  std::vector<int> order;
  auto c1 = clock.call_later(5, [&] { order.push_back(1); });
  auto c2 = clock.call_later(2, [&] { order.push_back(2); });
  auto c3 = clock.call_later(2, [&] { order.push_back(3); });
  auto c4 = clock.call_later(9, [&] { order.push_back(4); });

  clock.advance(4.999);
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
  clock.advance(0.001);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
  EXPECT_DOUBLE_EQ(clock.now(), 105.0);
  EXPECT_TRUE(c4->active());
  EXPECT_FALSE(c1->active());
}

TEST(ManualClock, CancelledOrDroppedCallsNeverRun) {
  runtime::ManualClock clock;
  int runs = 0;
  auto kept = clock.call_later(1, [&] { ++runs; });
  auto cancelled = clock.call_later(1, [&] { runs += 10; });
  cancelled->cancel();
  { auto dropped = clock.call_later(1, [&] { runs += 100; }); }
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(1);
  EXPECT_EQ(runs, 1);
}

TEST(ManualClock, CallScheduledByACallbackRunsIfDueWithinTheSameAdvance) {
  runtime::ManualClock clock;
  std::vector<double> seen;
  std::unique_ptr<runtime::DelayedCall> second;
  auto first = clock.call_later(1, [&] {
    seen.push_back(clock.now());
    second = clock.call_later(1, [&] { seen.push_back(clock.now()); });
  });
  // One advance of 3 from 0 runs the first call at 1 and the call it schedules for 2, each seeing
  // now() equal to its own due time.
  clock.advance(3);
  EXPECT_EQ(seen, (std::vector<double>{1.0, 2.0}));
  EXPECT_DOUBLE_EQ(clock.now(), 3.0);
}

TEST(Clock, SleepWakesWhenTheManualClockPassesTheDeadline) {
  asio::io_context io;
  runtime::ManualClock clock;
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await clock.sleep(30);
    woke = true;
  }, asio::detached);
  // Each poll after an advance lets the woken coroutine resume. After 29 seconds it is still
  // asleep, and the 30th second wakes it.
  io.poll();
  clock.advance(29);
  io.poll();
  EXPECT_FALSE(woke);
  clock.advance(1);
  io.poll();
  EXPECT_TRUE(woke);
}

TEST(RealClock, CallLaterAndSleepUseTheEventLoop) {
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  double before = clock.now();
  bool called = false;
  auto call = clock.call_later(0.01, [&] { called = true; });
  // Sleeping 20 ms on the real loop lets the 10 ms call fire first. The elapsed check allows 5 ms
  // of slack.
  runtime::run_until_complete(io, clock.sleep(0.02));
  EXPECT_TRUE(called);
  EXPECT_GE(clock.now() - before, 0.015);
}

}  // namespace

/*
 * Tests runtime::Event, an awaitable signal: coroutines wait on it, notify_all wakes them, and
 * waiters() counts those still waiting. Each test spawns coroutines on a local io_context and uses
 * poll() to run only ready work, so it can check between steps what has woken. The cases cover an
 * idle loop while callers wait, a condition rechecked after every wake-up, a deadline that unlists
 * its waiter, and waking on destruction.
 */
#include "runtime/event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Increments the count once the wait returns.
asio::awaitable<void> wait_and_count(runtime::Event& event, int& woken) {
  co_await event.wait();
  ++woken;
}

// The fault this type exists to prevent: many waiters on one signal kept the loop busy.
TEST(Event, ManyWaitersLeaveTheLoopIdleUntilNotified) {
  asio::io_context io;
  runtime::Event event(io.get_executor());
  int woken = 0;
  for (int i = 0; i < 40; ++i) asio::co_spawn(io, wait_and_count(event, woken), asio::detached);
  io.poll();  // every waiter reaches its wait
  EXPECT_EQ(event.waiters(), 40u);
  // poll returns the number of handlers it ran. Zero means the waiting coroutines left nothing
  // scheduled.
  EXPECT_EQ(io.poll(), 0u) << "the loop must run nothing while callers wait";
  event.notify_all();
  io.poll();
  EXPECT_EQ(woken, 40);
  EXPECT_EQ(event.waiters(), 0u);
}

asio::awaitable<void> wait_until_true(runtime::Event& event, const bool& flag, bool& done) {
  co_await event.wait_for_condition([&flag] { return flag; });
  done = true;
}

TEST(Event, ConditionIsRecheckedAfterEveryWakeUp) {
  asio::io_context io;
  runtime::Event event(io.get_executor());
  bool flag = false, done = false;
  asio::co_spawn(io, wait_until_true(event, flag, done), asio::detached);
  io.poll();
  event.notify_all();  // woken, condition still false: waits again
  io.poll();
  EXPECT_FALSE(done);
  EXPECT_EQ(event.waiters(), 1u);
  flag = true;
  event.notify_all();
  io.poll();
  EXPECT_TRUE(done);
}

asio::awaitable<void> wait_with_deadline(runtime::Event& event, runtime::Event::Clock::duration d,
                                         int& result) {
  // wait_until yields true when notified and false when the deadline passed. The result stays -1
  // if the coroutine never finished.
  bool woken = co_await event.wait_until(runtime::Event::Clock::now() + d);
  result = woken ? 1 : 0;
}

TEST(Event, DeadlineEndsAWaitAndUnlistsTheWaiter) {
  asio::io_context io;
  runtime::Event event(io.get_executor());
  int timed_out = -1, notified = -1;
  asio::co_spawn(io, wait_with_deadline(event, 1ms, timed_out), asio::detached);
  asio::co_spawn(io, wait_with_deadline(event, 1h, notified), asio::detached);
  // 50 ms lets the 1 ms deadline expire, leaving the one-hour waiter as the only one listed.
  io.run_for(50ms);
  EXPECT_EQ(timed_out, 0);
  EXPECT_EQ(event.waiters(), 1u);
  event.notify_all();
  io.poll();
  EXPECT_EQ(notified, 1);
}

TEST(Event, DestroyingTheEventWakesItsWaiters) {
  asio::io_context io;
  auto event = std::make_unique<runtime::Event>(io.get_executor());
  int woken = 0;
  asio::co_spawn(io, wait_and_count(*event, woken), asio::detached);
  io.poll();
  // Destroying the event with a waiter pending must resume it, and the next poll lets it count.
  event.reset();
  io.poll();
  EXPECT_EQ(woken, 1);
}

}  // namespace

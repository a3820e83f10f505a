/*
 * Tests WorkerPool::run. The callable runs on a pool thread while the awaiting coroutine resumes
 * on the loop's thread with its value or exception, and the pool keeps no copy of a callable after
 * it finishes. A finished job's result reaches its coroutine even while the pool's only thread is
 * busy with later work.
 */
#include "runtime/event_loop.hpp"
#include "runtime/worker.hpp"

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;

TEST(WorkerPool, RunsOffTheLoopThreadAndResumesOnIt) {
  asio::io_context io;
  runtime::WorkerPool pool;
  auto loop_thread = std::this_thread::get_id();
  std::thread::id worker_thread, resumed_thread;
  auto task = [&]() -> asio::awaitable<int> {
    // The coroutine suspends here and the loop thread is free until the worker's result comes
    // back.
    int value = co_await pool.run([&] {
      worker_thread = std::this_thread::get_id();
      return 42;
    });
    resumed_thread = std::this_thread::get_id();
    co_return value;
  };
  EXPECT_EQ(runtime::run_until_complete(io, task()), 42);
  EXPECT_NE(worker_thread, loop_thread);
  EXPECT_EQ(resumed_thread, loop_thread);
}

TEST(WorkerPool, FailureOnTheWorkerReachesTheAwaitingCoroutine) {
  asio::io_context io;
  runtime::WorkerPool pool;
  auto task = [&]() -> asio::awaitable<int> {
    // The lambda is declared to return int, so run yields an int while the body only throws.
    co_return co_await pool.run([]() -> int { throw std::runtime_error("no node.url"); });
  };
  EXPECT_THROW(runtime::run_until_complete(io, task()), std::runtime_error);
}

TEST(WorkerPool, OwnedCapturesAreReleasedExactlyOnce) {
  asio::io_context io;
  runtime::WorkerPool pool;
  auto owned = std::make_shared<int>(7);
  for (int round = 0; round < 3; ++round) {
    int seen = runtime::run_until_complete(io, pool.run([owned] { return *owned; }));
    EXPECT_EQ(seen, 7);
    // After each run the count is back to 1, so the pool released its copy of the capture once,
    // and never twice.
    EXPECT_EQ(owned.use_count(), 1);
  }
}

// One worker thread, two jobs: the first job's result reaches its coroutine while the
// second still runs (the second waits, at most 10 s, for the loop to have seen it).
TEST(WorkerPool, AResultReturnsWhileLaterWorkStillRuns) {
  asio::io_context io;
  // With one thread, the second job runs only after the first one. It can see first_back only if
  // the first result was handed back to the loop without waiting for the second job to finish.
  runtime::WorkerPool pool(1);
  std::atomic<bool> first_back{false};
  bool second_saw_it = false;
  auto first = [&]() -> asio::awaitable<void> {
    co_await pool.run([] { return 1; });
    first_back = true;
  };
  auto second = [&]() -> asio::awaitable<void> {
    second_saw_it = co_await pool.run([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!first_back && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      return first_back.load();
    });
  };
  asio::co_spawn(io, first(), asio::detached);
  asio::co_spawn(io, second(), asio::detached);
  // run() returns once both detached coroutines have finished and no work is left.
  io.run();
  EXPECT_TRUE(first_back);
  EXPECT_TRUE(second_saw_it);
}

TEST(WorkerPool, VoidWorkAndItsFailureReachTheAwaitingCoroutine) {
  asio::io_context io;
  runtime::WorkerPool pool;
  int ran = 0;
  // A callable returning void gives an awaitable with no value, which completes once the callable
  // has run.
  runtime::run_until_complete(io, pool.run([&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  EXPECT_THROW(runtime::run_until_complete(io, pool.run([] { throw std::runtime_error("disk on fire"); })),
               std::runtime_error);
}

}  // namespace

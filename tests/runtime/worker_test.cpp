#include "runtime/event_loop.hpp"
#include "runtime/worker.hpp"

#include <gtest/gtest.h>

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
    EXPECT_EQ(owned.use_count(), 1);
  }
}

}  // namespace

#pragma once
// Runs an event loop on a thread of its own, so that a test can drive a web server through
// real sockets with the blocking client of http_test_client.hpp.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace webtest {

class LoopThread {
 public:
  LoopThread() : guard_(io.get_executor()), thread_([this] { io.run(); }) {}
  ~LoopThread() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    guard_.reset();
    io.stop();
    thread_.join();
  }
  // Runs the awaitable on the loop and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io, std::move(work), boost::asio::use_future).get();
  }
  void run(boost::asio::awaitable<void> work) {
    boost::asio::co_spawn(io, std::move(work), boost::asio::use_future).get();
  }
  // Runs `fn` on the loop and waits.
  template <class Fn>
  auto call(Fn fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto future = task.get_future();
    boost::asio::post(io, [&task] { task(); });
    return future.get();
  }

  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Polls `done` (from the test thread) until it holds or `seconds` pass.
inline bool eventually(const std::function<bool()>& done, double seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace webtest

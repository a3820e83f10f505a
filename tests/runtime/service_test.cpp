/*
 * Tests MultiService with Recorder children that append "start NAME" or "stop NAME" to a shared
 * log, so the order of calls can be checked. Children start in the order they were added and stop
 * in reverse. A child that fails to start makes the parent stop the ones already started and
 * rethrow. Children can be found by name and removed, and a running child is stopped when it is
 * removed.
 */
#include "runtime/event_loop.hpp"
#include "runtime/service.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;

class Recorder : public runtime::Service {
 public:
  // The log is held by reference, so the vector must outlive the recorder; each test declares it
  // before the parent.
  Recorder(std::string name, std::vector<std::string>& log, bool fail_start = false)
      : Service(std::move(name)), log_(log), fail_start_(fail_start) {}

 protected:
  asio::awaitable<void> on_start() override {
    // Throwing before the log entry means a child that fails never appears as started.
    if (fail_start_) throw std::runtime_error("cannot start " + name());
    log_.push_back("start " + name());
    co_return;
  }
  asio::awaitable<void> on_stop() override {
    log_.push_back("stop " + name());
    co_return;
  }

 private:
  std::vector<std::string>& log_;
  bool fail_start_;
};

TEST(MultiService, StartsChildrenInOrderAndStopsThemInReverse) {
  asio::io_context io;
  std::vector<std::string> log;
  runtime::MultiService parent("node");
  parent.add_service(std::make_unique<Recorder>("a", log));
  parent.add_service(std::make_unique<Recorder>("b", log));
  parent.add_service(std::make_unique<Recorder>("c", log));

  // run_until_complete drives io until the coroutine ends, returning its result or rethrowing its
  // exception.
  runtime::run_until_complete(io, parent.start());
  EXPECT_TRUE(parent.running());
  EXPECT_TRUE(parent.get_service_named("b").running());
  runtime::run_until_complete(io, parent.stop());

  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "start c", "stop c", "stop b",
                                           "stop a"}));
  EXPECT_FALSE(parent.get_service_named("a").running());
}

TEST(MultiService, FailedChildStartStopsTheOnesAlreadyStarted) {
  asio::io_context io;
  std::vector<std::string> log;
  runtime::MultiService parent("node");
  parent.add_service(std::make_unique<Recorder>("a", log));
  parent.add_service(std::make_unique<Recorder>("broken", log, /*fail_start=*/true));
  parent.add_service(std::make_unique<Recorder>("c", log));

  // The failure reaches the caller. "broken" is never stopped and "c" is never started, as the log
  // below shows.
  EXPECT_THROW(runtime::run_until_complete(io, parent.start()), std::runtime_error);
  EXPECT_FALSE(parent.running());
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "stop a"}));
}

TEST(MultiService, FindsChildrenByNameAndRemovesThem) {
  asio::io_context io;
  std::vector<std::string> log;
  runtime::MultiService parent("node");
  // add_service returns a reference to the child that the parent now owns, with its parent set.
  auto& child = parent.add_service(std::make_unique<Recorder>("storage", log));
  EXPECT_EQ(child.parent(), &parent);
  EXPECT_EQ(parent.find_service("storage"), &child);
  EXPECT_EQ(parent.find_service("missing"), nullptr);
  EXPECT_THROW(parent.get_service_named("missing"), std::out_of_range);

  runtime::run_until_complete(io, parent.start());
  // Removing a running child stops it and returns true. A second removal finds no child and
  // returns false.
  EXPECT_TRUE(runtime::run_until_complete(io, parent.remove_service("storage")));
  EXPECT_EQ(log.back(), "stop storage");
  EXPECT_EQ(parent.find_service("storage"), nullptr);
  EXPECT_FALSE(runtime::run_until_complete(io, parent.remove_service("storage")));
}

}  // namespace

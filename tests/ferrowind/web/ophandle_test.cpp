/*
 * Tests the table that keeps long-running operations under a handle the client chooses:
 * registering one, the redirect to it, rendering its state through the handle, expiry on a manual
 * clock, the retain-for, release-after-complete and cancel requests, and a failed operation.
 * TestOperation stands in for both roles an operation plays, and changes state only when a test
 * calls finish. fetch runs the table's render to completion on a local io_context, so anything
 * render throws comes back out of future.get() in the test.
 */
#include "ferrowind/web/ophandle.hpp"

#include "ferrowind/web/failures.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace ferrowind::web {
namespace {

// One shared_ptr serves as both the monitor and the renderer arguments of add_monitor.
class TestOperation final : public IOperationMonitor, public IOperationRenderer {
 public:
  bool is_finished() const override { return finished_; }
  std::exception_ptr failure() const override { return failure_; }
  void cancel() override { cancelled = true; }
  void when_finished(std::function<void()> callback) override { callback_ = std::move(callback); }
  boost::asio::awaitable<Response> render(Request&, IOperationMonitor&) override {
    co_return text_plain(finished_ ? "done" : "running");
  }
  // Sets the state before the stored callback runs, so a callback that asks is_finished or failure
  // already sees the finished state.
  void finish(std::exception_ptr failure = nullptr) {
    finished_ = true;
    failure_ = failure;
    if (callback_) callback_();
  }
  bool cancelled = false;

 private:
  bool finished_ = false;
  std::exception_ptr failure_;
  std::function<void()> callback_;
};

class OphandleTest : public ::testing::Test {
 protected:
  // Every request carries the two segments "uri" and "dircap"; the redirect expected below begins
  // with two "../".
  Request request(ArgList args, std::string method = "GET") {
    Request req;
    req.method = std::move(method);
    req.args = std::move(args);
    req.segments = {"uri", "dircap"};
    return req;
  }
  // restart is needed because the previous run returned with the context stopped; run then returns
  // once the spawned render completes.
  Response fetch(const std::string& handle, ArgList args = {}, std::string method = "GET") {
    Request req = request(std::move(args), std::move(method));
    std::vector<std::string> rest = {handle};
    auto future = boost::asio::co_spawn(io, table.render(req, rest), boost::asio::use_future);
    io.restart();
    io.run();
    return future.get();
  }
  boost::asio::io_context io;
  // The table's lifetimes are counted on this clock, which starts at 1000 and moves only by
  // advance.
  runtime::ManualClock clock{1000};
  OphandleTable table{clock};
  std::shared_ptr<TestOperation> op = std::make_shared<TestOperation>();
};

TEST_F(OphandleTest, RequiresAHandleAndRedirectsToIt) {
  EXPECT_THROW(table.add_monitor(request({}), op, op), NeedOperationHandleError);
  table.add_monitor(request({{"ophandle", "h1"}, {"output", "JSON"}}), op, op);
  EXPECT_EQ(table.redirect_to(request({{"ophandle", "h1"}, {"output", "JSON"}})),
            "../../operations/h1?output=JSON");
  EXPECT_EQ(fetch("h1").body, "running");
}

TEST_F(OphandleTest, UnknownHandleIs404WithTheHandleEscaped) {
  try {
    fetch("<x>");
    FAIL();
  } catch (const WebError& e) {
    EXPECT_EQ(e.code(), 404u);
    // "<x>" must come back HTML-escaped in the message.
    EXPECT_EQ(std::string(e.what()), "unknown/expired handle '&lt;x&gt;'");
  }
}

TEST_F(OphandleTest, FinishedUncollectedHandleLivesFourDaysCollectedOneDay) {
  table.add_monitor(request({{"ophandle", "h"}}), op, op);
  op->finish();
  // Trace: finished at 1000, still present at 1000+U-1, where the fetch collects it; C-1 later it
  // is still present, and 2 more put it past C after the fetch.
  clock.advance(UNCOLLECTED_HANDLE_LIFETIME - 1);
  EXPECT_TRUE(table.has_handle("h"));
  EXPECT_EQ(fetch("h").body, "done");
  clock.advance(COLLECTED_HANDLE_LIFETIME - 1);
  EXPECT_TRUE(table.has_handle("h"));
  clock.advance(2);
  EXPECT_FALSE(table.has_handle("h"));
}

TEST_F(OphandleTest, RetainForReleaseAfterCompleteAndCancel) {
  // retain-for 10 drops the handle once 11 units pass, even though the operation never finished.
  table.add_monitor(request({{"ophandle", "r"}, {"retain-for", "10"}}), op, op);
  clock.advance(11);
  EXPECT_FALSE(table.has_handle("r"));

  auto second = std::make_shared<TestOperation>();
  table.add_monitor(request({{"ophandle", "s"}}), second, second);
  second->finish();
  fetch("s", {{"release-after-complete", "true"}});
  EXPECT_FALSE(table.has_handle("s"));

  auto third = std::make_shared<TestOperation>();
  table.add_monitor(request({{"ophandle", "c"}}), third, third);
  // A POST with t=cancel both cancels the operation and forgets its handle.
  fetch("c", {{"t", "cancel"}}, "POST");
  EXPECT_TRUE(third->cancelled);
  EXPECT_FALSE(table.has_handle("c"));
}

TEST_F(OphandleTest, FailedOperationAnswersThroughTheErrorTable) {
  table.add_monitor(request({{"ophandle", "f"}}), op, op);
  // The stored 410 WebError is rethrown by render and reaches the test through future.get().
  op->finish(std::make_exception_ptr(WebError("it broke", 410)));
  EXPECT_THROW(fetch("f"), WebError);
}

}  // namespace
}  // namespace ferrowind::web

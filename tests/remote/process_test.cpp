// Two real processes over TLS on 127.0.0.1: this test and remote_test_server.

#include "remote/reconnector.hpp"
#include "support/ready_process.hpp"
#include "tub_fixture.hpp"

#include <boost/asio/co_spawn.hpp>

#include <filesystem>
#include <csignal>
#include <fstream>
#include <unistd.h>

namespace remote_test {
namespace {

namespace asio = boost::asio;
using remote::Value;

// A running remote_test_server; killed when destroyed.
class ServerProcess : public ReadyProcess {
 public:
  ServerProcess(const std::filesystem::path& basedir, std::uint16_t port)
      : ReadyProcess(REMOTE_TEST_SERVER, {basedir.string(), std::to_string(port)},
                     std::chrono::seconds(20)) {}
};

class TwoProcesses : public testing::Test {
 protected:
  TwoProcesses() {
    // The process id and the test name keep concurrent test binaries, and the tests within one
    // binary, from sharing a directory; remove_all then clears anything left by an earlier run
    // that had the same pid.
    basedir = std::filesystem::temp_directory_path() /
              ("remote-process-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(basedir);
    std::filesystem::create_directories(basedir);
    // Port 0 lets the server choose a free port; the reconnect test reads it back through
    // server->port() so that it can restart on the same port.
    server = std::make_unique<ServerProcess>(basedir, 0);
    client.emplace(io.get_executor(), clock, remote::Identity::ephemeral());
    // The client must be started before any test calls get_reference on it.
    runtime::run_until_complete(io, client->start());
  }
  // The client goes first, then the server process, and the directory only after that, since the
  // server keeps node.pem and test.furl in it.
  ~TwoProcesses() override {
    client.reset();
    server.reset();
    std::filesystem::remove_all(basedir);
  }

  // Only the first line is read; an empty string comes back if the file is missing.
  std::string furl() const {
    std::ifstream in(basedir / "test.furl");
    std::string text;
    std::getline(in, text);
    return text;
  }
  // Drives the fixture's io_context until the task finishes; an exception thrown by the task
  // reaches the caller, which the catch of RemoteFailure below depends on.
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime::run_until_complete(io, std::move(task));
  }

  std::filesystem::path basedir;
  asio::io_context io;
  // The clock is declared after io because members are initialised in declaration order and the
  // clock takes io's executor.
  runtime::RealClock clock{io.get_executor()};
  std::unique_ptr<ServerProcess> server;
  // Kept in an optional so that it can be built in the constructor body after the server starts,
  // and reset before the server in the destructor.
  std::optional<remote::Tub> client;
};

TEST_F(TwoProcesses, CallsFailuresAndReferencesBothWays) {
  auto ref = run(client->get_reference(furl(), &test_service_schema()));
  // 40 + 2 is computed by the server and comes back as 42.
  EXPECT_EQ(run(ref.call("add", {Value::integer(40), Value::integer(2)})).as_int64(), 42);
  try {
    run(ref.call("fail", {Value::text("nope")}));
    FAIL();
  } catch (const remote::RemoteFailure& failure) {
    EXPECT_EQ(failure.kind(), "remote_test.TestFailure");
    EXPECT_EQ(failure.text(), "nope");
  }
  auto counter = run(ref.call("make_counter")).as_remote();
  EXPECT_EQ(run(counter.call("increment")).as_int64(), 1);
  auto receiver = std::make_shared<Receiver>();
  EXPECT_EQ(run(ref.call("call_back", {Value::local(receiver), Value::integer(5)})).as_int64(), 5);
  EXPECT_EQ(receiver->received.size(), 1u);
  // A local object sent out and handed back arrives as the same shared_ptr, not as a proxy.
  EXPECT_EQ(run(ref.call("give_back", {Value::local(receiver)})).as_local(), receiver);
  EXPECT_EQ(run(ref.call("give_back", {Value::remote(counter)})).as_remote(), counter);
}

TEST_F(TwoProcesses, ServerDeathFailsPendingCallAndNotifies) {
  auto ref = run(client->get_reference(furl(), &test_service_schema()));
  bool notified = false;
  ref.notify_on_disconnect([&] { notified = true; });
  std::exception_ptr failure;
  bool finished = false;
  // hang never answers, so the call is spawned rather than run; this lets the test kill the server
  // while the call is still pending.
  asio::co_spawn(io, ref.call("hang"), [&](std::exception_ptr e, Value) {
    failure = e;
    finished = true;
  });
  // The predicate is never true, so this just runs the loop for 0.2 s to let the call reach the
  // server.
  run_until(io, [] { return false; }, 0.2);
  ASSERT_FALSE(finished);
  server->kill();
  // Both the failed call and the disconnect callback have to arrive before the check passes.
  ASSERT_TRUE(run_until(io, [&] { return finished && notified; }));
  EXPECT_THROW(std::rethrow_exception(failure), remote::DeadReferenceError);
}

TEST_F(TwoProcesses, StoppedServerFailsPendingCallsWithinTheDisconnectTimeOut) {
  // The caller's time-outs run on a manual clock.
  runtime::ManualClock manual(1000);
  remote::TubOptions options;
  // With a keepalive of 10 and a disconnect time-out of 30 on a manual clock starting at 1000, the
  // loop below advances 5 × 5 = 25 s, which stays under 30; the further 6 s brings the total to
  // 31, past the time-out.
  options.keepalive = 10;
  options.disconnect_timeout = 30;
  remote::Tub caller(io.get_executor(), manual, remote::Identity::ephemeral(), options);
  run(caller.start());
  auto ref = run(caller.get_reference(furl(), &test_service_schema()));
  // The kernel keeps the stopped server's connection open; the server answers nothing.
  server->send_signal(SIGSTOP);
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, ref.call("add", {Value::integer(1), Value::integer(2)}),
                 [&](std::exception_ptr e, Value) {
                   failure = e;
                   finished = true;
                 });
  for (int step = 0; step < 5; ++step) {
    manual.advance(5);
    // Each step gives the loop 50 ms of real time, so timers that fell due at the new clock time
    // get a chance to run.
    run_until(io, [] { return false; }, 0.05);
  }
  EXPECT_FALSE(finished) << "failed before the disconnect time-out";
  manual.advance(6);
  EXPECT_TRUE(run_until(io, [&] { return finished; }));
  // The server is resumed before the ASSERT, so an early return from a failed assertion does not
  // leave it stopped.
  server->send_signal(SIGCONT);
  ASSERT_TRUE(finished);
  EXPECT_THROW(std::rethrow_exception(failure), remote::DeadReferenceError);
  run(caller.stop());
}

TEST_F(TwoProcesses, ReconnectsToTheSameFurlAfterTheServerRestarts) {
  std::string first_furl = furl();
  // The port is saved so the restarted server listens where the furl's hint points.
  std::uint16_t port = server->port();
  std::vector<remote::RemoteReference> connections;
  remote::Reconnector reconnector(*client, first_furl, &test_service_schema(),
                                  [&](remote::RemoteReference ref) { connections.push_back(ref); },
                                  remote::BackoffPolicy{0.1, 2.0, 0.5});
  reconnector.start();
  ASSERT_TRUE(run_until(io, [&] { return connections.size() == 1; }));
  EXPECT_EQ(reconnector.status().state, "connected");
  EXPECT_EQ(reconnector.status().winning_hint, "tcp:127.0.0.1:" + std::to_string(port));

  server->kill();
  ASSERT_TRUE(run_until(io, [&] { return reconnector.status().state != "connected"; }));
  // The reference delivered by the first connection reports that it is no longer connected.
  EXPECT_FALSE(connections[0].connected());
  // Attempts fail while it is down, with the reason per hint.
  ASSERT_TRUE(run_until(io, [&] { return !reconnector.status().last_failure.empty(); }));

  // The same basedir gives the same node.pem identity and the same test.furl, which is why the
  // furl is expected to be unchanged.
  server = std::make_unique<ServerProcess>(basedir, port);
  EXPECT_EQ(furl(), first_furl) << "same identity and swissnum after the restart";
  // The 20-second limit covers the back-off that has grown while the server was down, plus the
  // start-up of the new process.
  ASSERT_TRUE(run_until(io, [&] { return connections.size() == 2; }, 20));
  EXPECT_EQ(run(connections[1].call("add", {Value::integer(1), Value::integer(1)})).as_int64(), 2);
}

}  // namespace
}  // namespace remote_test

// The protocol under load and with hostile peers: the loop stays idle while callers wait,
// calls that call back their caller complete at the call limit, held calls are bounded,
// unauthenticated peers meet admission limits, frames have deadlines, frozen peers fail
// their callers' calls, and the export table and the log stay bounded.

#include "remote/log.hpp"
#include "tub_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <mutex>

namespace remote_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using remote::CallMessage;
using remote::RemoteReference;
using remote::Value;

// Handlers the loop finds ready to run right now. A loop whose waiters wake one another
// always has one; an idle loop has none.
std::size_t handlers_ready(asio::io_context& io) {
  // A loop that an earlier run left stopped returns 0 from poll_one at once. Restarting it makes
  // the count below reflect real ready work rather than that stopped state.
  io.restart();
  std::size_t ran = 0;
  // poll_one runs at most one handler that is already ready and never blocks. The cap of 1000
  // keeps the count finite when handlers keep requeueing one another. The handlers counted here
  // are actually run, not just inspected.
  for (int i = 0; i < 1000; ++i) ran += io.poll_one();
  return ran;
}

// Turns two loops in turn until `done()` holds or `seconds` passed.
bool pump(asio::io_context& a, asio::io_context& b, const std::function<bool()>& done,
          double seconds = 20) {
  // The deadline is taken from steady_clock, so a change to the system time cannot stretch or cut
  // the wait. For example, the default of 20 gives twenty seconds of turning.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // Each run_for leaves its loop stopped when its slice ends or its work runs out, so both loops
    // are restarted before every turn.
    a.restart();
    b.restart();
    // Alternate 1 ms turns let two tubs on separate loops exchange bytes from one thread. The peer
    // whose loop is not turning simply waits.
    a.run_for(std::chrono::milliseconds(1));
    b.run_for(std::chrono::milliseconds(1));
  }
  // The condition is checked once more, so the caller can tell whether it was reached or the
  // deadline ran out first.
  return done();
}

std::string furl_to(std::uint16_t port) {
  // The furl gets a fresh ephemeral tub id and a new swissnum, so it matches no real server. It is
  // only useful for dialling listeners that never complete a handshake.
  return remote::Furl{remote::Identity::ephemeral().tub_id(),
                      {"tcp:127.0.0.1:" + std::to_string(port)},
                      remote::new_swissnum()}
      .to_string();
}

// A server tub on a loop of its own: while the test does not turn that loop, the server is
// frozen as a stopped process would be (its kernel still takes bytes until its buffers fill).
struct FrozenServer {
  asio::io_context io;
  runtime::RealClock clock{io.get_executor()};
  // Keeping the tub in an optional lets the destructor destroy it explicitly while its loop and
  // clock are still alive.
  std::optional<remote::Tub> tub;
  std::shared_ptr<TestService> service = std::make_shared<TestService>();
  std::string furl;

  FrozenServer() {
    tub.emplace(io.get_executor(), clock, remote::Identity::ephemeral());
    // Port 0 makes the kernel pick a free port. The chosen port is advertised through
    // set_location, so the furl registered below carries the real port.
    auto port = tub->listen_on("tcp:0:interface=127.0.0.1");
    tub->set_location("tcp:127.0.0.1:" + std::to_string(port));
    // Start is driven to completion here on the server's own loop. Apart from this, the loop turns
    // only inside connect, pump or the destructor.
    runtime::run_until_complete(io, tub->start());
    furl = tub->register_reference(service);
  }
  ~FrozenServer() {
    // The tub is destroyed first. The loop is then polled once, so handlers posted by the teardown
    // run while io still exists.
    tub.reset();
    io.restart();
    io.poll();
  }
  // Connects `client` (on `client_io`) while both loops turn.
  RemoteReference connect(asio::io_context& client_io, remote::Tub& client) {
    std::optional<RemoteReference> ref;
    bool done = false;
    // On error no reference is stored, and the exception itself is dropped. Only the runtime_error
    // below reports the failure.
    asio::co_spawn(client_io, client.get_reference(furl, &test_service_schema()),
                   [&](std::exception_ptr e, RemoteReference r) {
                     if (!e) ref = r;
                     done = true;
                   });
    // Both loops must turn, because the server has to take part in the handshake. The wait uses
    // pump's default of 20 seconds.
    pump(client_io, io, [&] { return done; });
    if (!ref) throw std::runtime_error("could not connect to the server");
    return *ref;
  }
};

TEST(IdleLoop, CallersOfOneSlowDialLeaveTheLoopIdle) {
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  remote::Tub client(io.get_executor(), clock, remote::Identity::ephemeral());
  runtime::run_until_complete(io, client.start());
  // The kernel takes the TCP connection; nobody ever answers the TLS hello.
  tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string furl = furl_to(silent.local_endpoint().port());
  constexpr int callers = 40;
  int finished = 0;
  int failed = 0;
  for (int i = 0; i < callers; ++i) {
    // All 40 callers ask for the same furl while the dial is still pending.
    asio::co_spawn(io, client.get_reference(furl), [&](std::exception_ptr e, RemoteReference) {
      ++finished;
      try {
        // Rethrowing the stored exception sorts the failures, so only ConnectionFailure is counted
        // in failed.
        if (e) std::rethrow_exception(e);
      } catch (const remote::ConnectionFailure&) {
        ++failed;
      }
    });
  }
  // The predicate is never true, so this just turns the loop for 0.3 s.
  run_until(io, [] { return false; }, 0.3);
  EXPECT_EQ(finished, 0);
  // Zero ready handlers shows the waiting callers do not busy-poll one another.
  EXPECT_EQ(handlers_ready(io), 0u);
  // Closing the listener resets the one connection being dialled: every caller learns it.
  silent.close();
  EXPECT_TRUE(run_until(io, [&] { return finished == callers; }));
  EXPECT_EQ(failed, callers);
}

TEST(IdleLoop, CallersWaitingForSendSpaceLeaveTheLoopIdle) {
  FrozenServer server;
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  remote::TubOptions options;
  // 4u << 20 is 4194304 bytes, so the send queue holds four 1 MiB blocks at most.
  options.max_send_queue_bytes = 4u << 20;
  std::optional<remote::Tub> client;
  client.emplace(io.get_executor(), clock, remote::Identity::ephemeral(), options);
  runtime::run_until_complete(io, client->start());
  RemoteReference ref = server.connect(io, *client);

  constexpr int callers = 40;
  // Each block is 1u << 20 = 1048576 bytes. Forty calls make 40 MiB, far more than the queue plus
  // the kernel's buffers can take.
  const remote::Bytes block(std::string(1u << 20, 'w'));
  int finished = 0;
  for (int i = 0; i < callers; ++i) {
    asio::co_spawn(io, ref.call("write", {Value::unsigned_integer(0), Value::bytes(block)}),
                   [&](std::exception_ptr, Value) { ++finished; });
  }
  // The server does not read: the kernel's buffers fill, then the send queue, then the
  // callers wait for space.
  run_until(io, [] { return false; }, 0.5);
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(handlers_ready(io), 0u);
  // Once the server reads again every call goes through.
  EXPECT_TRUE(pump(io, server.io, [&] { return finished == callers; }));
  // Every block must arrive in full: 40 << 20 = 41943040 bytes.
  EXPECT_EQ(server.service->bytes_written, std::uint64_t{callers} << 20);
  // The client is destroyed and the loop polled while the frozen server and io still exist, so
  // teardown handlers find their objects alive.
  client.reset();
  io.restart();
  io.poll();
}

// Both tubs accept only two incoming calls at once. Each call_back makes the server call the
// client's Receiver, so calls flow both ways through these small limits.
class CallbackLimit : public TubPair {
 protected:
  static remote::TubOptions options() {
    remote::TubOptions o;
    o.max_incoming_calls = 2;
    return o;
  }
  // The second argument is left null, and both sides get the same options.
  CallbackLimit() : TubPair(options(), nullptr, options()) {}
};

TEST_F(CallbackLimit, ConcurrentCallsThatCallBackTheirCallerAllComplete) {
  auto ref = connect();
  constexpr int calls = 12;
  std::vector<std::shared_ptr<Receiver>> receivers;
  int finished = 0;
  int answered = 0;
  for (int i = 0; i < calls; ++i) {
    receivers.push_back(std::make_shared<Receiver>());
    asio::co_spawn(io, ref.call("call_back", {Value::local(receivers.back()), Value::integer(i)}),
                   [&, i](std::exception_ptr e, Value v) {
                     ++finished;
                     // A call counts as answered only if it succeeded and returned its own index,
                     // so a mixed-up reply is caught.
                     if (!e && v.as_int64() == i) ++answered;
                   });
  }
  EXPECT_TRUE(run_until(io, [&] { return finished == calls; }));
  EXPECT_EQ(answered, calls);
  // Each of the 12 receivers must have been called back exactly once.
  for (const auto& receiver : receivers) EXPECT_EQ(receiver->received.size(), 1u);
}

class SmallCallLimit : public TubPair {
 protected:
  static remote::TubOptions options() {
    remote::TubOptions o;
    o.max_incoming_calls = 2;
    // Held calls may use 64 KiB in total. Beyond that, the peer that sent them is dropped.
    o.max_held_call_bytes = 64 * 1024;
    return o;
  }
  SmallCallLimit() : TubPair(options()) {}
};

TEST_F(SmallCallLimit, PingsFlowAtTheLimitAndAPeerThatOverflowsTheHeldCallsIsDropped) {
  RawPeer peer(io, port);
  ASSERT_TRUE(peer.handshake());
  peer.send(encoded(CallMessage{1, 0, "get_object", {Value::bytes(remote::parse_furl(furl).swissnum)}}));
  ASSERT_TRUE(peer.read_frame());  // the service is object 1 now
  // The two hangs fill both call slots, so call 4 is held. The PingMessage with nonce 77 is a
  // protocol message and must be answered without waiting for a slot.
  peer.send(encoded(CallMessage{2, 1, "hang", {}}) + encoded(CallMessage{3, 1, "hang", {}}) +
            encoded(CallMessage{4, 1, "ping", {}}) + encoded(remote::PingMessage{77}));
  auto reply = peer.read_frame();
  ASSERT_TRUE(reply);
  auto message = decoded(*reply);
  auto* pong = std::get_if<remote::PongMessage>(&message);
  ASSERT_NE(pong, nullptr) << "the ping waited behind the held call";
  EXPECT_EQ(pong->nonce, 77u);
  // Only two handlers started, which shows the held call 4 did not run.
  EXPECT_EQ(service->hangs_started, 2);

  std::string flood;
  // Ids 5 to 12 give eight calls of 16 KiB each, 128 KiB in total. That is twice the 64 KiB
  // held-call budget, since none of them can start.
  for (std::uint64_t id = 5; id < 13; ++id) {
    flood += encoded(CallMessage{id, 1, "echo", {Value::bytes(std::string(16 * 1024, 'x'))}});
  }
  peer.send(flood);
  EXPECT_TRUE(peer.closed_by_server());
  // The handlers of the dropped peer are cancelled.
  EXPECT_TRUE(run_until(io, [&] { return service->hangs_ended == 2; }));
  // A fresh connection still works, showing that only the flooding peer was cut off.
  auto ref = connect();
  EXPECT_EQ(call(ref, "add", {Value::integer(1), Value::integer(2)}).as_int64(), 3);
}

class OneCallAtATime : public TubPair {
 protected:
  static remote::TubOptions options() {
    remote::TubOptions o;
    o.max_incoming_calls = 1;
    return o;
  }
  OneCallAtATime() : TubPair(options()) {}
};

TEST_F(OneCallAtATime, ManyHeldCallsStartOneAfterAnotherWhenRoomIsMade) {
  RawPeer peer(io, port);
  ASSERT_TRUE(peer.handshake());
  peer.send(encoded(CallMessage{1, 0, "get_object", {Value::bytes(remote::parse_furl(furl).swissnum)}}));
  ASSERT_TRUE(peer.read_frame());
  // Calls that complete at once, held behind a slow one: each must start from the loop, not
  // nested inside the one before it.
  constexpr int held = 30000;
  // The pause call takes the single slot, and the pings with ids 3 to 30002 are all held behind
  // it.
  std::string calls = encoded(CallMessage{2, 1, "pause", {}});
  for (std::uint64_t id = 3; id < 3 + held; ++id) calls += encoded(CallMessage{id, 1, "ping", {}});
  peer.send(calls);
  // The 30-second wait leaves room for 30000 calls that are each started from the loop.
  EXPECT_TRUE(run_until(io, [&] { return service->pings == held; }, 30));
}

using Admission = TubPair;

TEST_F(Admission, FloodOfIdleTcpConnectionsDoesNotLockOutARealPeer) {
  // More idle sockets than there are handshake slots in all, from another local address.
  constexpr int flood_size = 250;
  std::vector<std::unique_ptr<tcp::socket>> flood;
  int connected = 0;
  for (int i = 0; i < flood_size; ++i) {
    auto socket = std::make_unique<tcp::socket>(io);
    socket->open(tcp::v4());
    socket->bind({asio::ip::make_address("127.0.0.2"), 0});
    socket->async_connect({asio::ip::make_address("127.0.0.1"), port},
                          [&](const boost::system::error_code&) { ++connected; });
    flood.push_back(std::move(socket));
  }
  ASSERT_TRUE(run_until(io, [&] { return connected == flood_size; }));
  // The server gets 0.3 s to accept the flood sockets and start its handshake timers.
  run_until(io, [] { return false; }, 0.3);
  // However many sockets arrived, pending handshakes stay within the default per-address limit.
  EXPECT_LE(server->pending_handshake_count(), remote::TubOptions{}.max_handshakes_per_address);
  auto ref = connect();
  EXPECT_EQ(call(ref, "add", {Value::integer(1), Value::integer(2)}).as_int64(), 3);
}

class PerAddressCap : public TubPair {
 protected:
  static remote::TubOptions options() {
    remote::TubOptions o;
    o.max_inbound_per_address = 3;
    return o;
  }
  PerAddressCap() : TubPair(options()) {}
};

TEST_F(PerAddressCap, ConnectionsFromOneAddressAreCappedAndFreedWhenTheyClose) {
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<RawPeer>(io, port, "127.0.0.3"));
    ASSERT_TRUE(peers.back()->handshake()) << i;
  }
  // Only the three raw peers exist at this point, so the count is exactly 3.
  ASSERT_TRUE(run_until(io, [&] { return server->connection_count() == 3; }));
  RawPeer fourth(io, port, "127.0.0.3");
  EXPECT_FALSE(fourth.handshake());
  // Other addresses are not affected.
  auto ref = connect();
  EXPECT_EQ(call(ref, "add", {Value::integer(1), Value::integer(2)}).as_int64(), 3);
  // A closed connection frees its place.
  peers.front().reset();
  // After connect the count was 4: three raw peers plus the client. Closing one raw peer brings it
  // back to 3.
  ASSERT_TRUE(run_until(io, [&] { return server->connection_count() == 3; }));
  RawPeer again(io, port, "127.0.0.3");
  EXPECT_TRUE(again.handshake());
}

class Deadlines : public TubPair {
 protected:
  static remote::TubOptions options() {
    remote::TubOptions o;
    // Keepalive is off, so no pings disturb the frame and handshake deadlines tested here.
    o.keepalive = std::nullopt;
    o.disconnect_timeout = 30;
    o.frame_timeout = 20;
    return o;
  }
  Deadlines() : TubPair(options(), &manual) {}
  // This manual clock is static and shared by every Deadlines test, and it keeps its time between
  // them. Tests therefore advance it relative to whatever it currently reads.
  static inline runtime::ManualClock manual{1000};
};

TEST_F(Deadlines, TrickledFrameBodyIsCutOffAtTheFrameDeadline) {
  RawPeer peer(io, port);
  ASSERT_TRUE(peer.handshake());
  ASSERT_TRUE(run_until(io, [&] { return server->connection_count() == 1; }));
  // A header announcing 1000 bytes, then one byte every five seconds: the peer is alive,
  // the frame never completes.
  peer.send(RawPeer::frame(std::string(1000, 'x')).substr(0, 5));
  // The clock moves 5 s per step. After step 3, 15 s have passed, under the 20 s frame limit.
  // After step 5, 25 s have passed, over the frame limit but still under the 30 s disconnect
  // limit, so the close can only come from the frame deadline.
  for (int step = 1; step <= 5; ++step) {
    manual.advance(5);
    peer.send("x");
    run_until(io, [] { return false; }, 0.05);
    if (step == 3) {
      EXPECT_EQ(server->connection_count(), 1u) << "closed before the deadline";
    }
  }
  EXPECT_TRUE(peer.closed_by_server(1));
}

TEST_F(Deadlines, ListenerThatNeverSpeaksFailsTheDialAtTheHandshakeTimeOut) {
  tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, client->get_reference(furl_to(silent.local_endpoint().port())),
                 [&](std::exception_ptr e, RemoteReference) {
                   failure = e;
                   finished = true;
                 });
  // The loop turns first, so the TCP connect completes and the handshake timer is armed before
  // manual time moves.
  run_until(io, [] { return false; }, 0.2);
  double timeout = remote::TubOptions{}.handshake_timeout;
  // One second short of the handshake time-out must not fail the dial. The final second must fail
  // it.
  manual.advance(timeout - 1);
  run_until(io, [] { return false; }, 0.1);
  EXPECT_FALSE(finished);
  manual.advance(1);
  ASSERT_TRUE(run_until(io, [&] { return finished; }));
  EXPECT_THROW(std::rethrow_exception(failure), remote::ConnectionFailure);
}

TEST(FrozenPeer, PendingCallsFailWithinTheDisconnectTimeOut) {
  FrozenServer server;
  asio::io_context io;
  runtime::ManualClock clock(1000);
  remote::TubOptions options;
  // With keepalive at 10, the client sends pings that the frozen server never answers.
  options.keepalive = 10;
  options.disconnect_timeout = 30;
  std::optional<remote::Tub> client;
  client.emplace(io.get_executor(), clock, remote::Identity::ephemeral(), options);
  runtime::run_until_complete(io, client->start());
  RemoteReference ref = server.connect(io, *client);
  // The server's loop no longer turns: it neither answers the call nor the pings.
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, ref.call("add", {Value::integer(1), Value::integer(2)}),
                 [&](std::exception_ptr e, Value) {
                   failure = e;
                   finished = true;
                 });
  // Five steps of 5 s make 25 s of silence, which is under the 30 s disconnect time-out.
  for (int step = 0; step < 5; ++step) {
    clock.advance(5);
    run_until(io, [] { return false; }, 0.05);
  }
  EXPECT_FALSE(finished) << "failed before the disconnect time-out";
  // Six more seconds make 31 s, past the time-out, so the pending call fails as a dead reference.
  clock.advance(6);
  ASSERT_TRUE(run_until(io, [&] { return finished; }));
  EXPECT_THROW(std::rethrow_exception(failure), remote::DeadReferenceError);
  client.reset();
  io.restart();
  io.poll();
}

// Wall-clock time that jumps while monotonic time runs on.
class JumpingClock final : public runtime::Clock {
 public:
  // Wall time is the manual time plus jump, while monotonic time and timers follow the manual
  // clock alone.
  double now() const override { return manual.now() + jump; }
  double monotonic() const override { return manual.now(); }
  std::unique_ptr<runtime::DelayedCall> call_later(double delay,
                                                   std::function<void()> fn) override {
    return manual.call_later(delay, std::move(fn));
  }
  runtime::ManualClock manual{1000};
  double jump = 0;
};

class WallClockJump : public TubPair {
 protected:
  static remote::TubOptions options() {
    remote::TubOptions o;
    o.disconnect_timeout = 30;
    return o;
  }
  // Both tubs run on the jumping clock with a 30 s disconnect time-out.
  WallClockJump() : TubPair(options(), &jumping, options()) {}
  static inline JumpingClock jumping;
};

TEST_F(WallClockJump, TimeOutsDoNotFollowTheWallClock) {
  auto ref = connect();
  // The wall clock leaps 3600 s while monotonic time moves only 5 s. Time-outs measured on now()
  // would see far more than 30 s and drop the connection.
  jumping.jump += 3600;
  jumping.manual.advance(5);
  run_until(io, [] { return false; }, 0.1);
  EXPECT_TRUE(ref.connected());
  EXPECT_EQ(call(ref, "add", {Value::integer(1), Value::integer(2)}).as_int64(), 3);
}

class ExportLimits : public TubPair {
 protected:
  static remote::TubOptions server_options() {
    remote::TubOptions o;
    o.max_exports = 3;  // the service itself and two counters
    return o;
  }
  static remote::TubOptions client_options() {
    remote::TubOptions o;
    // The client's frames are capped at 65536 bytes, so the 100000-byte payload below is too
    // large.
    o.max_frame_size = 64 * 1024;
    return o;
  }
  ExportLimits() : TubPair(server_options(), nullptr, client_options()) {}
};

TEST_F(ExportLimits, MessageRefusedAsTooLargeLeavesNoExportBehind) {
  auto ref = connect();
  auto receiver = std::make_shared<Receiver>();
  std::weak_ptr<Receiver> watch = receiver;
  // The list carries a local object alongside the oversized bytes, so refusing the message must
  // also undo the export of the receiver.
  Value both = Value::list({Value::local(receiver), Value::bytes(std::string(100000, 'x'))});
  EXPECT_THROW(call(ref, "echo", {both}), remote::Violation);
  // The test drops its own references. If the weak_ptr then expires, no export entry kept the
  // receiver alive.
  both = Value();
  receiver.reset();
  EXPECT_TRUE(watch.expired()) << "the connection still counts the object as sent";
}

TEST_F(ExportLimits, PeerCannotMakeUsHoldMoreObjectsThanTheLimit) {
  auto ref = connect();
  std::vector<Value> counters;
  // The service plus these two counters fill the server's three exports.
  counters.push_back(call(ref, "make_counter"));
  counters.push_back(call(ref, "make_counter"));
  try {
    call(ref, "make_counter");
    FAIL() << "export limit not enforced";
  } catch (const remote::RemoteFailure& failure) {
    // The server refuses the third counter, and the client sees that refusal as a RemoteFailure
    // whose kind is remote.Violation.
    EXPECT_EQ(failure.kind(), "remote.Violation");
  }
  // Returning references makes room again.
  counters.clear();
  // The loop turns so the released references reach the server before the next request.
  run_until(io, [] { return false; }, 0.2);
  EXPECT_EQ(call(ref, "make_counter").kind(), Value::Kind::Remote);
}

using Notifications = TubPair;

TEST_F(Notifications, DisconnectNotificationIsPostedWhenTheConnectionIsAlreadyGone) {
  auto ref = connect();
  run(client->stop());
  int ran = 0;
  // The callback is posted rather than run inline, even though the connection is already closed.
  ref.notify_on_disconnect([&] { ++ran; });  // closed, the connection object still alive
  EXPECT_EQ(ran, 0) << "ran inside the call";
  EXPECT_TRUE(run_until(io, [&] { return ran == 1; }));
  ASSERT_TRUE(run_until(io, [&] { return ref.tub_id().empty(); }));  // the object is gone
  ref.notify_on_disconnect([&] { ++ran; });
  EXPECT_EQ(ran, 1) << "ran inside the call";
  EXPECT_TRUE(run_until(io, [&] { return ran == 2; }));
}

// Collects the records of the "varno.remote" facility.
class RemoteLog : public runtime::LogSink {
 public:
  void write(const runtime::LogRecord& record) override {
    std::lock_guard lock(mutex);
    // The lock guards lines against concurrent write calls. Records from other facilities are
    // ignored.
    if (record.facility == "varno.remote") lines.push_back(record.message);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(Notifications, RefusedCallsAreLoggedEscapedAndRateLimited) {
  auto sink = std::make_shared<RemoteLog>();
  runtime::add_log_sink(sink);
  RawPeer peer(io, port);
  ASSERT_TRUE(peer.handshake());
  std::string flood;
  for (std::uint64_t i = 1; i <= 200; ++i) {
    // All 200 calls target object 0 with a method name containing a newline, so each one is
    // refused.
    flood += encoded(CallMessage{i, 0, "evil\nFORGED LINE", {}});
  }
  peer.send(flood);
  // Every refused call still gets a reply frame.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(peer.read_frame()) << i;
  // The sink is removed before lines is read, so no further writes can arrive during the checks.
  runtime::remove_log_sink(sink);
  std::size_t refusals = 0;
  for (const auto& line : sink->lines) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    if (line.find("evil\\x0aFORGED") != std::string::npos) ++refusals;
  }
  EXPECT_GE(refusals, 1u);
  // At least one refusal is logged, but no more than ten of the 200, which shows the logging is
  // rate-limited.
  EXPECT_LE(refusals, 10u);
}

TEST(LogText, PeerChosenTextIsEscapedAndFloodsAreCounted) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // Bytes outside printable ASCII become \x and two lowercase hex digits. Each byte of a
  // multi-byte sequence is escaped separately, and so are NUL and DEL.
  for (const Case& c : {Case{"get_object", "get_object"}, Case{"a\nb", "a\\x0ab"},
                        Case{"\x1b[2J", "\\x1b[2J"}, Case{"gr\xc3\xbc", "gr\\xc3\\xbc"},
                        Case{std::string("\0\x7f", 2), "\\x00\\x7f"}}) {
    EXPECT_EQ(remote::printable(c.text), c.shown);
  }
  remote::LogBudget budget(3, 60);
  // Starting from 99 shows that allow overwrites the suppressed count rather than adding to it.
  std::size_t suppressed = 99;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.allow(100 + i, suppressed));
  EXPECT_EQ(suppressed, 0u);
  EXPECT_FALSE(budget.allow(110, suppressed));
  EXPECT_FALSE(budget.allow(150, suppressed));
  // At 161, more than 60 s after the first allowed line at 100, lines are allowed again. The two
  // lines refused at 110 and 150 are reported as suppressed.
  EXPECT_TRUE(budget.allow(161, suppressed));
  EXPECT_EQ(suppressed, 2u);
  EXPECT_EQ(remote::LogBudget::suppressed_note(2), " (2 similar lines suppressed)");
}

}  // namespace
}  // namespace remote_test

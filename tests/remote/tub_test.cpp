// Two tubs in one process over real TLS on loopback: calls, failures, references,
// connection reuse and loss, and peers that send bad input.

#include "remote/referenceable.hpp"
#include "tub_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <limits>

namespace remote_test {
namespace {

namespace asio = boost::asio;
using remote::Value;

// A list of the integers 0 to 999, used as one echo case so a larger collection also round-trips.
Value big_list() {
  std::vector<Value> items;
  for (int i = 0; i < 1000; ++i) items.push_back(Value::integer(i));
  return Value::list(std::move(items));
}

using Tubs = TubPair;

// Echoes each case and compares it with ==. The cases include the minimum int64, the maximum
// uint64, an empty and a 200000-byte string, UTF-8 text and nested containers. The kind name is
// printed to identify a failing case.
TEST_F(Tubs, ValuesOfEveryKindSurviveTheRoundTrip) {
  auto ref = connect();
  std::vector<Value> cases = {
      Value::none(),
      Value::boolean(true),
      Value::boolean(false),
      Value::integer(0),
      Value::integer(-1),
      Value::integer(std::numeric_limits<std::int64_t>::min()),
      Value::unsigned_integer(std::numeric_limits<std::uint64_t>::max()),
      Value::bytes(""),
      Value::bytes(std::string(200000, '\x07')),
      Value::text("gr\xc3\xbc\xc3\x9f dich"),
      Value::list({Value::integer(1), Value::text("two")}),
      Value::tuple({Value::integer(1), Value::none(), Value::bytes("x")}),
      Value::set({Value::integer(3), Value::integer(1)}),
      Value::dict({{Value::integer(0), Value::list({})}, {Value::bytes("k"), Value::boolean(true)}}),
      big_list(),
  };
  for (const Value& value : cases) {
    EXPECT_TRUE(call(ref, "echo", {value}) == value) << kind_name(value.kind());
  }
  // Arguments reach the handler in order and the integer result comes back: 2 + 40 gives 42.
  EXPECT_EQ(call(ref, "add", {Value::integer(2), Value::integer(40)}).as_int64(), 42);
}

TEST_F(Tubs, HandlerFailureArrivesAsNamedRemoteFailure) {
  auto ref = connect();
  // try/catch instead of EXPECT_THROW lets the test inspect both the kind and the text of the
  // failure.
  try {
    call(ref, "fail", {Value::text("the disk is full")});
    FAIL() << "no failure";
  } catch (const remote::RemoteFailure& failure) {
    EXPECT_EQ(failure.kind(), "remote_test.TestFailure");
    EXPECT_EQ(failure.text(), "the disk is full");
  }
  // The connection survives a failed call.
  EXPECT_EQ(call(ref, "add", {Value::integer(1), Value::integer(1)}).as_int64(), 2);
}

// For failures the service did not declare, the caller gets the exception's type name as the kind
// but only undeclared_failure_text as the text. Also, what() must not contain "secret".
TEST_F(Tubs, TextOfUndeclaredFailuresStaysWithTheCallee) {
  auto ref = connect();
  struct Case {
    const char* how;
    const char* kind;
  };
  for (const Case& c : {Case{"runtime_error", "std.runtime_error"},
                        Case{"filesystem_error", "std.filesystem.__cxx11.filesystem_error"}}) {
    try {
      call(ref, "fail_undeclared", {Value::text(c.how)});
      ADD_FAILURE() << c.how << ": no failure";
    } catch (const remote::RemoteFailure& failure) {
      EXPECT_EQ(failure.kind(), c.kind);
      EXPECT_EQ(failure.text(), remote::undeclared_failure_text) << c.how;
      EXPECT_EQ(std::string(failure.what()).find("secret"), std::string::npos) << c.how;
    }
  }
}

// Makes the same kinds of bad call twice: first through a schema-checked reference, then through a
// reference from a separate tub with no schema, where the server must refuse them.
TEST_F(Tubs, ConstraintViolationsAreRefusedOnBothSides) {
  auto checked = connect();
  // Checked locally: nothing is sent.
  EXPECT_THROW(call(checked, "limited", {Value::bytes(std::string(17, 'x'))}), remote::Violation);
  EXPECT_THROW(call(checked, "add", {Value::integer(1)}), remote::Violation);
  EXPECT_THROW(call(checked, "add", {Value::integer(1), Value::text("1")}), remote::Violation);
  EXPECT_THROW(call(checked, "no_such_method"), remote::Violation);

  // Without a local schema the receiver refuses before its handler runs. (Another tub: a
  // reference shares the schema any caller on its connection declared.)
  remote::Tub other(io.get_executor(), clock, remote::Identity::ephemeral());
  run(other.start());
  // Without a schema argument, get_reference gives a reference that is not checked locally.
  auto unchecked = run(other.get_reference(furl));
  // Each call must arrive as a RemoteFailure of the given kind. A call that succeeds is reported
  // and the remaining cases still run.
  auto expect_refusal = [&](std::string method, std::vector<Value> args, std::string kind) {
    try {
      call(unchecked, method, std::move(args));
      ADD_FAILURE() << method << " was not refused";
    } catch (const remote::RemoteFailure& failure) {
      EXPECT_EQ(failure.kind(), kind) << method;
    }
  };
  expect_refusal("limited", {Value::bytes(std::string(17, 'x'))}, "remote.Violation");
  expect_refusal("add", {Value::integer(1)}, "remote.Violation");
  expect_refusal("add", {Value::integer(1), Value::bytes("1")}, "remote.Violation");
  expect_refusal("no_such_method", {}, "remote.UnknownMethod");
  // The sender checks its own results too.
  expect_refusal("bad_result", {}, "remote.Violation");
  // The service counter must still be zero after every refused call.
  EXPECT_EQ(service->bytes_written, 0u);
}

TEST_F(Tubs, ReferencesTravelBothWays) {
  auto ref = connect();
  // A new object of the server, returned by reference, with its interface known.
  Value counter = call(ref, "make_counter");
  // ASSERT ends the test here if the result is not remote, before as_remote is used on it.
  ASSERT_EQ(counter.kind(), Value::Kind::Remote);
  EXPECT_EQ(counter.as_remote().interface_name(), counter_schema().name());
  // The counter's state lives on the server, so successive increments return 1, then 2.
  EXPECT_EQ(call(counter.as_remote(), "increment").as_int64(), 1);
  EXPECT_EQ(call(counter.as_remote(), "increment").as_int64(), 2);

  // A client object sent to the server, which calls it back over the same connection.
  auto receiver = std::make_shared<Receiver>();
  Value answer = call(ref, "call_back", {Value::local(receiver), Value::text("hello")});
  EXPECT_EQ(answer.as_text(), "hello");
  // By the time call_back returns, the server's callback has already reached the receiver exactly
  // once.
  ASSERT_EQ(receiver->received.size(), 1u);
  EXPECT_EQ(receiver->received[0].as_text(), "hello");

  // Sent back, a reference becomes the original object again.
  Value returned = call(ref, "give_back", {Value::local(receiver)});
  ASSERT_EQ(returned.kind(), Value::Kind::Local);
  EXPECT_EQ(returned.as_local(), receiver);
  Value same_counter = call(ref, "give_back", {counter});
  EXPECT_TRUE(same_counter.as_remote() == counter.as_remote());

  // All of these calls, including the server's callback to the client, used a single connection on
  // each side.
  EXPECT_EQ(client->connection_count(), 1u);
  EXPECT_EQ(server->connection_count(), 1u);
}

TEST_F(Tubs, ReferenceToAThirdTubIsRefusedAsGift) {
  remote::Tub third(io.get_executor(), clock, remote::Identity::ephemeral());
  auto third_port = third.listen_on("tcp:0:interface=127.0.0.1");
  third.set_location("tcp:127.0.0.1:" + std::to_string(third_port));
  run(third.start());
  auto third_furl = third.register_reference(std::make_shared<Counter>());
  auto elsewhere = run(client->get_reference(third_furl, &counter_schema()));
  auto ref = connect();
  // Violation instead of RemoteFailure shows the refusal happens on the caller's side.
  EXPECT_THROW(call(ref, "give_back", {Value::remote(elsewhere)}), remote::Violation);
  // Nothing half-sent: the connection still works.
  EXPECT_EQ(call(ref, "add", {Value::integer(1), Value::integer(2)}).as_int64(), 3);
}

// watch observes the receiver without owning it. After the local shared_ptr is reset, only the
// server's hold keeps the receiver alive. Once drop_kept runs, the release reaches the client
// asynchronously, so the test polls until the object is freed.
TEST_F(Tubs, DroppedReferencesReleaseTheExportedObject) {
  auto ref = connect();
  auto receiver = std::make_shared<Receiver>();
  std::weak_ptr<Receiver> watch = receiver;
  call(ref, "keep", {Value::local(receiver)});
  call(ref, "keep", {Value::local(receiver)});
  receiver.reset();
  EXPECT_FALSE(watch.expired()) << "the server still holds it";
  call(ref, "drop_kept");
  EXPECT_TRUE(run_until(io, [&] { return watch.expired(); }));
}

TEST_F(Tubs, WrongSwissnumOrTubIdIsRefused) {
  auto parsed = remote::parse_furl(furl);
  // A fresh swissnum is well formed but unknown to the server, so get_reference fails with
  // ConnectionFailure.
  parsed.swissnum = remote::new_swissnum();
  EXPECT_THROW(run(client->get_reference(parsed.to_string())), remote::ConnectionFailure);

  // The hints reach the server, but its certificate is not the one the furl pins.
  parsed = remote::parse_furl(furl);
  // Keeps the server's address but names the tub id of a newly made identity.
  parsed.tub_id = remote::Identity::ephemeral().tub_id();
  try {
    run(client->get_reference(parsed.to_string()));
    FAIL() << "connected to an impostor";
  } catch (const remote::ConnectionFailure& failure) {
    EXPECT_NE(std::string(failure.what()).find("does not match"), std::string::npos);
  }
  // Names the furl grammar cannot carry are refused when registering.
  EXPECT_THROW(server->register_reference(service, std::string("bad/name")), std::invalid_argument);
  // The furl of an object of another interface is refused when the caller expects one.
  EXPECT_THROW(run(client->get_reference(furl, &counter_schema())), remote::Violation);
}

// Starts a call that never answers, shows it is still pending after 0.2 s, then stops the server.
// Only the callback that stayed registered runs, once: notified is 1, where the withdrawn one
// would have added 100.
TEST_F(Tubs, ConnectionLossFailsPendingCallsAndNotifies) {
  auto ref = connect();
  int notified = 0;
  ref.notify_on_disconnect([&] { ++notified; });
  auto withdrawn = ref.notify_on_disconnect([&] { notified += 100; });
  ref.dont_notify_on_disconnect(withdrawn);
  std::exception_ptr failure;
  bool finished = false;
  // A completion handler on co_spawn records the exception instead of letting it escape from the
  // loop.
  asio::co_spawn(io, ref.call("hang"), [&](std::exception_ptr e, Value) {
    failure = e;
    finished = true;
  });
  // The always-false predicate makes run_until simply run the loop for 0.2 s.
  run_until(io, [] { return false; }, 0.2);
  EXPECT_FALSE(finished);
  run(server->stop());
  ASSERT_TRUE(run_until(io, [&] { return finished && notified > 0; }));
  EXPECT_EQ(notified, 1);
  EXPECT_THROW(std::rethrow_exception(failure), remote::DeadReferenceError);
  EXPECT_FALSE(ref.connected());
  // After disconnection, a new call fails with the same error.
  EXPECT_THROW(call(ref, "ping"), remote::DeadReferenceError);
}

TEST_F(Tubs, ServerLearnsWhenTheCallerGoesAway) {
  auto ref = connect();
  call(ref, "watch", {Value::local(std::make_shared<Receiver>())});
  run(client->stop());
  // Both waits poll the loop, because the server sees the close asynchronously.
  EXPECT_TRUE(run_until(io, [&] { return service->disconnects_seen == 1; }));
  EXPECT_TRUE(run_until(io, [&] { return server->connection_count() == 0; }));
}

TEST_F(Tubs, GarbageBeforeTheHandshakeIsRefusedAndServingGoesOn) {
  RawPeer peer(io, port);
  // HTTP text sent where a TLS handshake is expected.
  peer.send_plain("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(peer.closed_by_server());
  auto ref = connect();
  EXPECT_EQ(call(ref, "add", {Value::integer(1), Value::integer(2)}).as_int64(), 3);
}

// A call with request id 7 to object id 99, which was never handed out, must get an ErrorMessage
// carrying the same request id and the kind remote.UnknownObject. The connection stays open for a
// second request.
TEST_F(Tubs, UnknownObjectIdIsRefusedWithoutClosing) {
  RawPeer peer(io, port);
  ASSERT_TRUE(peer.handshake());
  peer.send(encoded(remote::CallMessage{7, 99, "echo", {Value::integer(1)}}));
  auto reply = peer.read_frame();
  ASSERT_TRUE(reply);
  NoReferences codec;
  auto message = remote::decode_message(remote::Bytes(*reply), codec, {});
  auto* error = std::get_if<remote::ErrorMessage>(&message);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->request_id, 7u);
  EXPECT_EQ(error->kind, "remote.UnknownObject");
  // The bootstrap object answers a bad swissnum the same way and stays usable.
  peer.send(encoded(remote::CallMessage{8, 0, "get_object", {Value::bytes("nope")}}));
  reply = peer.read_frame();
  ASSERT_TRUE(reply);
  message = remote::decode_message(remote::Bytes(*reply), codec, {});
  ASSERT_TRUE(std::holds_alternative<remote::ErrorMessage>(message));
  // The refusal text must not echo the swissnum the peer sent.
  EXPECT_EQ(std::get<remote::ErrorMessage>(message).text.find("nope"), std::string::npos);
}

// One malformed-input case. Its name becomes part of the generated test name.
struct BadFrame {
  const char* name;
  std::string bytes;
};

class MalformedInput : public TubPair, public testing::WithParamInterface<BadFrame> {};

// Each bad input must make the server close the raw peer's connection, and a proper client
// connecting afterwards must still be served.
TEST_P(MalformedInput, ClosesOnlyThatConnection) {
  RawPeer peer(io, port);
  ASSERT_TRUE(peer.handshake());
  peer.send(GetParam().bytes);
  EXPECT_TRUE(peer.closed_by_server()) << GetParam().name;
  auto ref = connect();
  EXPECT_EQ(call(ref, "add", {Value::integer(1), Value::integer(2)}).as_int64(), 3);
}

// Builds a byte string from int values, each cast to char, so frames can be written byte by byte.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Repeats one byte `levels` times and ends with a zero byte, so 100000 levels gives a body of
// 100001 bytes.
std::string deep_nesting(int levels) {
  std::string body(levels, '\x81');
  body += '\x00';
  return body;
}

// The first two entries are bare 4-byte headers with no body, one with every byte 0xff and one all
// zeros. The rest are framed with RawPeer::frame or encoded from message structs.
INSTANTIATE_TEST_SUITE_P(
    Frames, MalformedInput,
    testing::Values(
        BadFrame{"oversize", std::string("\xff\xff\xff\xff", 4)},
        BadFrame{"empty", std::string(4, '\0')},
        BadFrame{"not cbor", RawPeer::frame("\xff\xfe garbage")},
        BadFrame{"not a list", RawPeer::frame("\x01")},
        BadFrame{"unknown type", RawPeer::frame("\x82\x63zap\x01")},
        BadFrame{"deep nesting", RawPeer::frame(deep_nesting(100000))},
        BadFrame{"answer nobody asked", encoded(remote::AnswerMessage{5, Value::none()})},
        BadFrame{"decref of nothing", encoded(remote::DecrefMessage{3, 1})},
        BadFrame{"returned unknown object",
                 RawPeer::frame(bytes({0x85, 0x64, 'c', 'a', 'l', 'l', 0x01, 0x00, 0x64, 'e', 'c',
                                       'h', 'o', 0x81, 0xd9, 0x17, 0x72, 0x05}))},
        BadFrame{"float", RawPeer::frame(bytes({0x82, 0x64, 'p', 'i', 'n', 'g', 0xf9, 0x3c, 0x00}))},
        BadFrame{"truncated", RawPeer::frame(bytes({0x82, 0x64, 'p', 'i', 'n'}))}),
    [](const testing::TestParamInfo<BadFrame>& info) {
      // gtest parameter names allow only letters, digits and underscores, so spaces become
      // underscores: "not cbor" becomes not_cbor.
      std::string name = info.param.name;
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });

// 500 calls to object 0 go out in one write, and each must get a reply frame. ASSERT stops at the
// first missing reply and names its index.
TEST_F(Tubs, FloodOfRefusedCallsIsAnsweredInFull) {
  RawPeer peer(io, port);
  ASSERT_TRUE(peer.handshake());
  std::string flood;
  for (std::uint64_t i = 1; i <= 500; ++i) flood += encoded(remote::CallMessage{i, 0, "hang", {}});
  // The bootstrap object has no "hang": these are refused at once and must be answered.
  peer.send(flood);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(peer.read_frame()) << i;
}

class SmallQueue : public TubPair {
 protected:
  // Limits the tub to 8 incoming calls and a send queue of 2u << 20 = 2097152 bytes.
  static remote::TubOptions options() {
    remote::TubOptions o;
    o.max_incoming_calls = 8;
    o.max_send_queue_bytes = 2u << 20;
    return o;
  }
  SmallQueue() : TubPair(options()) {}
};

// Once request 1 is answered, the raw peer sends 198 echo calls of 256 KiB each, about 49.5 MiB of
// replies, far over the 2 MiB queue, and never reads them. The server must drop that connection,
// leaving only the fixture client's.
TEST_F(SmallQueue, PeerThatNeverReadsIsDroppedNotBuffered) {
  auto ref = connect();
  remote::Furl parsed = remote::parse_furl(furl);
  RawPeer peer(io, port);
  ASSERT_TRUE(peer.handshake());
  // Get a reference id for the service, then ask for big echoes and never read them.
  peer.send(encoded(remote::CallMessage{1, 0, "get_object", {Value::bytes(parsed.swissnum)}}));
  ASSERT_TRUE(peer.read_frame());
  std::string payload(256 * 1024, 'x');
  std::string flood;
  for (std::uint64_t i = 2; i < 200; ++i) {
    flood += encoded(remote::CallMessage{i, 1, "echo", {Value::bytes(payload)}});
  }
  // The send ends when the server drops the connection.
  peer.send(flood);
  // Waits up to 20 s for the count to fall to the fixture client's single connection.
  EXPECT_TRUE(run_until(io, [&] { return server->connection_count() == 1; }, 20));
  // The well-behaved client keeps its connection.
  EXPECT_EQ(call(ref, "add", {Value::integer(1), Value::integer(2)}).as_int64(), 3);
}

class HangingCalls : public TubPair {
 protected:
  static remote::TubOptions options() {
    remote::TubOptions o;
    o.max_incoming_calls = 8;
    return o;
  }
  HangingCalls() : TubPair(options()) {}
};

// 21 calls share one connection with a limit of 8. The first eight hang calls start, and the other
// twelve and the ping queue behind them, so nothing finishes within 0.5 s.
TEST_F(HangingCalls, CallsBeyondTheLimitWaitInOrderAndClosingCancelsTheHandlers) {
  auto ref = connect();
  auto receiver = std::make_shared<Receiver>();
  call(ref, "keep", {Value::local(receiver)});
  int finished = 0;
  for (int i = 0; i < 20; ++i) {
    // The handler counts each completion, whether the call succeeded or failed.
    asio::co_spawn(io, ref.call("hang"), [&](std::exception_ptr, Value) { ++finished; });
  }
  asio::co_spawn(io, ref.call("ping"), [&](std::exception_ptr, Value) { ++finished; });
  run_until(io, [] { return false; }, 0.5);
  // Eight handlers run; the other calls wait their turn, the ping behind the hanging calls.
  EXPECT_EQ(service->hangs_started, 8);
  EXPECT_EQ(finished, 0);
  // Another peer is not affected, and the saturated connection still reads: the server's
  // own call to the client's receiver gets its answer over it.
  remote::Tub other(io.get_executor(), clock, remote::Identity::ephemeral());
  run(other.start());
  auto ref2 = run(other.get_reference(furl, &test_service_schema()));
  EXPECT_EQ(call(ref2, "add", {Value::integer(2), Value::integer(2)}).as_int64(), 4);
  // The server calls the receiver kept earlier over the saturated connection, and the expected
  // result is the argument 5.
  EXPECT_EQ(call(ref2, "call_kept", {Value::integer(5)}).as_int64(), 5);
  EXPECT_EQ(receiver->received.size(), 1u);
  // The held calls never start; the running handlers are cancelled, not left behind.
  run(server->stop());
  // All 21 calls complete after the stop: the 8 cancelled handlers and the 13 held calls.
  EXPECT_TRUE(run_until(io, [&] { return finished == 21; }));
  EXPECT_TRUE(run_until(io, [&] { return service->hangs_ended == 8; }));
  // None of the held calls started during shutdown, so the count is still 8.
  EXPECT_EQ(service->hangs_started, 8);
}

// A 30-second disconnect timeout measured on a ManualClock that starts at 1000 and is shared by
// every test of this fixture.
class Timeouts : public TubPair {
 protected:
  static remote::TubOptions options() {
    remote::TubOptions o;
    o.disconnect_timeout = 30;
    return o;
  }
  Timeouts() : TubPair(options(), &manual) {}
  // Static, so it already exists when the TubPair base, which receives its address, is
  // constructed.
  static inline runtime::ManualClock manual{1000};
};

// Ten steps of 5 move the manual clock 50 seconds, past the 30-second timeout. The silent raw peer
// is dropped, while chatty, with a keepalive of 10, stays connected.
TEST_F(Timeouts, SilentPeerIsDroppedAndKeepAliveKeepsAnIdleClientConnected) {
  RawPeer silent(io, port);
  ASSERT_TRUE(silent.handshake());

  remote::TubOptions keepalive;
  keepalive.keepalive = 10;
  remote::Tub chatty(io.get_executor(), clock, remote::Identity::ephemeral(), keepalive);
  run(chatty.start());
  auto ref = run(chatty.get_reference(furl, &test_service_schema()));
  // Both the raw peer's connection and chatty's must be up before time moves.
  ASSERT_TRUE(run_until(io, [&] { return server->connection_count() == 2; }));

  for (int step = 0; step < 10; ++step) {
    manual.advance(5);
    // Running the loop 50 ms after each advance lets the timers it fired do their work.
    run_until(io, [] { return false; }, 0.05);
  }
  // The server should already have closed the silent peer, so a 1-second wait is enough.
  EXPECT_TRUE(silent.closed_by_server(1));
  EXPECT_TRUE(ref.connected());
  EXPECT_EQ(server->connection_count(), 1u);
  EXPECT_EQ(call(ref, "add", {Value::integer(2), Value::integer(3)}).as_int64(), 5);
}

}  // namespace
}  // namespace remote_test

/*
 * Defines the three interface schemas and the objects that serve them. Each constructor passes its
 * schema to Referenceable and binds each method name through define to a coroutine that receives
 * the argument vector. Handlers read arguments by position, in the order the schema declares them,
 * so changing a schema's argument list means changing the indexes used in the matching handler.
 * Several handlers update public counters on TestService, such as bytes_written, pings,
 * hangs_started and disconnects_seen, or the kept list, which in-process tests can then inspect.
 */
#include "test_service.hpp"

#include "remote/failure.hpp"

#include <filesystem>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace remote_test {

namespace asio = boost::asio;
using remote::Constraint;
using remote::MethodSchema;
using remote::Value;

// A function-local static is built on the first call and returned by reference, so every Counter
// and every Constraint::reference(counter_schema()) shares one schema object, and
// test_service_schema can use this schema without any concern about initialisation order.
const remote::InterfaceSchema& counter_schema() {
  static const remote::InterfaceSchema schema(
      "RICounter.test.varno", {MethodSchema{"increment", {}, Constraint::integer()}});
  return schema;
}

const remote::InterfaceSchema& receiver_schema() {
  static const remote::InterfaceSchema schema(
      "RIReceiver.test.varno",
      {MethodSchema{"receive", {{"value", Constraint::any()}}, Constraint::any()}});
  return schema;
}

const remote::InterfaceSchema& test_service_schema() {
  static const remote::InterfaceSchema schema(
      "RITestService.test.varno",
      {
          MethodSchema{"echo", {{"value", Constraint::any()}}, Constraint::any()},
          MethodSchema{"add",
                       {{"a", Constraint::integer()}, {"b", Constraint::integer()}},
                       Constraint::integer()},
          MethodSchema{"fail", {{"text", Constraint::text(100)}}, Constraint::none()},
          // Fails with a failure of a kind nobody declared: `how` is "runtime_error" or
          // "filesystem_error".
          MethodSchema{"fail_undeclared", {{"how", Constraint::text(100)}}, Constraint::none()},
          MethodSchema{"write",
                       {{"offset", Constraint::non_negative_integer()}, {"data", Constraint::bytes()}},
                       Constraint::none()},
          MethodSchema{"limited", {{"data", Constraint::bytes(16)}}, Constraint::none()},
          MethodSchema{"make_counter", {}, Constraint::reference(counter_schema())},
          MethodSchema{"call_back",
                       {{"receiver", Constraint::reference(receiver_schema())},
                        {"value", Constraint::any()}},
                       Constraint::any()},
          MethodSchema{"give_back", {{"ref", Constraint::any_reference()}},
                       Constraint::any_reference()},
          MethodSchema{"keep", {{"ref", Constraint::any_reference()}}, Constraint::none()},
          // Sends `value` to the receiver kept last and returns its answer.
          MethodSchema{"call_kept", {{"value", Constraint::any()}}, Constraint::any()},
          MethodSchema{"drop_kept", {}, Constraint::none()},
          MethodSchema{"watch", {{"ref", Constraint::any_reference()}}, Constraint::none()},
          MethodSchema{"disconnects", {}, Constraint::integer()},
          MethodSchema{"hang", {}, Constraint::none()},
          MethodSchema{"ping", {}, Constraint::none()},
          // Answers after 50 ms.
          MethodSchema{"pause", {}, Constraint::none()},
          // Declares a small result but returns a large one: the sender must refuse it.
          MethodSchema{"bad_result", {}, Constraint::bytes(4)},
      });
  return schema;
}

Counter::Counter() : Referenceable(counter_schema()) {
  define("increment", [this](std::vector<Value>) -> asio::awaitable<Value> {
    // The count is incremented before it is returned, so the first call gives 1.
    co_return Value::integer(++count);
  });
}

Receiver::Receiver() : Referenceable(receiver_schema()) {
  define("receive", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    // args[0] is the value argument; each call stores one value, which is how the test sees
    // received.size() equal to 1 after a single call_back.
    received.push_back(args[0]);
    co_return args[0];
  });
}

TestService::TestService() : Referenceable(test_service_schema()) {
  // Declaring the kind is what lets a TestFailure reach callers under the kind
  // "remote_test.TestFailure" with its own text.
  remote::declare_failure_kind<TestFailure>();
  define("echo", [](std::vector<Value> args) -> asio::awaitable<Value> { co_return args[0]; });
  define("add", [](std::vector<Value> args) -> asio::awaitable<Value> {
    co_return Value::integer(args[0].as_int64() + args[1].as_int64());
  });
  define("fail", [](std::vector<Value> args) -> asio::awaitable<Value> {
    throw TestFailure(args[0].as_text());
    // This unreachable co_return makes the lambda a coroutine, so the throw happens when the call
    // is awaited rather than when the handler is invoked.
    co_return Value();
  });
  define("fail_undeclared", [](std::vector<Value> args) -> asio::awaitable<Value> {
    if (args[0].as_text() == "filesystem_error") {
      // Both branches throw types that this constructor does not declare as failure kinds, and
      // both messages contain a file path.
      throw std::filesystem::filesystem_error(
          "cannot open", std::filesystem::path("/srv/secret/node/private/key"),
          std::make_error_code(std::errc::permission_denied));
    }
    throw std::runtime_error("cannot open /srv/secret/node/private/key");
    co_return Value();
  });
  define("write", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    // Only the length of data (args[1]) is counted; offset is accepted but not used.
    bytes_written += args[1].as_bytes().size();
    co_return Value();
  });
  // The body does nothing; calls to it are about bytes(16) refusing arguments longer than 16
  // bytes.
  define("limited", [](std::vector<Value>) -> asio::awaitable<Value> { co_return Value(); });
  define("make_counter", [](std::vector<Value>) -> asio::awaitable<Value> {
    co_return Value::local(std::make_shared<Counter>());
  });
  define("call_back", [](std::vector<Value> args) -> asio::awaitable<Value> {
    std::vector<Value> forwarded;
    forwarded.push_back(args[1]);
    // The value is forwarded to the caller's receiver, and the receiver's answer is returned, so
    // call_back(receiver, 5) yields 5.
    co_return co_await args[0].as_remote().call("receive", std::move(forwarded));
  });
  define("give_back", [](std::vector<Value> args) -> asio::awaitable<Value> { co_return args[0]; });
  define("keep", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    kept.push_back(args[0].as_remote());
    co_return Value();
  });
  define("call_kept", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    // The reference is copied before the await, so a drop_kept that clears kept during the call
    // does not take the target away from this call.
    remote::RemoteReference target = kept.back();
    std::vector<Value> forwarded;
    forwarded.push_back(args[0]);
    co_return co_await target.call("receive", std::move(forwarded));
  });
  define("drop_kept", [this](std::vector<Value>) -> asio::awaitable<Value> {
    kept.clear();
    co_return Value();
  });
  define("watch", [this](std::vector<Value> args) -> asio::awaitable<Value> {
    // Each disconnect notification of a watched reference adds one to disconnects_seen.
    args[0].as_remote().notify_on_disconnect([this] { ++disconnects_seen; });
    co_return Value();
  });
  define("disconnects", [this](std::vector<Value>) -> asio::awaitable<Value> {
    co_return Value::integer(disconnects_seen);
  });
  // Waits until cancelled.
  define("hang", [this](std::vector<Value>) -> asio::awaitable<Value> {
    ++hangs_started;
    // A timer set to time_point::max never expires on its own, so only cancellation ends the wait;
    // redirect_error absorbs the cancellation error, and hangs_ended therefore counts hangs that
    // were cancelled.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    ++hangs_ended;
    co_return Value();
  });
  define("ping", [this](std::vector<Value>) -> asio::awaitable<Value> {
    ++pings;
    co_return Value();
  });
  define("pause", [](std::vector<Value>) -> asio::awaitable<Value> {
    // The 50 ms runs on a real steady_timer, not on the tub's clock, so advancing a manual clock
    // does not shorten it.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return Value();
  });
  define("bad_result", [](std::vector<Value>) -> asio::awaitable<Value> {
    // 100 bytes against the declared bytes(4) result.
    co_return Value::bytes(std::string(100, 'x'));
  });
}

}  // namespace remote_test

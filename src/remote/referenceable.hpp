#pragma once
// Referenceable: the base of every object that remote callers can reach.
//
// An object declares the interface it implements (its schema) and a handler per method.
// A handler runs on the event loop only after the arguments satisfied the method's
// constraints; its result is checked against the result constraint before it is sent.
// A handler failure reaches the caller as a RemoteFailure carrying failure_kind_name()
// of the exception, with its what() text only for a declared failure kind (see
// declare_failure_kind in failure.hpp), so declared failures must keep secrets out of their
// texts.
//
// Calls of one connection start in the order they arrive; a handler that completes without
// suspending runs to completion before the next call starts, one that suspends lets later
// calls run meanwhile. When the connection closes, handlers still running are cancelled
// (terminal cancellation of their coroutine: the operation they wait on ends with
// operation_aborted, and so does any later co_await).
//
// Objects are held by std::shared_ptr; a tub keeps an object alive while it is
// registered under a swissnum or while some connected peer holds a reference to it.

#include "remote/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace remote {

class InterfaceSchema;
struct MethodSchema;

class Referenceable {
 public:
  using Handler = std::function<boost::asio::awaitable<Value>(std::vector<Value> args)>;

  // `schema` must outlive the object.
  explicit Referenceable(const InterfaceSchema& schema);
  virtual ~Referenceable();
  Referenceable(const Referenceable&) = delete;
  Referenceable& operator=(const Referenceable&) = delete;

  const InterfaceSchema& schema() const { return schema_; }

  // Runs the handler of `method` (a method of schema()) with checked arguments. The default
  // runs the handler given to define(); a method without one fails the call.
  virtual boost::asio::awaitable<Value> remote_call(const MethodSchema& method,
                                                    std::vector<Value> args);

 protected:
  // Sets the handler of `method`, which must be a method of schema(). The handler must not
  // outlive the object (capturing `this` is fine: calls keep the object alive).
  void define(const std::string& method, Handler handler);

 private:
  const InterfaceSchema& schema_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace remote

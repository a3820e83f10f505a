/*
 * Dispatches remote calls to the handlers registered by name through define.
 */
#include "remote/referenceable.hpp"

#include "ferrowind/util/assert.hpp"
#include "remote/failure.hpp"
#include "remote/interface.hpp"


namespace remote {

Referenceable::Referenceable(const InterfaceSchema& schema) : schema_(schema) {}

Referenceable::~Referenceable() = default;

boost::asio::awaitable<Value> Referenceable::remote_call(const MethodSchema& method,
                                                         std::vector<Value> args) {
  auto it = handlers_.find(method.name);
  if (it == handlers_.end()) {
    // Handlers are looked up by method name; a method with none fails the call with kind
    // remote.UnknownMethod.
    throw RemoteFailure("remote.UnknownMethod", "method " + method.name + " is not implemented");
  }
  co_return co_await it->second(std::move(args));
}

void Referenceable::define(const std::string& method, Handler handler) {
  FERROWIND_ASSERT_MSG(schema_.find(method) != nullptr, "handler for a method the schema lacks");
  // Defining the same method again replaces its handler.
  handlers_[method] = std::move(handler);
}

}  // namespace remote

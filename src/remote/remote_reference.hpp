#pragma once
// RemoteReference: the caller's handle on an object that lives in another tub.
//
// A RemoteReference is cheap to copy; all copies name the same remote object. When the
// last copy goes away the remote side is told it may release the object. Calls are
// coroutines on the tub's event loop; all methods must be called on that thread.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace remote {

class Value;
class InterfaceSchema;

namespace detail {
class ImportedObject;
}

// Identifies one disconnect notification so that it can be withdrawn.
using DisconnectToken = std::uint64_t;

class RemoteReference {
 public:
  // A null reference: every call fails with DeadReferenceError.
  RemoteReference() = default;
  explicit RemoteReference(std::shared_ptr<detail::ImportedObject> imported);

  bool valid() const { return imported_ != nullptr; }

  // Calls `method` with positional `args`. When the reference knows its interface schema
  // the arguments are checked before anything is sent (Violation) and the result after it
  // arrives (Violation); the remote side checks them again. Failures: RemoteFailure for a
  // failure of the remote handler (or the remote side refusing the call),
  // DeadReferenceError when the connection is gone or is lost before the answer arrives.
  // Cancelling the awaiting coroutine does not withdraw a call that was already sent.
  boost::asio::awaitable<Value> call(std::string method, std::vector<Value> args) const;
  // A call without arguments.
  boost::asio::awaitable<Value> call(std::string method) const;

  // The remote interface name the object declared ("" for a null reference).
  const std::string& interface_name() const;
  // The schema the calls are checked against, or nullptr when the caller did not say
  // which interface it expects.
  const InterfaceSchema* schema() const;
  // The tub ID of the tub that holds the object.
  const std::string& tub_id() const;
  bool connected() const;
  // The address of the peer tub's end of the connection: "host:port" for IPv4, else the
  // address alone; "?" when unknown or gone.
  std::string remote_address() const;
  // Seconds since the epoch (of the tub's clock) when data last arrived on the connection.
  double last_received_time() const;

  // Calls `fn` once, from the event loop (never from inside this call), when the connection
  // that carries this reference is lost, or soon when it is already gone. The token
  // withdraws it. A null reference has no connection and no loop: nothing is called.
  DisconnectToken notify_on_disconnect(std::function<void()> fn) const;
  void dont_notify_on_disconnect(DisconnectToken token) const;

  // Both name the same remote object over the same connection.
  friend bool operator==(const RemoteReference& a, const RemoteReference& b) {
    return a.imported_ == b.imported_;
  }

  const std::shared_ptr<detail::ImportedObject>& imported() const { return imported_; }

 private:
  std::shared_ptr<detail::ImportedObject> imported_;
};

}  // namespace remote

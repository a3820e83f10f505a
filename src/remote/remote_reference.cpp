/*
 * Implements RemoteReference as a thin wrapper over a shared ImportedObject. Each accessor locks
 * the object's weak channel and falls back to a fixed value when the reference is null or the
 * connection is gone. Calls go through the channel after optional schema checks.
 */
#include "remote/remote_reference.hpp"

#include "remote/failure.hpp"
#include "remote/interface.hpp"
#include "remote/reference_table.hpp"
#include "remote/value.hpp"

#include <boost/asio/post.hpp>

namespace remote {

namespace {
// Lives for the whole program, so accessors can return a reference to it for null or disconnected
// references.
const std::string empty;
}

RemoteReference::RemoteReference(std::shared_ptr<detail::ImportedObject> imported)
    : imported_(std::move(imported)) {}

boost::asio::awaitable<Value> RemoteReference::call(std::string method,
                                                    std::vector<Value> args) const {
  // Keep the object alive for the whole call, even if the caller drops its copy.
  auto imported = imported_;
  auto channel = imported ? imported->channel.lock() : nullptr;
  // Checked before the schema, so a dead reference fails with DeadReferenceError even for an
  // unknown method name.
  if (!channel || !channel->connected()) throw DeadReferenceError("Connection was lost");
  const MethodSchema* schema = nullptr;
  // Without a schema nothing is checked locally, and call_object receives nullptr.
  if (imported->schema) {
    schema = imported->schema->find(method);
    if (!schema) {
      throw Violation(imported->schema->name() + " has no method " + method);
    }
    schema->check_arguments(args);
  }
  co_return co_await channel->call_object(imported->id, std::move(method), std::move(args),
                                          schema);
}

boost::asio::awaitable<Value> RemoteReference::call(std::string method) const {
  // Forwards with an empty argument list, so schema checks still apply.
  return call(std::move(method), std::vector<Value>{});
}

const std::string& RemoteReference::interface_name() const {
  return imported_ ? imported_->interface_name : empty;
}

const InterfaceSchema* RemoteReference::schema() const {
  return imported_ ? imported_->schema : nullptr;
}

const std::string& RemoteReference::tub_id() const {
  auto channel = imported_ ? imported_->channel.lock() : nullptr;
  return channel ? channel->peer_tub_id() : empty;
}

bool RemoteReference::connected() const {
  auto channel = imported_ ? imported_->channel.lock() : nullptr;
  return channel && channel->connected();
}

std::string RemoteReference::remote_address() const {
  auto channel = imported_ ? imported_->channel.lock() : nullptr;
  return channel ? channel->remote_address() : "?";
}

double RemoteReference::last_received_time() const {
  auto channel = imported_ ? imported_->channel.lock() : nullptr;
  return channel ? channel->last_received_time() : 0.0;
}

DisconnectToken RemoteReference::notify_on_disconnect(std::function<void()> fn) const {
  // A null reference has no executor to post to, so fn is dropped.
  if (!imported_) return 0;
  auto channel = imported_->channel.lock();
  if (!channel) {
    // The connection is already gone: the notification still comes from the loop, never
    // from inside this call. Token 0 withdraws nothing.
    boost::asio::post(imported_->executor, std::move(fn));
    return 0;
  }
  return channel->notify_on_disconnect(std::move(fn));
}

void RemoteReference::dont_notify_on_disconnect(DisconnectToken token) const {
  auto channel = imported_ ? imported_->channel.lock() : nullptr;
  // With the channel gone there is nothing to withdraw.
  if (channel) channel->dont_notify_on_disconnect(token);
}

}  // namespace remote

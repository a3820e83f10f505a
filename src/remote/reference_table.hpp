#pragma once
// The per-connection tables of references.
//
// Exports: local objects this side has sent to the peer. Each has a connection-local id
// (1, 2, ...; 0 is the tub's bootstrap object) and a count of how many times it was sent.
// The peer answers with decref(id, n) when it has dropped n of them; at zero the entry and
// its strong reference go.
//
// Imports: remote objects the peer has sent to us, one ImportedObject per id, counting the
// times it arrived. When the last RemoteReference to it is dropped the count is returned
// to the peer in one decref. Crossing messages are safe: the exporter keeps the entry
// until every sent copy has been returned.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "remote/remote_reference.hpp"

namespace remote {

class Referenceable;
class Value;
class InterfaceSchema;
struct MethodSchema;

namespace detail {

// What a RemoteReference needs from the connection that carries it.
class Channel {
 public:
  virtual ~Channel() = default;
  // Sends a call and waits for its answer. `method` is the schema of the method when known;
  // the result is checked against it.
  virtual boost::asio::awaitable<Value> call_object(std::uint64_t object_id, std::string method,
                                                    std::vector<Value> args,
                                                    const MethodSchema* schema) = 0;
  virtual void release_import(std::uint64_t object_id, std::uint64_t count) = 0;
  virtual bool connected() const = 0;
  virtual const std::string& peer_tub_id() const = 0;
  // "host:port" of an IPv4 peer, else the peer's address; "?" when unknown.
  virtual std::string remote_address() const = 0;
  virtual double last_received_time() const = 0;
  virtual DisconnectToken notify_on_disconnect(std::function<void()> fn) = 0;
  virtual void dont_notify_on_disconnect(DisconnectToken token) = 0;
};

class ImportedObject {
 public:
  ImportedObject(std::weak_ptr<Channel> channel, boost::asio::any_io_executor executor,
                 std::uint64_t id, std::string interface_name);
  ~ImportedObject();
  ImportedObject(const ImportedObject&) = delete;
  ImportedObject& operator=(const ImportedObject&) = delete;

  std::weak_ptr<Channel> channel;
  // The loop of the connection, which outlives it (disconnect notifications are posted here).
  boost::asio::any_io_executor executor;
  std::uint64_t id;
  std::string interface_name;
  const InterfaceSchema* schema = nullptr;
  std::uint64_t received = 1;
};

class ExportTable {
 public:
  // The id under which `object` is sent, adding it (or counting one more send).
  std::uint64_t add(const std::shared_ptr<Referenceable>& object);
  // The object sent under `id`, or nullptr.
  std::shared_ptr<Referenceable> find(std::uint64_t id) const;
  // The id of an object already exported, without counting a send.
  std::optional<std::uint64_t> id_of(const Referenceable* object) const;
  // Applies a decref from the peer; false when the peer returned more than it was sent.
  // Also takes back a sending that never reached the peer (a message refused after it was
  // encoded).
  bool release(std::uint64_t id, std::uint64_t count);
  bool contains(const Referenceable* object) const { return by_object_.count(object) > 0; }
  std::size_t size() const { return by_id_.size(); }
  void clear();

 private:
  struct Entry {
    std::shared_ptr<Referenceable> object;
    std::uint64_t sent = 0;
  };
  std::map<std::uint64_t, Entry> by_id_;
  std::map<const Referenceable*, std::uint64_t> by_object_;
  std::uint64_t next_id_ = 1;
};

class ImportTable {
 public:
  // The reference for a my-ref the peer sent (one more arrival of a known id, or a new
  // import). A known id announced with a different interface name is a protocol fault:
  // nullptr.
  std::shared_ptr<ImportedObject> arrive(const std::shared_ptr<Channel>& channel,
                                         const boost::asio::any_io_executor& executor,
                                         std::uint64_t id, const std::string& interface_name);
  void forget(std::uint64_t id) { by_id_.erase(id); }
  std::size_t size() const { return by_id_.size(); }

 private:
  std::map<std::uint64_t, std::weak_ptr<ImportedObject>> by_id_;
};

}  // namespace detail
}  // namespace remote

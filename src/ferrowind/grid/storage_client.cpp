/*
 * Turns each IStorageServer call into a remote call on the server's RIStorageServer object and
 * turns the reply back into client types. Each method builds its argument list, then asks
 * reference() for the current reference, then awaits the call. The anonymous helpers and
 * client_tw_vectors_to_value do the wire conversion: share-number sets go out as set values, and
 * share-keyed dicts come back as maps. No state is kept between calls apart from the callback that
 * supplies the reference.
 */
#include "ferrowind/grid/storage_client.hpp"

#include "ferrowind/storage/storage_schema.hpp"
#include "remote/failure.hpp"
#include "runtime/log.hpp"

namespace ferrowind::grid {

namespace asio = boost::asio;
using remote::Value;

namespace {

// Because the input is a std::set, the items go out in ascending order with no duplicates; for
// example {3, 1} is sent as the set of 1 and 3.
Value share_numbers(const std::set<std::uint32_t>& numbers) {
  std::vector<Value> items;
  for (std::uint32_t n : numbers) items.push_back(Value::unsigned_integer(n));
  return Value::set(std::move(items));
}

// Reads a dict value keyed by share number into a map of remote references, casting each key to 32
// bits. allocate_buckets uses it for its writers and get_buckets for its readers.
std::map<std::uint32_t, remote::RemoteReference> references_by_share(const Value& dict) {
  std::map<std::uint32_t, remote::RemoteReference> result;
  for (const auto& [key, value] : dict.entries()) {
    result.emplace(static_cast<std::uint32_t>(key.as_uint64()), value.as_remote());
  }
  return result;
}

}  // namespace

AnonymousStorageServer::AnonymousStorageServer(
    std::function<remote::RemoteReference()> current_reference)
    : current_reference_(std::move(current_reference)) {}

// Asks the callback again on every call, so a reconnect between calls is picked up. An invalid
// reference fails right away with DeadReferenceError and no remote call is made.
remote::RemoteReference AnonymousStorageServer::reference() const {
  remote::RemoteReference reference = current_reference_();
  if (!reference.valid()) throw remote::DeadReferenceError("the server is not connected");
  return reference;
}

// The reply is returned as it arrives, with no check of its form.
asio::awaitable<Value> AnonymousStorageServer::get_version() {
  remote::RemoteReference server = reference();
  co_return co_await server.call("get_version");
}

asio::awaitable<AllocatedBuckets> AnonymousStorageServer::allocate_buckets(
    std::string storage_index, std::string renew_secret, std::string cancel_secret,
    std::set<std::uint32_t> sharenums, std::uint64_t allocated_size,
    std::shared_ptr<remote::Referenceable> canary) {
  std::vector<Value> args;
  args.push_back(Value::bytes(storage_index));
  args.push_back(Value::bytes(renew_secret));
  args.push_back(Value::bytes(cancel_secret));
  args.push_back(share_numbers(sharenums));
  args.push_back(Value::unsigned_integer(allocated_size));
  args.push_back(Value::local(std::move(canary)));
  remote::RemoteReference server = reference();
  // The reply is a two-item sequence: the share numbers the server already holds, then a dict from
  // share number to bucket writer.
  Value result = co_await server.call("allocate_buckets", std::move(args));
  AllocatedBuckets buckets;
  for (const Value& n : result.items().at(0).items()) {
    buckets.already_have.insert(static_cast<std::uint32_t>(n.as_uint64()));
  }
  buckets.writers = references_by_share(result.items().at(1));
  co_return buckets;
}

asio::awaitable<void> AnonymousStorageServer::add_lease(std::string storage_index,
                                                        std::string renew_secret,
                                                        std::string cancel_secret) {
  std::vector<Value> args;
  args.push_back(Value::bytes(storage_index));
  args.push_back(Value::bytes(renew_secret));
  args.push_back(Value::bytes(cancel_secret));
  remote::RemoteReference server = reference();
  co_await server.call("add_lease", std::move(args));
}

asio::awaitable<std::map<std::uint32_t, remote::RemoteReference>>
AnonymousStorageServer::get_buckets(std::string storage_index) {
  std::vector<Value> args;
  args.push_back(Value::bytes(storage_index));
  remote::RemoteReference server = reference();
  Value result = co_await server.call("get_buckets", std::move(args));
  co_return references_by_share(result);
}

// The shares go out as a list, not a set, so their order and any repeats are kept as the caller
// gave them.
asio::awaitable<storage::SlotReadResult> AnonymousStorageServer::slot_readv(
    std::string storage_index, std::vector<std::uint32_t> shares, storage::ReadVector readv) {
  std::vector<Value> numbers;
  for (std::uint32_t n : shares) numbers.push_back(Value::unsigned_integer(n));
  std::vector<Value> args;
  args.push_back(Value::bytes(storage_index));
  args.push_back(Value::list(std::move(numbers)));
  args.push_back(storage::read_vector_to_value(readv));
  remote::RemoteReference server = reference();
  Value result = co_await server.call("slot_readv", std::move(args));
  co_return storage::read_result_from_value(result);
}

// The secrets are sent as one three-item tuple in the fixed order write enabler, renew secret,
// cancel secret.
asio::awaitable<std::pair<bool, storage::SlotReadResult>>
AnonymousStorageServer::slot_testv_and_readv_and_writev(
    std::string storage_index, storage::SlotSecrets secrets,
    std::map<std::uint32_t, ClientTestAndWriteVectors> tw_vectors, storage::ReadVector r_vector) {
  std::vector<Value> args;
  args.push_back(Value::bytes(storage_index));
  args.push_back(Value::tuple({Value::bytes(secrets.write_enabler),
                               Value::bytes(secrets.renew_secret),
                               Value::bytes(secrets.cancel_secret)}));
  args.push_back(client_tw_vectors_to_value(std::move(tw_vectors)));
  args.push_back(storage::read_vector_to_value(r_vector));
  remote::RemoteReference server = reference();
  Value result = co_await server.call("slot_testv_and_readv_and_writev", std::move(args));
  // Item 0 of the reply is the flag from the test vectors and item 1 is the read result, which is
  // converted the same way as in slot_readv.
  co_return std::make_pair(result.items().at(0).as_bool(),
                           storage::read_result_from_value(result.items().at(1)));
}

asio::awaitable<void> AnonymousStorageServer::advise_corrupt_share(std::string share_type,
                                                                   std::string storage_index,
                                                                   std::uint32_t shnum,
                                                                   std::string reason) {
  // The try block covers building the arguments and fetching the reference as well as the call, so
  // a missing connection is also only logged. The coroutine then finishes normally.
  try {
    std::vector<Value> args;
    args.push_back(Value::bytes(share_type));
    args.push_back(Value::bytes(storage_index));
    args.push_back(Value::unsigned_integer(shnum));
    args.push_back(Value::bytes(reason));
    remote::RemoteReference server = reference();
    co_await server.call("advise_corrupt_share", std::move(args));
  } catch (const std::exception& e) {
    runtime::log_msg(std::string("Error from remote call to advise_corrupt_share: ") + e.what(),
                     runtime::Level::UNUSUAL, "varno.storage_broker");
  }
}

// Takes the map by value and moves each share's data into the wire entry. Each test vector becomes
// (offset, length, "eq", specimen), and new_length passes through unchanged, including when it is
// empty.
Value client_tw_vectors_to_value(std::map<std::uint32_t, ClientTestAndWriteVectors> tw_vectors) {
  std::map<std::uint32_t, storage::TestAndWriteVectors> wire;
  for (auto& [shnum, tw] : tw_vectors) {
    storage::TestAndWriteVectors entry;
    for (const ClientTestVector& t : tw.test) {
      entry.test.push_back(storage::TestVectorEntry{t.offset, t.length, "eq", t.specimen});
    }
    entry.data = std::move(tw.data);
    entry.new_length = tw.new_length;
    wire.emplace(shnum, std::move(entry));
  }
  return storage::tw_vectors_to_value(std::move(wire));
}

}  // namespace ferrowind::grid

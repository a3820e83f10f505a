#pragma once
// IStorageServer: how the upload, download and mutable-file code talks to one storage
// server, whatever the storage system behind it (a plugin's client, the anonymous
// interface). AnonymousStorageServer is the pass-through to a server's remote
// RIStorageServer object (see ferrowind/storage/storage_schema.hpp for what the server
// accepts), with two differences from calling the remote object directly:
//  - test vectors are given as (offset, length, specimen) and sent with the one operator
//    "eq";
//  - a failure of advise_corrupt_share is logged ("Error from remote call to
//    advise_corrupt_share") and swallowed: a corruption report is advice.
// Every call goes to the server's current reference; without one (never connected, or
// stopped) it fails with remote::DeadReferenceError, and a lost connection fails pending
// calls the same way. All on the event loop.

#include "ferrowind/storage/mutable.hpp"
#include "ferrowind/storage/storage_server.hpp"
#include "remote/referenceable.hpp"
#include "remote/remote_reference.hpp"
#include "remote/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ferrowind::grid {

// A test vector entry as the client states it; the operator is always "eq".
struct ClientTestVector {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string specimen;
};

struct ClientTestAndWriteVectors {
  std::vector<ClientTestVector> test;
  storage::DataVector data;
  std::optional<std::uint64_t> new_length;
};

struct AllocatedBuckets {
  std::set<std::uint32_t> already_have;
  // Share number to a reference to the server's RIBucketWriter object.
  std::map<std::uint32_t, remote::RemoteReference> writers;
};

class IStorageServer {
 public:
  virtual ~IStorageServer() = default;
  // The server's version record (a dict with byte-string keys).
  virtual boost::asio::awaitable<remote::Value> get_version() = 0;
  virtual boost::asio::awaitable<AllocatedBuckets> allocate_buckets(
      std::string storage_index, std::string renew_secret, std::string cancel_secret,
      std::set<std::uint32_t> sharenums, std::uint64_t allocated_size,
      std::shared_ptr<remote::Referenceable> canary) = 0;
  virtual boost::asio::awaitable<void> add_lease(std::string storage_index,
                                                 std::string renew_secret,
                                                 std::string cancel_secret) = 0;
  // Share number to a reference to the server's RIBucketReader object.
  virtual boost::asio::awaitable<std::map<std::uint32_t, remote::RemoteReference>> get_buckets(
      std::string storage_index) = 0;
  virtual boost::asio::awaitable<storage::SlotReadResult> slot_readv(
      std::string storage_index, std::vector<std::uint32_t> shares, storage::ReadVector readv) = 0;
  virtual boost::asio::awaitable<std::pair<bool, storage::SlotReadResult>>
  slot_testv_and_readv_and_writev(std::string storage_index, storage::SlotSecrets secrets,
                                  std::map<std::uint32_t, ClientTestAndWriteVectors> tw_vectors,
                                  storage::ReadVector r_vector) = 0;
  virtual boost::asio::awaitable<void> advise_corrupt_share(std::string share_type,
                                                            std::string storage_index,
                                                            std::uint32_t shnum,
                                                            std::string reason) = 0;
};

class AnonymousStorageServer final : public IStorageServer {
 public:
  // `current_reference` answers the server's current reference (invalid when there is
  // none); it is asked at every call.
  explicit AnonymousStorageServer(std::function<remote::RemoteReference()> current_reference);

  boost::asio::awaitable<remote::Value> get_version() override;
  boost::asio::awaitable<AllocatedBuckets> allocate_buckets(
      std::string storage_index, std::string renew_secret, std::string cancel_secret,
      std::set<std::uint32_t> sharenums, std::uint64_t allocated_size,
      std::shared_ptr<remote::Referenceable> canary) override;
  boost::asio::awaitable<void> add_lease(std::string storage_index, std::string renew_secret,
                                         std::string cancel_secret) override;
  boost::asio::awaitable<std::map<std::uint32_t, remote::RemoteReference>> get_buckets(
      std::string storage_index) override;
  boost::asio::awaitable<storage::SlotReadResult> slot_readv(std::string storage_index,
                                                             std::vector<std::uint32_t> shares,
                                                             storage::ReadVector readv) override;
  boost::asio::awaitable<std::pair<bool, storage::SlotReadResult>> slot_testv_and_readv_and_writev(
      std::string storage_index, storage::SlotSecrets secrets,
      std::map<std::uint32_t, ClientTestAndWriteVectors> tw_vectors,
      storage::ReadVector r_vector) override;
  boost::asio::awaitable<void> advise_corrupt_share(std::string share_type,
                                                    std::string storage_index, std::uint32_t shnum,
                                                    std::string reason) override;

 private:
  remote::RemoteReference reference() const;
  std::function<remote::RemoteReference()> current_reference_;
};

// The wire form of client test-and-write vectors: every test entry with operator "eq". The
// data moves into the value uncopied.
remote::Value client_tw_vectors_to_value(std::map<std::uint32_t, ClientTestAndWriteVectors> tw_vectors);

}  // namespace ferrowind::grid

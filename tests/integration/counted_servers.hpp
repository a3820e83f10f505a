#pragma once
// For the mutable-file tests and benchmark: the broker's servers seen through a storage
// interface that counts what is written (bytes of the data vectors per share, calls) and can
// run a hook before each write (to kill the server's process at that moment, say).

#include "ferrowind/grid/storage_client.hpp"
#include "ferrowind/mutable/server.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace mutable_test {

namespace asio = boost::asio;
using namespace ferrowind;
using namespace ferrowind::mutable_;

// A storage interface that counts the bytes of the data vectors written through it.
class CountingStorage final : public grid::IStorageServer {
 public:
  explicit CountingStorage(std::shared_ptr<grid::IStorageServer> inner) : inner_(std::move(inner)) {}
  asio::awaitable<remote::Value> get_version() override { return inner_->get_version(); }
  asio::awaitable<grid::AllocatedBuckets> allocate_buckets(std::string a, std::string b, std::string c,
                                                           std::set<std::uint32_t> d, std::uint64_t e,
                                                           std::shared_ptr<remote::Referenceable> f) override {
    return inner_->allocate_buckets(std::move(a), std::move(b), std::move(c), std::move(d), e, std::move(f));
  }
  asio::awaitable<void> add_lease(std::string a, std::string b, std::string c) override {
    return inner_->add_lease(std::move(a), std::move(b), std::move(c));
  }
  asio::awaitable<std::map<std::uint32_t, remote::RemoteReference>> get_buckets(std::string a) override {
    return inner_->get_buckets(std::move(a));
  }
  asio::awaitable<storage::SlotReadResult> slot_readv(std::string a, std::vector<std::uint32_t> b,
                                                      storage::ReadVector c) override {
    ++reads;
    return inner_->slot_readv(std::move(a), std::move(b), std::move(c));
  }
  asio::awaitable<std::pair<bool, storage::SlotReadResult>> slot_testv_and_readv_and_writev(
      std::string a, storage::SlotSecrets b, std::map<std::uint32_t, grid::ClientTestAndWriteVectors> c,
      storage::ReadVector d) override {
    ++writes;
    if (before_write) before_write();
    for (const auto& [shnum, v] : c) {
      std::uint64_t call = 0, end = 0;
      for (const auto& piece : v.data) {
        call += piece.second.size();
        largest_piece = std::max<std::uint64_t>(largest_piece, piece.second.size());
        end = std::max<std::uint64_t>(end, piece.first + piece.second.size());
      }
      written[shnum] += call;
      largest_call = std::max(largest_call, call);
      ends[shnum].push_back(end);
    }
    return inner_->slot_testv_and_readv_and_writev(std::move(a), std::move(b), std::move(c), std::move(d));
  }
  asio::awaitable<void> advise_corrupt_share(std::string a, std::string b, std::uint32_t c, std::string d) override {
    return inner_->advise_corrupt_share(std::move(a), std::move(b), c, std::move(d));
  }
  std::map<std::uint32_t, std::uint64_t> written;
  int reads = 0;
  int writes = 0;
  std::uint64_t largest_call = 0;  // data bytes
  std::uint64_t largest_piece = 0;  // bytes of one data vector
  std::map<std::uint32_t, std::vector<std::uint64_t>> ends;  // per call: where its farthest piece ends
  std::function<void()> before_write;

 private:
  std::shared_ptr<grid::IStorageServer> inner_;
};

// A broker server seen through a CountingStorage.
class CountedServer final : public IMutableServer {
 public:
  CountedServer(ServerPtr inner, std::shared_ptr<CountingStorage> storage)
      : inner_(std::move(inner)), storage_(std::move(storage)) {}
  const std::string& get_serverid() const override { return inner_->get_serverid(); }
  std::string get_name() const override { return inner_->get_name(); }
  const std::string& get_lease_seed() const override { return inner_->get_lease_seed(); }
  const std::string& get_write_enabler_seed() const override { return inner_->get_write_enabler_seed(); }
  std::shared_ptr<grid::IStorageServer> get_storage_server() const override { return storage_; }

 private:
  ServerPtr inner_;
  std::shared_ptr<CountingStorage> storage_;
};

// The broker's order with every server counted (the first `limit` of them only).
class CountedSource final : public IServerSource {
 public:
  CountedSource(const IServerSource& inner, std::string_view si, std::size_t limit = 1000) {
    for (const ServerPtr& s : inner.get_servers_for_psi(si)) {
      if (servers.size() == limit) break;
      auto storage = std::make_shared<CountingStorage>(s->get_storage_server());
      storages.push_back(storage);
      servers.push_back(std::make_shared<CountedServer>(s, storage));
    }
  }
  std::vector<ServerPtr> get_servers_for_psi(std::string_view) const override { return servers; }
  std::vector<ServerPtr> servers;
  std::vector<std::shared_ptr<CountingStorage>> storages;
};

}  // namespace mutable_test

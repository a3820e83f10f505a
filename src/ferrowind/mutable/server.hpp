#pragma once
// The storage servers as the mutable-file code sees them, and where their order comes from.
//
// IMutableServer is one server: its ID (the key of every per-server record of a server map),
// its display name, its seeds for lease secrets and write enablers (20-byte node id), and its
// storage interface while connected. IServerSource answers the servers to try for a storage
// index in placement order; BrokerServers is the storage broker's answer
// (StorageFarmBroker::get_servers_for_psi: connected servers, preferred ones first, then by
// permutation hash). Tests give other sources and servers.

#include "ferrowind/grid/storage_client.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowind::grid {
class StorageFarmBroker;
class NativeStorageServer;
}  // namespace ferrowind::grid

namespace ferrowind::mutable_ {

class IMutableServer {
 public:
  virtual ~IMutableServer() = default;
  virtual const std::string& get_serverid() const = 0;
  virtual std::string get_name() const = 0;
  virtual const std::string& get_lease_seed() const = 0;
  virtual const std::string& get_write_enabler_seed() const = 0;
  // nullptr while not connected.
  virtual std::shared_ptr<grid::IStorageServer> get_storage_server() const = 0;
};
using ServerPtr = std::shared_ptr<const IMutableServer>;

class IServerSource {
 public:
  virtual ~IServerSource() = default;
  virtual std::vector<ServerPtr> get_servers_for_psi(std::string_view peer_selection_index) const = 0;
};

// The write enabler a file's writer presents to one server: the write key, then the
// write-enabler master (ssk_write_enabler_master_hash), then the per-server enabler
// (ssk_write_enabler_hash of the master and the server's 20-byte write-enabler seed, its
// node id, which the server also records in every slot it creates).
std::string write_enabler_for(std::string_view writekey, const IMutableServer& server);

// One broker server.
class NativeServer final : public IMutableServer {
 public:
  explicit NativeServer(std::shared_ptr<grid::NativeStorageServer> server);
  const std::string& get_serverid() const override;
  std::string get_name() const override;
  const std::string& get_lease_seed() const override;
  const std::string& get_write_enabler_seed() const override;
  std::shared_ptr<grid::IStorageServer> get_storage_server() const override;

 private:
  std::shared_ptr<grid::NativeStorageServer> server_;
};

// The broker's placement order. The broker must outlive this.
class BrokerServers final : public IServerSource {
 public:
  explicit BrokerServers(const grid::StorageFarmBroker& broker) : broker_(broker) {}
  std::vector<ServerPtr> get_servers_for_psi(std::string_view peer_selection_index) const override;

 private:
  const grid::StorageFarmBroker& broker_;
};

}  // namespace ferrowind::mutable_

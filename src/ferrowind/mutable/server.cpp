/*
 * Wraps the storage broker's servers in the interface the mutable-file code uses, and derives the
 * write enabler a writer presents to one server.
 */
#include "ferrowind/mutable/server.hpp"

#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/hashutil.hpp"

namespace ferrowind::mutable_ {

std::string write_enabler_for(std::string_view writekey, const IMutableServer& server) {
  // A seed of any other length stops here rather than yielding an enabler that no server would
  // accept.
  FERROWIND_ASSERT(server.get_write_enabler_seed().size() == 20);
  return util::ssk_write_enabler_hash(util::ssk_write_enabler_master_hash(writekey),
                                      server.get_write_enabler_seed());
}

NativeServer::NativeServer(std::shared_ptr<grid::NativeStorageServer> server)
    : server_(std::move(server)) {}

const std::string& NativeServer::get_serverid() const { return server_->get_serverid(); }
std::string NativeServer::get_name() const { return server_->get_name(); }
const std::string& NativeServer::get_lease_seed() const { return server_->get_lease_seed(); }
const std::string& NativeServer::get_write_enabler_seed() const {
  return server_->get_write_enabler_seed();
}
std::shared_ptr<grid::IStorageServer> NativeServer::get_storage_server() const {
  return server_->get_storage_server();
}

// Each call makes new NativeServer wrappers in the broker's order, so two calls never share
// pointers; callers match servers by get_serverid(), as ServerMap does.
std::vector<ServerPtr> BrokerServers::get_servers_for_psi(std::string_view index) const {
  std::vector<ServerPtr> servers;
  for (auto& server : broker_.get_servers_for_psi(index)) {
    servers.push_back(std::make_shared<NativeServer>(std::move(server)));
  }
  return servers;
}

}  // namespace ferrowind::mutable_

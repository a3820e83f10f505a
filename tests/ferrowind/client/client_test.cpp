// The client node built in this process with a server-side storage plugin installed: the
// plugin's server is registered under a reference kept in private/, and announced under
// "storage-options" with the plugin's name. (Start-up from a node directory, in processes of
// its own, is tested in tests/integration/client_start_test.cpp.)

#include "ferrowind/client/client.hpp"

#include "ferrowind/config/temp_node_dir.hpp"
#include "ferrowind/storage/remote_storage_server.hpp"
#include "ferrowind/storage/storage_server.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ferrowind::client {
namespace {

using ferrowind::testing::TempNodeDir;

std::uint16_t unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Offers the node's own storage server under its own name, with the settings it was given.
class OfferingPlugin final : public IRemoteStoragePlugin {
 public:
  const std::string& name() const override { return name_; }
  AnnounceableStorageServer get_storage_server(
      const std::map<std::string, std::string>& configuration,
      const std::function<storage::StorageServer&()>& get_anonymous_storage_server) override {
    AnnounceableStorageServer server;
    server.announcement = grid::Announcement::object();
    server.announcement["price"] = configuration.at("price");
    server.storage_server = std::make_shared<storage::RemoteStorageServer>(get_anonymous_storage_server());
    return server;
  }

 private:
  std::string name_ = "paid";
};

TEST(Client, APluginsServerIsAnnouncedUnderAStableReference) {
  TempNodeDir dir;
  const std::string port = std::to_string(unused_port());
  dir.write("varno.cfg", "[node]\ntub.port = tcp:" + port + ":interface=127.0.0.1\ntub.location = tcp:127.0.0.1:" +
                             port + "\n[storage]\nplugins = paid\n[storageserver.plugins.paid]\nprice = 3\n");
  config::create_node_dir(dir.path());
  boost::asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  std::string first_furl;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    Client client(config::read_config(dir.path(), "client.port", {}, config::client_valid_config()),
                  io.get_executor(), clock, {std::make_shared<OfferingPlugin>()});
    client.finish_construction();
    ASSERT_TRUE(client.storage_announcement());
    const grid::Announcement& ann = *client.storage_announcement();
    ASSERT_TRUE(ann.contains("storage-options"));
    ASSERT_EQ(ann["storage-options"].size(), 1u);
    const grid::Announcement& option = ann["storage-options"][0];
    EXPECT_EQ(option["name"], "paid");
    EXPECT_EQ(option["price"], "3");
    const std::string furl = option["storage-server-FURL"].get<std::string>();
    EXPECT_EQ(dir.read("private/storage-plugin.paid.furl"), furl + "\n");
    EXPECT_NE(furl, ann["anonymous-storage-FURL"].get<std::string>());
    if (start == 0) first_furl = furl;
    EXPECT_EQ(furl, first_furl);
    EXPECT_EQ(client.find_service("storage"), &client.get_anonymous_storage_server());
  }
}

// Waiting for storage connections that never come ends at its deadline.
TEST(Client, WaitingForConnectionsGivesUpAtItsDeadline) {
  TempNodeDir dir;
  dir.write("varno.cfg", "[node]\ntub.port = disabled\ntub.location = disabled\n[storage]\nenabled = false\n");
  config::create_node_dir(dir.path());
  boost::asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  Client client(config::read_config(dir.path(), "client.port", {}, config::client_valid_config()),
                io.get_executor(), clock);
  client.finish_construction();
  EXPECT_TRUE(runtime::run_until_complete(io, client.debug_wait_for_client_connections(0, 0.2)));
  EXPECT_FALSE(runtime::run_until_complete(io, client.debug_wait_for_client_connections(1, 0.2)));
}

}  // namespace
}  // namespace ferrowind::client

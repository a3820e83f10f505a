// The web servers of `varno run` processes: the introducer's status page and a client's file
// round trip, on a grid made with the creation commands.

#include "ferrowind/web/http_test_client.hpp"
#include "support/varno_grid.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(17, url.find('/', 17) - 17)));
}

TEST(WebGrid, IntroducerStatusPageCountsAnnouncementsAndSubscribers) {
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("web-grid-test-" + std::to_string(random()));
  {
    varno_test::VarnoGrid grid(root);
    varno_test::VarnoNode& introducer = grid.start_introducer("tcp:0:interface=127.0.0.1");
    grid.add_storage_nodes(2);
    varno_test::VarnoNode& client = grid.add_client();
    ASSERT_TRUE(grid.wait_connected(client, 2)) << client.process->err();
    const std::string url = varno_test::read_text_file(introducer.dir / "node.url");
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    const auto port = port_of(url);
    const auto answer = webtest::request(port, "GET", "/?t=json");
    EXPECT_EQ(answer.status, 200);
    const auto summary = nlohmann::json::parse(answer.body);
    EXPECT_EQ(summary["announcement_summary"], nlohmann::json({{"storage", 2}}));
    // Both storage nodes and the client subscribe to storage announcements.
    EXPECT_EQ(summary["subscription_summary"], nlohmann::json({{"storage", 3}}));
    const auto page = webtest::request(port, "GET", "/");
    EXPECT_NE(page.body.find("storage0"), std::string::npos);
    EXPECT_NE(page.body.find("storage: 2"), std::string::npos);
    EXPECT_EQ(webtest::request(port, "GET", "/?t=bogus").status, 400);
    EXPECT_EQ(webtest::request(port, "GET", "/uri").status, 404);

    const std::string client_url = varno_test::read_text_file(client.dir / "node.url");
    const auto client_port = port_of(client_url);
    const std::string data(70000, 'd');
    // Two storage servers cannot hold a file needing seven: the upload fails with a 500
    // naming the failure kind, and nothing was stored.
    const auto put = webtest::request(client_port, "PUT", "/uri", data, {{"accept", "text/plain"}});
    EXPECT_EQ(put.status, 500);
    EXPECT_NE(put.body.find("ferrowind.interfaces.UploadUnhappinessError"), std::string::npos) << put.body;
    for (const auto& node : grid.stop_all()) EXPECT_EQ(node.exit_code, 0) << node.name << "\n" << node.err;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

// Whether a share of at least `bytes` is being written on `storage` (a file under its
// incoming area).
bool has_incoming_share(const varno_test::VarnoNode& storage, std::uintmax_t bytes = 0) {
  const fs::path incoming = storage.dir / "storage" / "shares" / "incoming";
  std::error_code ec;
  for (fs::recursive_directory_iterator it(incoming, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_error;
    if (it->is_regular_file(ec) && it->file_size(size_error) >= bytes && !size_error) return true;
  }
  return false;
}

// A client stopped by SIGTERM while a large web upload writes its shares: the upload is
// aborted (its buckets given back) and the node stops in order.
TEST(WebGrid, StoppingAClientDuringAnUploadAbortsItAndExitsCleanly) {
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("web-grid-stop-" + std::to_string(random()));
  {
    varno_test::VarnoGrid grid(root);
    grid.start_introducer();
    const auto servers = grid.add_storage_nodes(2);
    varno_test::VarnoNode& client = grid.add_client(
        "client", {"--shares-needed=1", "--shares-happy=2", "--shares-total=2"});
    ASSERT_TRUE(grid.wait_connected(client, 2)) << client.process->err();
    const auto client_port = port_of(varno_test::read_text_file(client.dir / "node.url"));

    const std::string data(48 * 1024 * 1024, 'u');
    std::thread upload([&] {
      try {
        (void)webtest::request(client_port, "PUT", "/uri", data, {{"accept", "text/plain"}});
      } catch (const std::exception&) {
        // The node went away under the request: expected.
      }
    });
    const bool writing = varno_test::wait_for(
        [&] {
          // Blocks are being written: the encoder sends segments.
          return has_incoming_share(*servers[0], 1 << 20) || has_incoming_share(*servers[1], 1 << 20);
        },
        std::chrono::seconds(120));
    const varno_test::NodeExit exit = grid.stop(client);
    upload.join();
    EXPECT_TRUE(writing) << "the upload never reached the servers";
    EXPECT_EQ(exit.exit_code, 0) << exit.err;
    EXPECT_FALSE(exit.pid_file_left);
    // The node aborted the upload itself while stopping (it did not leave it running until
    // the process ended).
    const std::string log = varno_test::read_text_file(client.structured_log());
    EXPECT_NE(log.find("upload failed: UploadAborted"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    // The web session ended (and logged its request) before the node's parts were dropped.
    const auto request_line = log.find("PUT /uri");
    EXPECT_NE(request_line, std::string::npos);
    EXPECT_LT(request_line, log.find("node stopped"));
    for (const auto* server : servers) {
      EXPECT_TRUE(varno_test::wait_for([&] { return !has_incoming_share(*server); },
                                       std::chrono::seconds(30)))
          << server->name << " still holds an incoming share";
    }
    for (const auto& node : grid.stop_all()) EXPECT_EQ(node.exit_code, 0) << node.name << "\n" << node.err;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace

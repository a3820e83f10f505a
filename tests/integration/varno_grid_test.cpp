// A grid made and run with the real commands only: an introducer, five storage nodes and a
// client, each its own `varno run` process on 127.0.0.1.

#include "support/varno_grid.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

namespace fs = std::filesystem;
using varno_test::VarnoGrid;

// The random number keeps concurrent runs from sharing a root; the directory itself is not created
// here.
fs::path scratch_root() {
  std::random_device random;
  return fs::temp_directory_path() / ("varno-grid-test-" + std::to_string(random()));
}

TEST(VarnoGrid, ClientConnectsToFiveStorageNodesAndEveryProcessStopsCleanly) {
  const fs::path root = scratch_root();
  {
    // The inner scope ends the grid's lifetime before its root is removed below.
    VarnoGrid grid(root);
    grid.start_introducer();
    grid.add_storage_nodes(5);
    varno_test::VarnoNode& client = grid.add_client();
    ASSERT_TRUE(grid.wait_connected(client, 5))
        << "connected to " << client.connected_servers().size() << " servers\n"
        << client.process->err();
    // Exactly the five storage nodes: the client itself offers no storage.
    EXPECT_EQ(client.connected_servers().size(), 5u);
    // Each entry from stop_all describes one node's exit, and every node must exit with code zero,
    // leave no pid file and write nothing to stderr.
    for (const auto& node : grid.stop_all()) {
      EXPECT_EQ(node.exit_code, 0) << node.name << "\n" << node.err;
      EXPECT_FALSE(node.pid_file_left) << node.name;
      EXPECT_EQ(node.err, "") << node.name;
    }
  }
  // The error_code overload keeps a failed cleanup from throwing and failing a test that already
  // passed.
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

TEST(VarnoGrid, ARestartedClientFindsItsServerThroughTheCacheWhileTheIntroducerIsDown) {
  const fs::path root = scratch_root();
  {
    VarnoGrid grid(root);
    varno_test::VarnoNode& introducer = grid.start_introducer();
    grid.add_storage_nodes(1);
    varno_test::VarnoNode& client = grid.add_client();
    ASSERT_TRUE(grid.wait_connected(client, 1)) << client.process->err();
    const std::set<std::string> first = client.connected_servers();
    // The client stops before the introducer, so the restarted client has no introducer running
    // and must reach the same server set without it.
    EXPECT_EQ(grid.stop(client).exit_code, 0);
    EXPECT_EQ(grid.stop(introducer).exit_code, 0);
    grid.restart(client);
    ASSERT_TRUE(grid.wait_connected(client, 1)) << client.process->err();
    EXPECT_EQ(client.connected_servers(), first);
    for (const auto& node : grid.stop_all()) {
      EXPECT_EQ(node.exit_code, 0) << node.name << "\n" << node.err;
      EXPECT_FALSE(node.pid_file_left) << node.name;
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace

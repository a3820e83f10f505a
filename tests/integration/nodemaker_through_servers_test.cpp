// The node maker of a client against storage servers in their own processes: a file uploaded
// through the uploader is read through the node the node maker makes of its cap, and the
// operator's blacklist, edited while everything runs, forbids and then allows it again.

#include "integration/upload_servers.hpp"
#include "ferrowind/download/node.hpp"
#include "ferrowind/nodemaker/blacklist.hpp"
#include "ferrowind/nodemaker/node_maker.hpp"
#include "ferrowind/nodemaker/prohibited_node.hpp"
#include "ferrowind/util/base32.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace ferrowind;
using integration::random_bytes_seeded;
using integration::UploadGrid;

class Collect final : public download::IConsumer {
 public:
  void write(std::string_view data) override { bytes.append(data); }
  std::string bytes;
};

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(NodeMakerThroughServers, ABlacklistedFileIsRefusedWithTheReasonUntilTheLineOrFileGoes) {
  const fs::path base = fs::temp_directory_path() / ("varno-nodemaker-" + std::to_string(::getpid()));
  UploadGrid grid(base, 4);
  grid.make_uploader({{"k", 2}, {"n", 4}, {"happy", 3}});
  const fs::path node_dir = base / "client";
  fs::create_directories(node_dir);
  const fs::path list = node_dir / nodemaker::BLACKLIST_FILE_NAME;

  nodemaker::Blacklist blacklist(list);
  const upload::SecretHolder secrets(UploadGrid::LEASE_SECRET, UploadGrid::CONVERGENCE);
  const upload::EncodingDefaults encoding{{"k", 2}, {"n", 4}, {"happy", 3}};
  nodemaker::NodeMaker::Parts parts;
  parts.executor = grid.grid.io.get_executor();
  parts.storage_broker = grid.broker.get();
  parts.secret_holder = &secrets;
  parts.uploader = grid.uploader.get();
  parts.encoding_parameters = &encoding;
  parts.blacklist = &blacklist;
  nodemaker::NodeMaker maker(parts);

  const std::string plaintext = random_bytes_seeded(300000, 18);
  const std::string cap = grid.upload(plaintext)->get_uri();
  const std::string other_plaintext = random_bytes_seeded(1000, 19);
  const std::string other_cap = grid.upload(other_plaintext)->get_uri();
  const std::string si = util::si_b2a(*caps::from_string(cap)->get_storage_index());

  auto read_all = [&](const std::string& c) { return grid.grid.run(maker.create_from_cap(c)->download_best_version()); };
  EXPECT_TRUE(read_all(cap) == plaintext);

  write_file(list, "# taken down\n" + si + " court order #42, 2026\n");
  const nodemaker::NodePtr node = maker.create_from_cap(cap);
  ASSERT_TRUE(dynamic_cast<const nodemaker::ProhibitedNode*>(node.get()));
  EXPECT_EQ(node->get_uri(), cap);  // still says what it is
  try {
    grid.grid.run(node->download_best_version());
    ADD_FAILURE() << "a blacklisted file was read";
  } catch (const nodemaker::FileProhibited& e) {
    EXPECT_EQ(e.reason(), "court order #42, 2026");
    EXPECT_STREQ(e.what(), "Access Prohibited: court order #42, 2026");
  }
  Collect partial;
  EXPECT_THROW(grid.grid.run(node->read(partial, 10, 10)), nodemaker::FileProhibited);
  EXPECT_TRUE(partial.bytes.empty());
  EXPECT_TRUE(read_all(other_cap) == other_plaintext);  // only that file

  // The line removed (same file edited): allowed again at the next creation.
  write_file(list, "# nothing forbidden\n");
  EXPECT_TRUE(read_all(cap) == plaintext);

  // Forbidden again, then the file deleted: allowed again.
  write_file(list, si + " again\n");
  EXPECT_THROW(read_all(cap), nodemaker::FileProhibited);
  fs::remove(list);
  EXPECT_TRUE(read_all(cap) == plaintext);
}

}  // namespace

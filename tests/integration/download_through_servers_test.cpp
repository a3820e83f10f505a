// The downloader against storage servers in their own processes, found through a storage
// broker: files uploaded by the uploader are read back whole and in ranges, with servers
// missing, killed or holding too few shares.

#include "integration/upload_servers.hpp"
#include "ferrowind/download/filenode.hpp"
#include "ferrowind/download/node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace ferrowind;
using download::DownloadNode;
using integration::random_bytes_seeded;
using integration::UploadGrid;

class Collect final : public download::IConsumer {
 public:
  void write(std::string_view data) override { bytes.append(data); }
  std::string bytes;
};

class DownloadThroughServers : public testing::Test {
 protected:
  UploadGrid& start(int writable) {
    grid_ = std::make_unique<UploadGrid>(
        fs::temp_directory_path() /
            ("varno-download-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name()),
        writable);
    grid_->make_uploader({{"k", 3}, {"n", 10}, {"happy", std::min(writable, 7)}});
    return *grid_;
  }
  struct Uploaded {
    std::shared_ptr<const caps::CHKFileVerifierURI> cap;
    std::string ciphertext;
    std::string storage_index;
  };
  Uploaded upload(const std::string& plaintext) {
    auto results = grid_->upload(plaintext);
    const auto read_cap = caps::CHKFileURI::init_from_string(results->get_uri());
    Uploaded u;
    u.cap = caps::CHKFileVerifierURI::init_from_string(results->verifycapstr);
    auto encryptor = crypto::aes::create_encryptor(read_cap->key());
    u.ciphertext = crypto::aes::encrypt_data(encryptor, plaintext);
    u.storage_index = *u.cap->get_storage_index();
    return u;
  }
  std::shared_ptr<DownloadNode> node_for(const Uploaded& u) {
    return std::make_shared<DownloadNode>(grid_->grid.io.get_executor(), u.cap,
                                          download::servers_of(*grid_->broker, u.storage_index));
  }
  std::string read(DownloadNode& node, std::uint64_t offset, std::optional<std::uint64_t> size) {
    Collect out;
    grid_->grid.run(node.read(out, offset, size));
    return out.bytes;
  }
  // Removes share `shnum` of the file from every server's directory.
  void remove_share(const Uploaded& u, int shnum) {
    const std::string si = util::b2a(u.storage_index);
    for (int j = 0; j < grid_->servers(); ++j) {
      fs::remove(grid_->dir(j) / "storage" / "shares" / si.substr(0, 2) / si / std::to_string(shnum));
    }
  }
  fs::path share_file(const Uploaded& u, int shnum) {
    const std::string si = util::b2a(u.storage_index);
    for (int j = 0; j < grid_->servers(); ++j) {
      const fs::path p = grid_->dir(j) / "storage" / "shares" / si.substr(0, 2) / si / std::to_string(shnum);
      if (fs::exists(p)) return p;
    }
    return {};
  }
  std::unique_ptr<UploadGrid> grid_;
};

TEST_F(DownloadThroughServers, WholeFilesAndRangesReadBackFromTenServers) {
  start(10);
  // Sizes: one short segment; several segments with a short tail; a size that is a multiple
  // of k x S (the last byte sits at the very end of a full segment).
  for (std::size_t size : {std::size_t{56}, std::size_t{1000000}, std::size_t{3 * 131073 * 2}}) {
    SCOPED_TRACE(size);
    const std::string plaintext = random_bytes_seeded(size, static_cast<unsigned>(size));
    const Uploaded u = upload(plaintext);
    auto node = node_for(u);
    EXPECT_TRUE(read(*node, 0, std::nullopt) == u.ciphertext);
    struct Case {
      std::uint64_t offset;
      std::optional<std::uint64_t> size;
    };
    const std::uint64_t s = size;
    for (const Case& c : {Case{17, 5}, Case{s - 1, 1}, Case{s - 1, 100}, Case{0, 1},
                          Case{131073 - 3, 10}, Case{s / 2, std::nullopt}}) {
      if (c.offset >= s) continue;
      SCOPED_TRACE("offset " + std::to_string(c.offset));
      const std::uint64_t n = std::min(c.size.value_or(s), s - c.offset);
      EXPECT_TRUE(read(*node, c.offset, c.size) == u.ciphertext.substr(c.offset, n));
    }
    // A fresh node reading the last byte first: the guessed segment size is right here, but
    // the first request is made before the UEB is known.
    auto fresh = node_for(u);
    EXPECT_EQ(read(*fresh, s - 1, 1), u.ciphertext.substr(s - 1));
  }
}

TEST_F(DownloadThroughServers, EmptyReadsAndReadsPastTheEndContactNoServer) {
  start(3);
  const Uploaded u = upload(random_bytes_seeded(1000, 3));
  auto node = node_for(u);
  EXPECT_EQ(read(*node, 0, 0), "");
  EXPECT_EQ(read(*node, 1000, std::nullopt), "");
  EXPECT_EQ(read(*node, 5000, 10), "");
  EXPECT_EQ(node->dyhb_sent(), 0u);
}

TEST_F(DownloadThroughServers, TooFewSharesFailWithTheirOwnErrors) {
  start(4);
  const Uploaded u = upload(random_bytes_seeded(200000, 4));
  // k - 1 shares left in the grid.
  for (int shnum = 2; shnum < 10; ++shnum) remove_share(u, shnum);
  auto node = node_for(u);
  try {
    read(*node, 0, std::nullopt);
    ADD_FAILURE() << "a read with k - 1 shares succeeded";
  } catch (const download::NotEnoughSharesError& e) {
    EXPECT_NE(std::string(e.what()).find("ran out of shares: complete="), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("need 3"), std::string::npos) << e.what();
  }
  for (int shnum = 0; shnum < 2; ++shnum) remove_share(u, shnum);
  auto none = node_for(u);
  try {
    read(*none, 0, 10);
    ADD_FAILURE() << "a read with no shares succeeded";
  } catch (const download::NoSharesError& e) {
    EXPECT_EQ(std::string(e.what()), "no shares (need 3). Last failure: None");
  }
}

TEST_F(DownloadThroughServers, ReadCompletesWithNMinusKServersKilled) {
  UploadGrid& g = start(10);
  const std::string plaintext = random_bytes_seeded(600000, 5);
  const Uploaded u = upload(plaintext);
  auto node = node_for(u);
  // The first segment comes from whichever shares answered first; then seven servers die.
  EXPECT_EQ(read(*node, 0, 1000), u.ciphertext.substr(0, 1000));
  for (int j = 0; j < 7; ++j) g.process(j).kill();
  EXPECT_TRUE(read(*node, 0, std::nullopt) == u.ciphertext);
}

TEST_F(DownloadThroughServers, ImmutableNodesDecryptFromAnyOffsetAndShareOneDownloadNode) {
  UploadGrid& g = start(10);
  const std::string plaintext = random_bytes_seeded(400000, 6);
  auto results = g.upload(plaintext);
  const auto cap = caps::CHKFileURI::init_from_string(results->get_uri());
  const std::string si = *cap->get_storage_index();
  download::ImmutableFileNode node(cap, download::broker_context(g.grid.io.get_executor(), *g.broker));
  struct Case {
    std::uint64_t offset;
    std::optional<std::uint64_t> size;
  };
  for (const Case& c : {Case{17, 5}, Case{0, 16}, Case{15, 2}, Case{131072, 1000}, Case{399999, 50},
                        Case{400000, 1}}) {
    SCOPED_TRACE(c.offset);
    Collect out;
    g.grid.run(node.read(out, c.offset, c.size));
    const std::uint64_t end = std::min<std::uint64_t>(c.offset + c.size.value_or(400000), 400000);
    EXPECT_TRUE(out.bytes == plaintext.substr(std::min<std::uint64_t>(c.offset, 400000),
                                              end > c.offset ? end - c.offset : 0));
  }
  // Concurrent reads of one node share its download node: the shares were found once.
  DownloadNode& shared = node.ciphertext_node().download_node();
  const std::size_t queries = shared.dyhb_sent();
  Collect a, b, c;
  int finished = 0;
  auto run = [&](Collect& out, std::uint64_t offset) -> boost::asio::awaitable<void> {
    co_await node.read(out, offset, 150000);
    ++finished;
  };
  boost::asio::co_spawn(g.grid.io, run(a, 0), boost::asio::detached);
  boost::asio::co_spawn(g.grid.io, run(b, 100000), boost::asio::detached);
  boost::asio::co_spawn(g.grid.io, run(c, 250000), boost::asio::detached);
  EXPECT_TRUE(g.eventually([&] { return finished == 3; }, 60));
  EXPECT_TRUE(a.bytes == plaintext.substr(0, 150000));
  EXPECT_TRUE(b.bytes == plaintext.substr(100000, 150000));
  EXPECT_TRUE(c.bytes == plaintext.substr(250000, 150000));
  EXPECT_EQ(shared.dyhb_sent(), queries);
  EXPECT_EQ(g.grid.run(node.download_to_data()), plaintext);
  // Equality by cap.
  download::ImmutableFileNode same(cap, download::broker_context(g.grid.io.get_executor(), *g.broker));
  EXPECT_TRUE(same == node);
  EXPECT_EQ(same.hash(), node.hash());
  try {
    g.grid.run(node.check());
    ADD_FAILURE() << "check ran";
  } catch (const download::NotAvailableYet&) {
  }
}

TEST_F(DownloadThroughServers, ACorruptBlockWithExactlyKSharesFailsAndNeverGivesWrongBytes) {
  start(3);
  const Uploaded u = upload(random_bytes_seeded(300000, 8));
  for (int shnum = 3; shnum < 10; ++shnum) remove_share(u, shnum);
  {
    auto node = node_for(u);
    EXPECT_TRUE(read(*node, 0, std::nullopt) == u.ciphertext);
  }
  // A byte of share 1's first block, past the container header and the share header.
  const fs::path path = share_file(u, 1);
  ASSERT_FALSE(path.empty());
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(12 + 36 + 100);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x20);
    f.seekp(12 + 36 + 100);
    f.write(&c, 1);
  }
  auto node = node_for(u);
  try {
    read(*node, 0, 10);
    ADD_FAILURE() << "a read of a corrupt block succeeded";
  } catch (const download::NotEnoughSharesError& e) {
    EXPECT_NE(std::string(e.what()).find("ran out of shares"), std::string::npos) << e.what();
  }
  // Segment 1 does not use the corrupt block: it is still read.
  EXPECT_TRUE(read(*node, 131073, 10) == u.ciphertext.substr(131073, 10));
}

// Frozen servers (SIGSTOP) holding shares in use: their block requests become overdue, other
// shares are started in their place and the read completes.
TEST_F(DownloadThroughServers, FrozenServersAreReplacedAfterTheOverdueTime) {
  UploadGrid& g = start(10);
  const Uploaded u = upload(random_bytes_seeded(500000, 9));
  auto node = node_for(u);
  EXPECT_EQ(read(*node, 0, 1000), u.ciphertext.substr(0, 1000));
  for (int j = 0; j < 7; ++j) g.process(j).send_signal(SIGSTOP);
  std::string got;
  EXPECT_NO_THROW(got = read(*node, 0, std::nullopt));
  for (int j = 0; j < 7; ++j) g.process(j).send_signal(SIGCONT);
  EXPECT_TRUE(got == u.ciphertext);
}

}  // namespace

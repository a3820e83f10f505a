// The encoder pushing a file to three storage servers, each in its own process, over TLS on
// 127.0.0.1; every share is then read back from the servers, checked against the verify cap
// and decoded from several k-subsets.

#include "integration/encode_onto_servers.hpp"
#include "ferrowind/immutable/encode.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "runtime/worker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <unistd.h>

namespace {

using namespace ferrowind;
using namespace ferrowind::immutable;
using integration::BlocksByShare;
using integration::EncodedFile;
using integration::ServerGrid;

TEST(EncodeThroughStorageServers, SharesOnThreeServersCheckOutAndDecode) {
  constexpr int k = 2, happy = 3, n = 6, servers = 3;
  ServerGrid grid(std::filesystem::temp_directory_path() /
                      ("varno-encode-" + std::to_string(::getpid())),
                  servers);
  EncodedFile file;
  file.key = "encoder-test-key";  // 16 bytes
  file.k = k;
  file.n = n;
  std::mt19937 random(5);
  file.plaintext.resize(300007);
  for (auto& c : file.plaintext) c = static_cast<char>(random());
  file.segment_size = segment_size_for(file.plaintext.size(), k, 65536);
  runtime::WorkerPool worker(1);
  Encoder encoder(grid.io.get_executor(), worker);
  encoder.set_encrypted_uploadable(std::make_shared<EncryptedUploadable>(
      std::make_unique<MemoryUploadable>(file.plaintext), file.key,
      EncodingParameters{k, happy, n, file.segment_size}));

  // Server j holds shares j and j + 3.
  ASSERT_NO_THROW(integration::place_shares_round_robin(grid, encoder));
  file.cap = grid.run(encoder.start());
  EXPECT_EQ(encoder.get_shares_placed().size(), static_cast<std::size_t>(n));
  EXPECT_EQ(*file.cap->get_storage_index(), util::storage_index_hash(file.key));

  BlocksByShare blocks;
  for (int j = 0; j < servers; ++j) {
    ASSERT_NO_FATAL_FAILURE(integration::read_back_shares(grid, j, file, blocks));
  }
  ASSERT_EQ(blocks.size(), static_cast<std::size_t>(n));
  for (const std::vector<int>& subset : {std::vector<int>{0, 1}, std::vector<int>{5, 3},
                                        std::vector<int>{2, 4}}) {
    EXPECT_EQ(integration::decode_file(file, blocks, subset), file.plaintext) << subset[0];
  }
}

}  // namespace

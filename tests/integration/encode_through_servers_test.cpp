// The encoder pushing a file to three storage servers, each in its own process, over TLS on
// 127.0.0.1; every share is then read back from the servers, checked against the verify cap
// and decoded from several k-subsets.

#include "integration/storage_server_process.hpp"
#include "ferrowind/codec.hpp"
#include "ferrowind/crypto/aes.hpp"
#include "ferrowind/hashtree.hpp"
#include "ferrowind/immutable/encode.hpp"
#include "ferrowind/immutable/remote_buckets.hpp"
#include "ferrowind/storage/storage_schema.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "remote/interface.hpp"
#include "remote/referenceable.hpp"
#include "remote/tub.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using remote::Value;
using namespace ferrowind;
using namespace ferrowind::immutable;

const std::string KEY = "encoder-test-key";  // 16 bytes

const remote::InterfaceSchema& canary_schema() {
  static const remote::InterfaceSchema schema("RICanary.encoder-test.varno", {});
  return schema;
}
class Canary : public remote::Referenceable {
 public:
  Canary() : Referenceable(canary_schema()) {}
};

std::string read_furl(const fs::path& dir) {
  std::ifstream in(dir / "storage.furl");
  std::string text;
  std::getline(in, text);
  return text;
}

TEST(EncodeThroughStorageServers, SharesOnThreeServersCheckOutAndDecode) {
  constexpr int k = 2, happy = 3, n = 6, servers = 3;
  const fs::path base = fs::temp_directory_path() / ("varno-encode-" + std::to_string(::getpid()));
  fs::remove_all(base);
  std::vector<std::unique_ptr<ServerProcess>> processes;
  for (int j = 0; j < servers; ++j) {
    processes.push_back(std::make_unique<ServerProcess>(base / std::to_string(j)));
  }
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  remote::Tub tub(io.get_executor(), clock, remote::Identity::ephemeral());
  runtime::run_until_complete(io, tub.start());
  std::vector<remote::RemoteReference> storage;
  for (int j = 0; j < servers; ++j) {
    storage.push_back(runtime::run_until_complete(
        io, tub.get_reference(read_furl(base / std::to_string(j)),
                              &ferrowind::storage::storage_server_schema())));
  }

  std::mt19937 random(5);
  std::string plaintext(300007, '\0');
  for (auto& c : plaintext) c = static_cast<char>(random());
  const std::uint64_t S = segment_size_for(plaintext.size(), k, 65536);
  EncodingParameters p{k, happy, n, S};
  runtime::WorkerPool worker(1);
  Encoder encoder(io.get_executor(), worker);
  encoder.set_encrypted_uploadable(std::make_shared<EncryptedUploadable>(
      std::make_unique<MemoryUploadable>(plaintext), KEY, p));
  const std::string si = util::storage_index_hash(KEY);
  const auto share_size = std::get<std::uint64_t>(encoder.get_param("share_size"));
  const auto block_size = std::get<std::uint64_t>(encoder.get_param("block_size"));
  const auto segments = std::get<std::uint64_t>(encoder.get_param("num_segments"));
  const ShareLayout layout = ShareLayout::compute(share_size, block_size, segments,
                                                  share_hash_entry_count(n),
                                                  encoder.get_uri_extension_size());

  // Server j holds shares j and j + 3.
  Landlords landlords;
  ShareMap servermap;
  auto canary = std::make_shared<Canary>();
  for (int j = 0; j < servers; ++j) {
    std::vector<Value> wanted;
    wanted.push_back(Value::integer(j));
    wanted.push_back(Value::integer(j + servers));
    std::vector<Value> args;
    args.push_back(Value::bytes(si));
    args.push_back(Value::bytes(std::string(32, static_cast<char>('r' + j))));
    args.push_back(Value::bytes(std::string(32, static_cast<char>('c' + j))));
    args.push_back(Value::set(std::move(wanted)));
    args.push_back(Value::unsigned_integer(layout.allocated_size()));
    args.push_back(Value::local(canary));
    const Value result = runtime::run_until_complete(io, storage[static_cast<std::size_t>(j)].call("allocate_buckets", std::move(args)));
    ASSERT_EQ(result.items()[1].entries().size(), 2u);
    const std::string server = "server-" + std::to_string(j);
    for (const auto& [shnum, writer] : result.items()[1].entries()) {
      const int share = static_cast<int>(shnum.as_int64());
      landlords[share] = make_write_bucket_proxy(
          io.get_executor(), std::make_shared<RemoteBucketWriterProxy>(writer.as_remote()), server,
          server, share_size, block_size, segments, share_hash_entry_count(n),
          encoder.get_uri_extension_size());
      servermap[share].insert(server);
    }
  }
  encoder.set_shareholders(std::move(landlords), std::move(servermap));
  auto cap = runtime::run_until_complete(io, encoder.start());
  EXPECT_EQ(encoder.get_shares_placed().size(), static_cast<std::size_t>(n));
  EXPECT_EQ(*cap->get_storage_index(), si);

  // Read every share back from the servers.
  auto encryptor = crypto::aes::create_encryptor(KEY);
  const std::string ciphertext = crypto::aes::encrypt_data(encryptor, plaintext);
  const std::uint64_t tail = plaintext.size() - (segments - 1) * S;
  const std::uint64_t padded_tail = (tail + k - 1) / k * k;
  std::map<int, std::vector<std::string>> blocks_by_share;
  std::string share_root_hash;
  for (int j = 0; j < servers; ++j) {
    std::vector<Value> args;
    args.push_back(Value::bytes(si));
    const Value buckets = runtime::run_until_complete(io, storage[static_cast<std::size_t>(j)].call("get_buckets", std::move(args)));
    ASSERT_EQ(buckets.entries().size(), 2u);
    for (const auto& [shnum, reader_ref] : buckets.entries()) {
      const int share = static_cast<int>(shnum.as_int64());
      SCOPED_TRACE("share " + std::to_string(share));
      ReadBucketProxy reader(std::make_shared<RemoteBucketReaderProxy>(reader_ref.as_remote()),
                             "server", si);
      std::string packed;
      std::vector<std::string> crypttext_hashes, block_hashes, blocks;
      std::vector<std::pair<int, std::string>> chain;
      std::set<int> any{0};
      runtime::run_until_complete(io, [&]() -> asio::awaitable<void> {
        packed = co_await reader.get_uri_extension();
        crypttext_hashes = co_await reader.get_crypttext_hashes();
        block_hashes = co_await reader.get_block_hashes(any);
        chain = co_await reader.get_share_hashes();
        for (std::uint64_t s = 0; s < segments; ++s) {
          const std::uint64_t length = s + 1 == segments ? padded_tail / k : S / k;
          blocks.push_back(co_await reader.get_block_data(s, S / k, length));
        }
      }());
      EXPECT_EQ(util::uri_extension_hash(packed), cap->uri_extension_hash());
      const UriExtension ueb = unpack_extension(packed);
      EXPECT_EQ(ueb.size(), 11u);
      EXPECT_EQ(ueb_bytes(ueb, "crypttext_hash"), util::crypttext_hash(ciphertext));
      EXPECT_EQ(ueb_number(ueb, "size"), plaintext.size());
      EXPECT_EQ(ueb_number(ueb, "num_segments"), segments);
      std::vector<std::string> segment_hashes;
      for (std::uint64_t s = 0; s < segments; ++s) {
        segment_hashes.push_back(util::crypttext_segment_hash(ciphertext.substr(s * S, S)));
      }
      HashTree crypttext_tree(segment_hashes);
      EXPECT_EQ(ueb_bytes(ueb, "crypttext_root_hash"), crypttext_tree.root());
      ASSERT_EQ(crypttext_hashes.size(), crypttext_tree.size());
      for (std::size_t i = 0; i < crypttext_tree.size(); ++i) EXPECT_EQ(crypttext_hashes[i], crypttext_tree[i]);
      std::vector<std::string> leaves;
      for (const auto& block : blocks) leaves.push_back(util::block_hash(block));
      HashTree block_tree(leaves);
      ASSERT_EQ(block_hashes.size(), block_tree.size());
      for (std::size_t i = 0; i < block_tree.size(); ++i) EXPECT_EQ(block_hashes[i], block_tree[i]);
      share_root_hash = ueb_bytes(ueb, "share_root_hash");
      IncompleteHashTree share_tree(n);
      std::map<std::size_t, std::string> given;
      given[0] = share_root_hash;
      for (const auto& [index, hash] : chain) given[static_cast<std::size_t>(index)] = hash;
      EXPECT_NO_THROW(share_tree.set_hashes(given));
      EXPECT_EQ(share_tree.node(share_tree.get_leaf_index(static_cast<std::size_t>(share))),
                block_tree.root());
      blocks_by_share[share] = std::move(blocks);
    }
  }

  for (const std::vector<int>& subset : {std::vector<int>{0, 1}, std::vector<int>{5, 3},
                                        std::vector<int>{2, 4}}) {
    std::string decoded;
    for (std::uint64_t s = 0; s < segments; ++s) {
      CRSDecoder decoder;
      decoder.set_params(s + 1 == segments ? padded_tail : S, k, n);
      std::vector<std::string_view> blocks;
      for (int share : subset) blocks.push_back(blocks_by_share.at(share)[s]);
      for (const auto& piece : decoder.decode(blocks, subset)) decoded += piece;
    }
    decoded.resize(plaintext.size());
    auto decryptor = crypto::aes::create_decryptor(KEY);
    EXPECT_EQ(crypto::aes::decrypt_data(decryptor, decoded), plaintext) << subset[0];
  }

  storage.clear();
  runtime::run_until_complete(io, tub.stop());
  processes.clear();
  fs::remove_all(base);
}

}  // namespace

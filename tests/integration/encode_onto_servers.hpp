#pragma once
// For the integration tests that encode a file onto storage servers in their own processes:
// the servers and a client tub connected to them over TLS on 127.0.0.1, the allocation of the
// shares to the encoder, and reading the shares back to check them against the verify cap
// and decode the file.
//
// The checks use GoogleTest assertions; call the functions that return void under
// ASSERT_NO_FATAL_FAILURE.

#include "integration/storage_server_process.hpp"
#include "ferrowind/crypto/codec.hpp"
#include "ferrowind/crypto/aes.hpp"
#include "ferrowind/crypto/hashtree.hpp"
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

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace integration {

// Handed over with every allocation as the upload's canary.
class Canary : public remote::Referenceable {
 public:
  Canary() : Referenceable(schema()) {}

 private:
  static const remote::InterfaceSchema& schema() {
    static const remote::InterfaceSchema schema("RICanary.integration-test.varno", {});
    return schema;
  }
};

// `servers` storage server processes in `base`/0, `base`/1, ..., and a client tub holding a
// reference to each server's RIStorageServer. Destroying it drops the references, stops the
// tub, kills the servers still running and removes `base`.
class ServerGrid {
 public:
  ServerGrid(std::filesystem::path base_dir, int servers) : base(std::move(base_dir)) {
    std::filesystem::remove_all(base);
    for (int j = 0; j < servers; ++j) processes.push_back(std::make_unique<ServerProcess>(dir(j)));
    tub = std::make_unique<remote::Tub>(io.get_executor(), clock, remote::Identity::ephemeral());
    run(tub->start());
    for (int j = 0; j < servers; ++j) {
      storage.push_back(
          run(tub->get_reference(furl(j), &ferrowind::storage::storage_server_schema())));
    }
  }
  ~ServerGrid() {
    storage.clear();
    run(tub->stop());
    processes.clear();
    std::filesystem::remove_all(base);
  }
  ServerGrid(const ServerGrid&) = delete;
  ServerGrid& operator=(const ServerGrid&) = delete;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime::run_until_complete(io, std::move(task));
  }

  std::filesystem::path dir(int server) const { return base / std::to_string(server); }
  std::string furl(int server) const {
    std::ifstream in(dir(server) / "storage.furl");
    std::string text;
    std::getline(in, text);
    return text;
  }
  // Server j's name for the encoder's server map.
  static std::string name(int server) { return "server-" + std::to_string(server); }

  // Asks server j for buckets for `shares` of `storage_index`, `allocated_size` bytes each;
  // answers the writers it granted, by share number.
  std::map<int, remote::RemoteReference> allocate(int server, const std::string& storage_index,
                                                  const std::vector<int>& shares,
                                                  std::uint64_t allocated_size) {
    std::vector<remote::Value> wanted;
    for (int share : shares) wanted.push_back(remote::Value::integer(share));
    std::vector<remote::Value> args;
    args.push_back(remote::Value::bytes(storage_index));
    args.push_back(remote::Value::bytes(std::string(32, static_cast<char>('r' + server))));
    args.push_back(remote::Value::bytes(std::string(32, static_cast<char>('c' + server))));
    args.push_back(remote::Value::set(std::move(wanted)));
    args.push_back(remote::Value::unsigned_integer(allocated_size));
    args.push_back(remote::Value::local(canary));
    const remote::Value result =
        run(storage.at(static_cast<std::size_t>(server)).call("allocate_buckets", std::move(args)));
    std::map<int, remote::RemoteReference> writers;
    for (const auto& [shnum, writer] : result.items()[1].entries()) {
      writers.emplace(static_cast<int>(shnum.as_int64()), writer.as_remote());
    }
    return writers;
  }

  // The finished shares server j holds of `storage_index`: its readers, by share number.
  std::map<int, remote::RemoteReference> get_buckets(int server, const std::string& storage_index) {
    std::vector<remote::Value> args;
    args.push_back(remote::Value::bytes(storage_index));
    const remote::Value buckets =
        run(storage.at(static_cast<std::size_t>(server)).call("get_buckets", std::move(args)));
    std::map<int, remote::RemoteReference> readers;
    for (const auto& [shnum, reader] : buckets.entries()) {
      readers.emplace(static_cast<int>(shnum.as_int64()), reader.as_remote());
    }
    return readers;
  }

  std::filesystem::path base;
  boost::asio::io_context io;
  runtime::RealClock clock{io.get_executor()};
  std::vector<std::unique_ptr<ServerProcess>> processes;
  std::unique_ptr<remote::Tub> tub;
  std::vector<remote::RemoteReference> storage;
  std::shared_ptr<Canary> canary = std::make_shared<Canary>();
};

// Makes the writer the encoder uses for one share from the remote one.
using WrapWriter = std::function<std::shared_ptr<ferrowind::immutable::IBucketWriter>(
    std::shared_ptr<ferrowind::immutable::RemoteBucketWriterProxy>)>;

// Allocates share s of the encoder's file on server s mod (number of servers) and gives the
// encoder its shareholders. Throws std::runtime_error when a server grants less.
inline void place_shares_round_robin(
    ServerGrid& grid, ferrowind::immutable::Encoder& encoder,
    const WrapWriter& wrap = [](auto writer) { return writer; }) {
  using namespace ferrowind::immutable;
  const auto counts = std::get<ShareCounts>(encoder.get_param("share_counts"));
  const auto si = std::get<std::string>(encoder.get_param("storage_index"));
  const auto share_size = std::get<std::uint64_t>(encoder.get_param("share_size"));
  const auto block_size = std::get<std::uint64_t>(encoder.get_param("block_size"));
  const auto segments = std::get<std::uint64_t>(encoder.get_param("num_segments"));
  const std::uint64_t hashes = share_hash_entry_count(counts.total_shares);
  const ShareLayout layout = ShareLayout::compute(share_size, block_size, segments, hashes,
                                                  encoder.get_uri_extension_size());
  const int servers = static_cast<int>(grid.storage.size());
  Landlords landlords;
  ShareMap servermap;
  for (int j = 0; j < servers; ++j) {
    std::vector<int> shares;
    for (int s = j; s < counts.total_shares; s += servers) shares.push_back(s);
    const auto writers = grid.allocate(j, si, shares, layout.allocated_size());
    if (writers.size() != shares.size()) throw std::runtime_error(grid.name(j) + " granted less");
    for (const auto& [share, writer] : writers) {
      landlords[share] = make_write_bucket_proxy(
          grid.io.get_executor(), wrap(std::make_shared<RemoteBucketWriterProxy>(writer)),
          grid.name(j), grid.name(j), share_size, block_size, segments, hashes,
          encoder.get_uri_extension_size());
      servermap[share].insert(grid.name(j));
    }
  }
  encoder.set_shareholders(std::move(landlords), std::move(servermap));
}

// What a test knows of a file it encoded, to check the shares read back.
struct EncodedFile {
  std::string key;  // 16 bytes
  std::string plaintext;
  int k = 0;
  int n = 0;
  std::uint64_t segment_size = 0;
  std::shared_ptr<const ferrowind::caps::CHKFileVerifierURI> cap;

  std::uint64_t num_segments() const {
    return (plaintext.size() + segment_size - 1) / segment_size;
  }
  // The tail segment, padded to a multiple of k.
  std::uint64_t padded_tail() const {
    const std::uint64_t tail = plaintext.size() - (num_segments() - 1) * segment_size;
    return (tail + k - 1) / k * k;
  }
  std::uint64_t segment_length(std::uint64_t segment) const {
    return segment + 1 == num_segments() ? padded_tail() : segment_size;
  }
};

// The blocks of each share read back, by share number.
using BlocksByShare = std::map<int, std::vector<std::string>>;

// Reads back every finished share server j holds of the file, checks it against the verify
// cap and the known ciphertext (UEB, ciphertext hash tree, block hash tree, share hash chain)
// and adds its blocks to `blocks`.
inline void read_back_shares(ServerGrid& grid, int server, const EncodedFile& file,
                             BlocksByShare& blocks) {
  namespace asio = boost::asio;
  using namespace ferrowind;
  using namespace ferrowind::immutable;
  const std::string si = *file.cap->get_storage_index();
  const std::uint64_t segments = file.num_segments();
  const std::uint64_t S = file.segment_size;
  auto encryptor = crypto::aes::create_encryptor(file.key);
  const std::string ciphertext = crypto::aes::encrypt_data(encryptor, file.plaintext);
  std::vector<std::string> segment_hashes;
  for (std::uint64_t s = 0; s < segments; ++s) {
    segment_hashes.push_back(util::crypttext_segment_hash(ciphertext.substr(s * S, S)));
  }
  const crypto::HashTree crypttext_tree(segment_hashes);

  for (const auto& [share, reader_ref] : grid.get_buckets(server, si)) {
    SCOPED_TRACE("share " + std::to_string(share) + " on " + grid.name(server));
    ReadBucketProxy reader(std::make_shared<RemoteBucketReaderProxy>(reader_ref), grid.name(server),
                           si, ShareBounds{static_cast<std::uint64_t>(file.n), segments});
    std::string packed;
    std::vector<std::string> crypttext_hashes, block_hashes, share_blocks;
    std::vector<std::pair<int, std::string>> chain;
    std::set<int> any{0};
    grid.run([&]() -> asio::awaitable<void> {
      packed = co_await reader.get_uri_extension();
      crypttext_hashes = co_await reader.get_crypttext_hashes();
      block_hashes = co_await reader.get_block_hashes(any);
      chain = co_await reader.get_share_hashes();
      for (std::uint64_t s = 0; s < segments; ++s) {
        const std::uint64_t length = file.segment_length(s) / file.k;
        share_blocks.push_back(co_await reader.get_block_data(s, S / file.k, length));
      }
    }());
    EXPECT_EQ(util::uri_extension_hash(packed), file.cap->uri_extension_hash());
    const UriExtension ueb = unpack_extension(packed);
    EXPECT_EQ(ueb.size(), 11u);
    EXPECT_EQ(ueb_bytes(ueb, "crypttext_hash"), util::crypttext_hash(ciphertext));
    EXPECT_EQ(ueb_number(ueb, "size"), file.plaintext.size());
    EXPECT_EQ(ueb_number(ueb, "num_segments"), segments);
    EXPECT_EQ(ueb_bytes(ueb, "crypttext_root_hash"), crypttext_tree.root());
    ASSERT_EQ(crypttext_hashes.size(), crypttext_tree.size());
    for (std::size_t i = 0; i < crypttext_tree.size(); ++i) {
      EXPECT_EQ(crypttext_hashes[i], crypttext_tree[i]);
    }
    std::vector<std::string> leaves;
    for (const auto& block : share_blocks) leaves.push_back(util::block_hash(block));
    const crypto::HashTree block_tree(leaves);
    ASSERT_EQ(block_hashes.size(), block_tree.size());
    for (std::size_t i = 0; i < block_tree.size(); ++i) EXPECT_EQ(block_hashes[i], block_tree[i]);
    crypto::IncompleteHashTree share_tree(static_cast<std::size_t>(file.n));
    std::map<std::size_t, std::string> given;
    given[0] = ueb_bytes(ueb, "share_root_hash");
    for (const auto& [index, hash] : chain) given[static_cast<std::size_t>(index)] = hash;
    EXPECT_NO_THROW(share_tree.set_hashes(given));
    EXPECT_EQ(share_tree.node(share_tree.get_leaf_index(static_cast<std::size_t>(share))),
              block_tree.root());
    blocks[share] = std::move(share_blocks);
  }
}

// The plaintext decoded from the blocks of the k shares in `subset` and decrypted.
inline std::string decode_file(const EncodedFile& file, const BlocksByShare& blocks,
                               const std::vector<int>& subset) {
  std::string decoded;
  for (std::uint64_t s = 0; s < file.num_segments(); ++s) {
    ferrowind::crypto::CRSDecoder decoder;
    decoder.set_params(file.segment_length(s), file.k, file.n);
    std::vector<std::string_view> pieces;
    for (int share : subset) pieces.push_back(blocks.at(share)[s]);
    for (const auto& piece : decoder.decode(pieces, subset)) decoded += piece;
  }
  decoded.resize(file.plaintext.size());
  auto decryptor = ferrowind::crypto::aes::create_decryptor(file.key);
  return ferrowind::crypto::aes::decrypt_data(decryptor, decoded);
}

}  // namespace integration

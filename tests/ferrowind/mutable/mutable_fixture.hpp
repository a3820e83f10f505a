#pragma once
// Test support for mutable files: a storage server of this process behind the client-side
// storage interface (with counters and fault injection), the keys of a test file, and the
// pieces of its shares built the way a publisher builds them (hash trees, signed prefix),
// written through the slot write proxies.

#include "ferrowind/crypto/aes.hpp"
#include "ferrowind/crypto/hashtree.hpp"
#include "ferrowind/crypto/rsa.hpp"
#include "ferrowind/grid/storage_client.hpp"
#include "ferrowind/mutable/layout.hpp"
#include "ferrowind/mutable/write_proxy.hpp"
#include "ferrowind/storage/storage_server.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "ferrowind/mutable/servermap_updater.hpp"
#include "runtime/clock.hpp"
#include "runtime/event.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mutable_test {

namespace asio = boost::asio;
using namespace ferrowind;
using namespace ferrowind::mutable_;

// Big-endian bytes computed here, independently of the code under test.
inline std::string be(std::uint64_t value, int width) {
  std::string out(static_cast<std::size_t>(width), '\0');
  for (int i = width - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return out;
}

// A storage::StorageServer in this process behind grid::IStorageServer. Calls complete on a
// later turn of the loop, as remote ones would.
class LocalStorageServer final : public grid::IStorageServer {
 public:
  LocalStorageServer(const std::filesystem::path& dir, std::string nodeid, runtime::Clock& clock)
      : server(dir, std::move(nodeid), clock) {}

  asio::awaitable<remote::Value> get_version() override { co_return remote::Value::none(); }
  asio::awaitable<grid::AllocatedBuckets> allocate_buckets(
      std::string, std::string, std::string, std::set<std::uint32_t>, std::uint64_t,
      std::shared_ptr<remote::Referenceable>) override {
    throw std::logic_error("not used");
  }
  asio::awaitable<void> add_lease(std::string si, std::string renew, std::string cancel) override {
    ++lease_calls;
    if (fail_lease) fail_lease();
    server.add_lease(si, renew, cancel);
    co_return;
  }
  asio::awaitable<std::map<std::uint32_t, remote::RemoteReference>> get_buckets(std::string) override {
    throw std::logic_error("not used");
  }
  asio::awaitable<storage::SlotReadResult> slot_readv(std::string si, std::vector<std::uint32_t> shares,
                                                      storage::ReadVector readv) override {
    ++readv_calls;
    readvs.push_back(readv);
    if (hang && readv_calls > hang_after_calls) co_await hang->wait();
    if (before_read) before_read();
    storage::SlotReadResult result = server.slot_readv(si, shares, readv);
    if (rewrite_answer) rewrite_answer(result);
    co_return result;
  }
  asio::awaitable<std::pair<bool, storage::SlotReadResult>> slot_testv_and_readv_and_writev(
      std::string si, storage::SlotSecrets secrets,
      std::map<std::uint32_t, grid::ClientTestAndWriteVectors> tw, storage::ReadVector r) override {
    ++write_calls;
    std::map<std::uint32_t, storage::TestAndWriteVectors> wire;
    for (const auto& [shnum, v] : tw) {
      storage::TestAndWriteVectors entry;
      for (const auto& t : v.test) entry.test.push_back({t.offset, t.length, "eq", t.specimen});
      entry.data = v.data;
      entry.new_length = v.new_length;
      wire.emplace(shnum, std::move(entry));
    }
    last_write = tw;
    co_return server.slot_testv_and_readv_and_writev(si, secrets, wire, r);
  }
  asio::awaitable<void> advise_corrupt_share(std::string type, std::string si, std::uint32_t shnum,
                                             std::string reason) override {
    advisories.push_back({type, si, shnum, reason});
    co_return;
  }

  // The whole data of a share as stored.
  std::string slot_bytes(const std::string& si, std::uint32_t shnum) {
    const std::uint64_t length = server.get_mutable_share_length(si, shnum);
    return server.slot_readv(si, {shnum}, {{0, length}}).at(shnum).at(0);
  }

  struct Advisory {
    std::string type, si;
    std::uint32_t shnum;
    std::string reason;
  };
  storage::StorageServer server;
  int readv_calls = 0;
  int write_calls = 0;
  int lease_calls = 0;
  std::vector<storage::ReadVector> readvs;
  std::map<std::uint32_t, grid::ClientTestAndWriteVectors> last_write;
  std::vector<Advisory> advisories;
  std::function<void()> before_read;
  // When set, reads after the first `hang_after_calls` wait for it before answering.
  std::shared_ptr<runtime::Event> hang;
  int hang_after_calls = 0;
  std::function<void(storage::SlotReadResult&)> rewrite_answer;
  std::function<void()> fail_lease;
};

// One RSA key pair for the whole test program (making one takes a while).
struct TestKeys {
  static const TestKeys& get() {
    static const TestKeys keys;
    return keys;
  }
  TestKeys()
      : pair(crypto::rsa::create_signing_keypair()),
        privkey_der(crypto::rsa::der_string_from_signing_key(pair.first).view()),
        pubkey_der(crypto::rsa::der_string_from_verifying_key(pair.second)),
        writekey(util::ssk_writekey_hash(privkey_der)),
        readkey(util::ssk_readkey_hash(writekey)),
        storage_index(util::ssk_storage_index_hash(readkey)),
        fingerprint(util::ssk_pubkey_fingerprint_hash(pubkey_der)) {
    auto encryptor = crypto::aes::create_encryptor(writekey);
    encprivkey = crypto::aes::encrypt_data(encryptor, privkey_der);
  }
  std::pair<crypto::rsa::PrivateKey, crypto::rsa::PublicKey> pair;
  std::string privkey_der, pubkey_der, writekey, readkey, storage_index, fingerprint, encprivkey;
};

// The pieces of every share of one version, as a publisher makes them. Blocks are
// deterministic bytes (this support does not erasure-code: the layout and the server map do
// not look inside blocks), and every hash, the root and the signature are real.
struct VersionPieces {
  int format = MDMF_VERSION;
  std::uint64_t seqnum = 1;
  int k = 3;
  int n = 10;
  std::uint64_t segment_size = 0;
  std::uint64_t data_length = 0;
  std::string iv;  // SDMF
  // [shnum][segment] = (salt, block)
  std::vector<std::vector<std::pair<std::string, std::string>>> blocks;
  std::vector<std::vector<std::string>> block_trees;  // [shnum] = all nodes
  std::vector<ShareHashChain> chains;
  std::string root_hash;
  std::string prefix;
  std::string signature;
  std::string verification_key;
  std::string encprivkey;
};

inline std::string filler(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((seed * 131 + i * 7) % 251);
  return out;
}

// Segment size for MDMF: 131073 rounded as the publisher does is 131073 for k = 3; callers
// give it. SDMF: the data length rounded up to k.
inline VersionPieces make_version(int format, std::uint64_t seqnum, int k, int n,
                                  std::uint64_t segment_size, std::uint64_t data_length,
                                  std::uint64_t seed = 1, const TestKeys& keys = TestKeys::get()) {
  VersionPieces v;
  v.format = format;
  v.seqnum = seqnum;
  v.k = k;
  v.n = n;
  v.segment_size = segment_size;
  v.data_length = data_length;
  v.iv = filler(16, seed + 1000);
  const std::uint64_t segments =
      data_length == 0 ? 0 : (data_length + segment_size - 1) / segment_size;
  const std::uint64_t block = segment_size / static_cast<std::uint64_t>(k);
  const std::uint64_t rest = segment_size == 0 ? 0 : data_length % segment_size;
  const std::uint64_t tail =
      rest == 0 ? block : (rest + static_cast<std::uint64_t>(k) - 1) / static_cast<std::uint64_t>(k);
  std::vector<std::string> share_leaves;
  for (int s = 0; s < n; ++s) {
    std::vector<std::pair<std::string, std::string>> blocks;
    std::vector<std::string> leaves;
    for (std::uint64_t g = 0; g < segments; ++g) {
      const std::string salt = format == SDMF_VERSION ? v.iv : filler(16, seed * 7 + g);
      const std::string data = filler(g + 1 == segments ? tail : block, seed * 1000 + s * 10 + g);
      leaves.push_back(util::block_hash(format == SDMF_VERSION ? data : salt + data));
      blocks.emplace_back(salt, data);
    }
    if (format == SDMF_VERSION && segments == 0) blocks.clear();
    const crypto::HashTree tree(leaves);
    std::vector<std::string> nodes;
    for (std::size_t i = 0; i < tree.size(); ++i) nodes.push_back(tree[i]);
    v.block_trees.push_back(nodes);
    v.blocks.push_back(std::move(blocks));
    share_leaves.push_back(tree.root());
  }
  const crypto::HashTree share_tree(share_leaves);
  v.root_hash = share_tree.root();
  for (int s = 0; s < n; ++s) {
    ShareHashChain chain;
    for (std::size_t node : share_tree.needed_hashes(static_cast<std::size_t>(s))) {
      chain[static_cast<int>(node)] = share_tree[node];
    }
    v.chains.push_back(chain);
  }
  v.prefix = format == SDMF_VERSION
                 ? pack_prefix(seqnum, v.root_hash, v.iv, k, n, segment_size, data_length)
                 : pack_mdmf_prefix(seqnum, v.root_hash, k, n, segment_size, data_length);
  v.signature = crypto::rsa::sign_data(keys.pair.first, v.prefix);
  v.verification_key = keys.pubkey_der;
  v.encprivkey = keys.encprivkey;
  return v;
}

inline std::unique_ptr<IMutableSlotWriter> make_writer(const VersionPieces& v, std::uint32_t shnum,
                                                       std::shared_ptr<grid::IStorageServer> server,
                                                       const std::string& storage_index,
                                                       const storage::SlotSecrets& secrets) {
  SlotWriterParams p{shnum, std::move(server), storage_index, secrets, v.seqnum, v.k, v.n,
                     v.segment_size, v.data_length};
  if (v.format == SDMF_VERSION) return std::make_unique<SDMFSlotWriteProxy>(p);
  return std::make_unique<MDMFSlotWriteProxy>(p);
}

// Gives a writer every piece of share `shnum` in the publisher's order.
inline void fill_writer(IMutableSlotWriter& w, const VersionPieces& v, std::uint32_t shnum) {
  const auto& blocks = v.blocks.at(shnum);
  for (std::size_t g = 0; g < blocks.size(); ++g) w.put_block(blocks[g].second, g, blocks[g].first);
  if (v.format == SDMF_VERSION && blocks.empty()) {
    dynamic_cast<SDMFSlotWriteProxy&>(w).put_salt(v.iv);
  }
  w.put_encprivkey(v.encprivkey);
  w.put_blockhashes(v.block_trees.at(shnum));
  w.put_sharehashes(v.chains.at(shnum));
  w.put_root_hash(v.root_hash);
  w.put_signature(v.signature);
  w.put_verification_key(v.verification_key);
}

// Secrets of the test writer for a server (the write enabler chain of the file's keys).
inline storage::SlotSecrets secrets_for(const std::string& nodeid, const TestKeys& keys = TestKeys::get()) {
  const std::string master = util::ssk_write_enabler_master_hash(keys.writekey);
  return {util::ssk_write_enabler_hash(master, nodeid), std::string(32, 'r'), std::string(32, 'c')};
}

// A server of a test: a name, a 20-byte node id as both seeds, and its storage interface.
class TestServer final : public IMutableServer {
 public:
  TestServer(std::string id, std::string nodeid, std::shared_ptr<grid::IStorageServer> storage)
      : id_(std::move(id)), nodeid_(std::move(nodeid)), storage_(std::move(storage)) {}
  const std::string& get_serverid() const override { return id_; }
  std::string get_name() const override { return id_; }
  const std::string& get_lease_seed() const override { return nodeid_; }
  const std::string& get_write_enabler_seed() const override { return nodeid_; }
  std::shared_ptr<grid::IStorageServer> get_storage_server() const override { return storage_; }

 private:
  std::string id_, nodeid_;
  std::shared_ptr<grid::IStorageServer> storage_;
};

// Servers in the order given.
class ListSource final : public IServerSource {
 public:
  std::vector<ServerPtr> get_servers_for_psi(std::string_view) const override { return servers; }
  std::vector<ServerPtr> servers;
};

// The file node as far as the updater needs it, for the test keys.
class TestNode final : public IServermapFileNode {
 public:
  explicit TestNode(const TestKeys& keys = TestKeys::get(), bool writable = true)
      : keys_(keys) {
    if (writable) writekey_ = keys.writekey;
  }
  std::string get_storage_index() const override { return keys_.storage_index; }
  std::optional<int> get_required_shares() const override { return k; }
  std::optional<int> get_total_shares() const override { return n; }
  std::optional<crypto::rsa::PublicKey> get_pubkey() const override { return pubkey; }
  std::string get_fingerprint() const override { return keys_.fingerprint; }
  void populate_pubkey(crypto::rsa::PublicKey key) override {
    pubkey = std::move(key);
    ++pubkeys_populated;
  }
  std::optional<std::string> get_writekey() const override { return writekey_; }
  bool has_privkey() const override { return privkey.has_value(); }
  void populate_privkey(crypto::rsa::PrivateKey key) override { privkey = std::move(key); }
  void populate_encprivkey(std::string enc) override { encprivkey = std::move(enc); }
  std::string get_renewal_secret(const IMutableServer& server) const override {
    return util::bucket_renewal_secret_hash(
        util::file_renewal_secret_hash(std::string(32, 'R'), keys_.storage_index),
        server.get_lease_seed());
  }
  std::string get_cancel_secret(const IMutableServer& server) const override {
    return util::bucket_cancel_secret_hash(
        util::file_cancel_secret_hash(std::string(32, 'C'), keys_.storage_index),
        server.get_lease_seed());
  }

  std::optional<int> k = 3;
  std::optional<int> n = 10;
  std::optional<crypto::rsa::PublicKey> pubkey;
  std::optional<crypto::rsa::PrivateKey> privkey;
  std::optional<std::string> encprivkey;
  int pubkeys_populated = 0;

 private:
  const TestKeys& keys_;
  std::optional<std::string> writekey_;
};

}  // namespace mutable_test

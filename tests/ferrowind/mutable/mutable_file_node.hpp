#pragma once
// A small mutable file node for tests of the publisher and the retriever: the keys of a real
// RSA pair (TestKeys), the capability made from them by the capability code (its read key,
// storage index and fingerprint are what the node answers), the format, k and N, and the
// per-server secrets.

#include "ferrowind/caps/uri.hpp"
#include "ferrowind/mutable/file_node.hpp"
#include "ferrowind/mutable/mutable_fixture.hpp"
#include "ferrowind/mutable/server.hpp"

#include <memory>
#include <stdexcept>

namespace mutable_test {

class MutableTestNode final : public IMutableFileNode {
 public:
  // A writeable node holding the whole key pair (as after creating the file), or, with
  // `with_privkey` false, only what its capability gives (as when opened from the cap).
  MutableTestNode(int format, const TestKeys& keys, int k = 3, int n = 10, bool with_privkey = true)
      : format_(format), k_(k), n_(n) {
    if (format == SDMF_VERSION) {
      cap = std::make_shared<caps::WriteableSSKFileURI>(keys.writekey, keys.fingerprint);
    } else {
      cap = std::make_shared<caps::WriteableMDMFFileURI>(keys.writekey, keys.fingerprint);
    }
    // The capability string parses back to the same keys.
    auto parsed = caps::from_string(cap->to_string());
    auto mutable_cap = std::dynamic_pointer_cast<const caps::WriteableMutableFileCap>(parsed);
    if (!mutable_cap || mutable_cap->writekey() != keys.writekey) {
      throw std::runtime_error("the capability does not round-trip");
    }
    if (*cap->get_storage_index() != keys.storage_index || cap->readkey() != keys.readkey) {
      throw std::runtime_error("the capability's keys differ from the key pair's");
    }
    if (with_privkey) {
      pubkey = keys.pair.second;
      privkey = keys.pair.first;
      encprivkey = keys.encprivkey;
    }
  }

  std::string get_storage_index() const override { return *cap->get_storage_index(); }
  std::optional<int> get_required_shares() const override { return k_; }
  std::optional<int> get_total_shares() const override { return n_; }
  std::optional<crypto::rsa::PublicKey> get_pubkey() const override { return pubkey; }
  std::string get_fingerprint() const override { return cap->fingerprint(); }
  void populate_pubkey(crypto::rsa::PublicKey key) override { pubkey = std::move(key); }
  std::optional<std::string> get_writekey() const override { return cap->writekey(); }
  bool has_privkey() const override { return privkey.has_value(); }
  void populate_privkey(crypto::rsa::PrivateKey key) override { privkey = std::move(key); }
  void populate_encprivkey(std::string enc) override { encprivkey = std::move(enc); }
  std::string get_renewal_secret(const IMutableServer& server) const override {
    return util::bucket_renewal_secret_hash(
        util::file_renewal_secret_hash(std::string(32, 'R'), get_storage_index()), server.get_lease_seed());
  }
  std::string get_cancel_secret(const IMutableServer& server) const override {
    return util::bucket_cancel_secret_hash(
        util::file_cancel_secret_hash(std::string(32, 'C'), get_storage_index()), server.get_lease_seed());
  }
  int get_version() const override { return format_; }
  std::optional<std::uint64_t> get_size() const override { return size; }
  std::string get_readkey() const override { return cap->readkey(); }
  std::optional<crypto::rsa::PrivateKey> get_privkey() const override { return privkey; }
  std::optional<std::string> get_encprivkey() const override { return encprivkey; }
  std::string get_write_enabler(const IMutableServer& server) const override {
    return write_enabler_for(cap->writekey(), server);
  }
  void populate_required_shares(int k) override { k_ = k; }
  void populate_total_shares(int n) override { n_ = n; }
  void set_downloader_hints(std::map<std::string, std::uint64_t> h) override { hints = std::move(h); }

  std::shared_ptr<const caps::WriteableMutableFileCap> cap;
  std::optional<crypto::rsa::PublicKey> pubkey;
  std::optional<crypto::rsa::PrivateKey> privkey;
  std::optional<std::string> encprivkey;
  std::optional<std::uint64_t> size;
  std::map<std::string, std::uint64_t> hints;

 private:
  int format_;
  int k_;
  int n_;
};

}  // namespace mutable_test

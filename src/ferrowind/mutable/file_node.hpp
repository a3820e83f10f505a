#pragma once
// What the publisher and the retriever need of a mutable file node: the server-map
// updater's view (keys, fingerprint, lease secrets) plus the read key, the format, the last
// known size, the private key for signing, the per-server write enablers, and the setters a
// retrieve uses to record what it learnt (k, N, the private key). The node itself comes
// later; tests give a small one with real keys.

#include "ferrowind/crypto/rsa.hpp"
#include "ferrowind/mutable/servermap_updater.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace ferrowind::mutable_ {

class IMutableFileNode : public IServermapFileNode {
 public:
  // SDMF_VERSION or MDMF_VERSION.
  virtual int get_version() const = 0;
  // The most recent size, while known.
  virtual std::optional<std::uint64_t> get_size() const = 0;
  virtual std::string get_readkey() const = 0;  // 16 bytes
  virtual std::optional<crypto::rsa::PrivateKey> get_privkey() const = 0;
  virtual std::optional<std::string> get_encprivkey() const = 0;
  // ssk_write_enabler_hash of the write key's master and the server's seed.
  virtual std::string get_write_enabler(const IMutableServer& server) const = 0;
  virtual void populate_required_shares(int k) = 0;
  virtual void populate_total_shares(int n) = 0;
  // A publish records {"segsize": segment size, "k": k}.
  virtual void set_downloader_hints(std::map<std::string, std::uint64_t> hints) = 0;
};

}  // namespace ferrowind::mutable_

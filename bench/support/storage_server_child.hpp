#pragma once
// A real StorageServer in a forked process: its RIStorageServer published on a tub listening
// on 127.0.0.1, and a raw TLS peer (raw_tls.hpp) in the same process for the baseline.

#include "child_server.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace bench {

class StorageServerChild {
 public:
  // Starts the server over `dir`, which it removes when it ends.
  explicit StorageServerChild(std::filesystem::path dir);
  ~StorageServerChild();
  StorageServerChild(const StorageServerChild&) = delete;
  StorageServerChild& operator=(const StorageServerChild&) = delete;

  const std::string& furl() const { return furl_; }
  std::uint16_t raw_tls_port() const { return raw_tls_port_; }
  int pid() const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<ChildServer> process_;
  std::string furl_;
  std::uint16_t raw_tls_port_ = 0;
};

}  // namespace bench

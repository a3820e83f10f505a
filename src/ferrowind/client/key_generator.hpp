#pragma once
// KeyGenerator: the RSA key pairs of new mutable files (2048 bits), made on a worker thread
// so that the loop keeps running while the primes are found.

#include "ferrowind/crypto/rsa.hpp"
#include "runtime/worker.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace ferrowind::client {

class KeyGenerator {
 public:
  // `worker` must outlive the generator.
  explicit KeyGenerator(runtime::WorkerPool& worker, int key_size = crypto::rsa::RSA_KEY_SIZE)
      : worker_(worker), key_size_(key_size) {}

  // (verifying key, signing key).
  boost::asio::awaitable<std::pair<crypto::rsa::PublicKey, crypto::rsa::PrivateKey>> generate();
  int key_size() const { return key_size_; }

 private:
  runtime::WorkerPool& worker_;
  int key_size_;
};

}  // namespace ferrowind::client

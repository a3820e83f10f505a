#include "ferrowind/client/key_generator.hpp"

#include <optional>

namespace ferrowind::client {

namespace {
using KeyPair = std::pair<crypto::rsa::PublicKey, crypto::rsa::PrivateKey>;

// An ordinary function, not a coroutine, builds the worker's job (see WorkerPool::run). The
// worker's result must be default-constructible: the pair travels in an optional.
auto make_pair_job(int key_size) {
  return [key_size] {
    auto [signing, verifying] = crypto::rsa::create_signing_keypair(key_size);
    return std::optional<KeyPair>(std::in_place, std::move(verifying), std::move(signing));
  };
}
}  // namespace

boost::asio::awaitable<std::pair<crypto::rsa::PublicKey, crypto::rsa::PrivateKey>> KeyGenerator::generate() {
  auto job = make_pair_job(key_size_);
  std::optional<KeyPair> pair = co_await worker_.run(std::move(job));
  co_return std::move(*pair);
}

}  // namespace ferrowind::client

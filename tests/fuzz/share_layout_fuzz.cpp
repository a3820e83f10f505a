// Feeds arbitrary bytes, as the share a server returned, to the immutable share read proxy
// and runs every read operation. Each must answer or refuse with LayoutInvalid; nothing may
// read out of bounds, and what comes back must have the sizes the layout promises.
#include "ferrowind/immutable/layout.hpp"
#include "runtime/event_loop.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace ferrowind::immutable;

class BytesBucket final : public IBucketReader {
 public:
  explicit BytesBucket(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<std::string> read(std::uint64_t offset, std::uint64_t length) override {
    if (offset >= bytes_.size()) co_return std::string();
    co_return bytes_.substr(static_cast<std::size_t>(offset),
                            static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes_.size())));
  }
  asio::awaitable<void> advise_corrupt_share(std::string) override { co_return; }

 private:
  std::string bytes_;
};

template <class T>
void attempt(asio::io_context& io, asio::awaitable<T> operation, void (*check)(const T&)) {
  try {
    T result = runtime::run_until_complete(io, std::move(operation));
    check(result);
  } catch (const LayoutInvalid&) {
  }
}

void check_hashes(const std::vector<std::string>& hashes) {
  for (const auto& hash : hashes) {
    if (hash.size() != HASH_SIZE) std::abort();
  }
}

void check_chain(const std::vector<std::pair<int, std::string>>& chain) {
  for (const auto& [index, hash] : chain) {
    if (index < 0 || index > 65535 || hash.size() != HASH_SIZE) std::abort();
  }
}

void check_ueb(const std::string& ueb) {
  if (ueb.size() >= MAX_URI_EXTENSION_SIZE) std::abort();
}

void check_block(const std::string& block) {
  if (block.size() > 64) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    (void)ReadBucketProxy::parse_header(bytes);
  } catch (const LayoutInvalid&) {
  }
  asio::io_context io;
  auto bucket = std::make_shared<BytesBucket>(bytes);
  // Bounds of a small file: ten shares, up to eight segments.
  ReadBucketProxy proxy(bucket, "server", "storage-index", ShareBounds{10, 8});
  std::set<int> wanted{0};
  attempt(io, proxy.get_block_data(1, 64, 64), check_block);
  attempt(io, proxy.get_crypttext_hashes(), check_hashes);
  attempt(io, proxy.get_block_hashes(wanted), check_hashes);
  attempt(io, proxy.get_share_hashes(), check_chain);
  attempt(io, proxy.get_uri_extension(), check_ueb);
  return 0;
}

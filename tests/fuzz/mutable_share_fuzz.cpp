// Feeds arbitrary bytes, as a mutable share a server holds, to the whole-share parser and to
// the slot reader. The reader holds a prefix of the bytes (its length chosen by the first
// input byte) and reads the rest from a server that serves the same bytes, as a slot does.
// Every operation must answer or refuse with a BadShareError kind; what comes back must have
// the sizes the layout promises, and no request may exceed the reader's limits.
// Seeds (tests/fuzz/seeds/fuzz_mutable_share): an MDMF share of three segments and an SDMF
// share, each held whole or in part.
#include "ferrowind/mutable/read_proxy.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace ferrowind;
using namespace ferrowind::mutable_;

class BytesSlot final : public grid::IStorageServer {
 public:
  explicit BytesSlot(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<remote::Value> get_version() override { co_return remote::Value::none(); }
  asio::awaitable<grid::AllocatedBuckets> allocate_buckets(std::string, std::string, std::string,
                                                           std::set<std::uint32_t>, std::uint64_t,
                                                           std::shared_ptr<remote::Referenceable>) override {
    throw std::logic_error("unused");
  }
  asio::awaitable<void> add_lease(std::string, std::string, std::string) override { co_return; }
  asio::awaitable<std::map<std::uint32_t, remote::RemoteReference>> get_buckets(std::string) override {
    throw std::logic_error("unused");
  }
  asio::awaitable<storage::SlotReadResult> slot_readv(std::string, std::vector<std::uint32_t> shares,
                                                      storage::ReadVector readv) override {
    storage::SlotReadResult result;
    for (const auto& [offset, length] : readv) {
      // The reader bounds every range before asking.
      if (length > MAX_SHARE_READ_LENGTH) std::abort();
      std::string piece;
      if (offset < bytes_.size()) {
        piece = bytes_.substr(static_cast<std::size_t>(offset),
                              static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes_.size() - offset)));
      }
      result[shares.at(0)].push_back(std::move(piece));
    }
    co_return result;
  }
  asio::awaitable<std::pair<bool, storage::SlotReadResult>> slot_testv_and_readv_and_writev(
      std::string, storage::SlotSecrets, std::map<std::uint32_t, grid::ClientTestAndWriteVectors>,
      storage::ReadVector) override {
    throw std::logic_error("unused");
  }
  asio::awaitable<void> advise_corrupt_share(std::string, std::string, std::uint32_t, std::string) override {
    co_return;
  }

 private:
  std::string bytes_;
};

template <class T, class Check>
void attempt(asio::io_context& io, asio::awaitable<T> operation, Check check) {
  try {
    check(runtime::run_until_complete(io, std::move(operation)));
  } catch (const BadShareError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t held_length = std::min<std::size_t>(size - 1, std::size_t{data[0]} * 16);
  const bool everything = (data[0] & 1) != 0;
  const std::string share(reinterpret_cast<const char*>(data + 1), size - 1);

  try {
    const UnpackedShare u = unpack_share(share);
    if (u.root_hash.size() != HASH_SIZE || u.iv.size() != SALT_SIZE) std::abort();
    for (const auto& hash : u.block_hash_tree) {
      if (hash.size() != HASH_SIZE) std::abort();
    }
  } catch (const BadShareError&) {
  }

  asio::io_context io;
  MDMFSlotReadProxy reader(std::make_shared<BytesSlot>(share), std::string(16, 's'), 0,
                           share.substr(0, held_length), everything);
  attempt(io, reader.get_verinfo(), [](const Verinfo& v) {
    if (v.root_hash.size() != HASH_SIZE || v.k < 1 || v.n < v.k) std::abort();
    const std::size_t prefix = v.salt ? SIGNED_PREFIX_LENGTH : MDMF_SIGNED_PREFIX_LENGTH;
    if (v.signed_prefix.size() != prefix) std::abort();
  });
  attempt(io, reader.get_checkstring(), [](const std::string& c) {
    if (c.size() != SDMF_CHECKSTRING_LENGTH && c.size() != MDMF_CHECKSTRING_LENGTH) std::abort();
  });
  attempt(io, reader.get_blockhashes(), [](const std::vector<std::string>& hashes) {
    for (const auto& hash : hashes) {
      if (hash.size() != HASH_SIZE) std::abort();
    }
  });
  attempt(io, reader.get_sharehashes(), [](const ShareHashChain& chain) {
    if (chain.size() > SHARE_HASH_CHAIN_SIZE / SHARE_HASH_ENTRY_SIZE) std::abort();
  });
  auto small = [](const std::string& s) {
    if (s.size() > MAX_KEY_OR_SIGNATURE_LENGTH) std::abort();
  };
  attempt(io, reader.get_encprivkey(), small);
  attempt(io, reader.get_signature(), small);
  attempt(io, reader.get_verification_key(), small);
  attempt(io, reader.get_prefix(true), [](const std::string&) {});
  for (std::uint64_t segment : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}}) {
    attempt(io, reader.get_block_and_salt(segment), [](const std::pair<std::string, std::string>& b) {
      if (b.first.size() > MAX_SHARE_READ_LENGTH) std::abort();
      if (!b.second.empty() && b.second.size() != SALT_SIZE) std::abort();
    });
  }
  return 0;
}

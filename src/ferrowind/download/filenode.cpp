#include "ferrowind/download/filenode.hpp"

#include "ferrowind/util/assert.hpp"

#include <chrono>
#include <span>

namespace ferrowind::download {

namespace asio = boost::asio;

DecryptingConsumer::DecryptingConsumer(IConsumer& consumer, std::string_view key,
                                       std::uint64_t offset)
    : consumer_(consumer), decryptor_(crypto::aes::create_decryptor_at(key, offset)) {}

void DecryptingConsumer::write(std::string_view ciphertext) {
  const auto started = std::chrono::steady_clock::now();
  buffer_.resize(ciphertext.size());
  decryptor_.apply(std::span(reinterpret_cast<const std::uint8_t*>(ciphertext.data()), ciphertext.size()),
                   std::span(reinterpret_cast<std::uint8_t*>(buffer_.data()), buffer_.size()));
  decrypt_time_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  consumer_.write(buffer_);
}

LiteralFileNode::LiteralFileNode(std::shared_ptr<const caps::LiteralFileURI> cap)
    : cap_(std::move(cap)) {
  FERROWIND_ASSERT(cap_ != nullptr);
}

void LiteralFileNode::read(IConsumer& consumer, std::uint64_t offset,
                           std::optional<std::uint64_t> size) const {
  const std::string& data = cap_->data();
  if (offset >= data.size()) return;
  const std::uint64_t n = std::min(size.value_or(data.size() - offset), data.size() - offset);
  if (n > 0) consumer.write(std::string_view(data).substr(offset, n));
}

CiphertextFileNode::CiphertextFileNode(asio::any_io_executor executor,
                                       std::shared_ptr<const caps::CHKFileVerifierURI> verify_cap,
                                       ServerList servers)
    : executor_(std::move(executor)), verify_cap_(std::move(verify_cap)), servers_(std::move(servers)) {
  FERROWIND_ASSERT(verify_cap_ != nullptr);
}

CiphertextFileNode::~CiphertextFileNode() {
  if (node_) node_->stop();
}

DownloadNode& CiphertextFileNode::download_node() {
  if (!node_) node_ = std::make_shared<DownloadNode>(executor_, verify_cap_, servers_);
  return *node_;
}

void CiphertextFileNode::stop() {
  if (node_) node_->stop();
}

asio::awaitable<void> CiphertextFileNode::read(IConsumer& consumer, std::uint64_t offset,
                                               std::optional<std::uint64_t> size) {
  std::shared_ptr<DownloadNode> node = download_node().shared_from_this();
  co_await node->read(consumer, offset, size);
}

asio::awaitable<Segment> CiphertextFileNode::get_segment(std::uint64_t segnum) {
  std::shared_ptr<DownloadNode> node = download_node().shared_from_this();
  co_return co_await node->get_segment(segnum);
}

asio::awaitable<std::uint64_t> CiphertextFileNode::get_segment_size() {
  std::shared_ptr<DownloadNode> node = download_node().shared_from_this();
  co_return co_await node->get_segsize();
}

ImmutableFileNode::ImmutableFileNode(asio::any_io_executor executor,
                                     std::shared_ptr<const caps::CHKFileURI> cap, ServerList servers)
    : cap_(std::move(cap)),
      ciphertext_(std::move(executor),
                  std::dynamic_pointer_cast<const caps::CHKFileVerifierURI>(cap_->get_verify_cap()),
                  std::move(servers)) {}

asio::awaitable<void> ImmutableFileNode::read(IConsumer& consumer, std::uint64_t offset,
                                              std::optional<std::uint64_t> size) {
  DecryptingConsumer decrypting(consumer, cap_->key(), offset);
  co_await ciphertext_.read(decrypting, offset, size);
}

namespace {
class Collector final : public IConsumer {
 public:
  void write(std::string_view data) override { bytes.append(data); }
  std::string bytes;
};
}  // namespace

asio::awaitable<std::string> ImmutableFileNode::download_to_data() {
  Collector collector;
  co_await read(collector, 0, std::nullopt);
  co_return std::move(collector.bytes);
}

asio::awaitable<void> ImmutableFileNode::check() {
  throw NotAvailableYet("checking immutable files is not available yet");
  co_return;
}

asio::awaitable<void> ImmutableFileNode::check_and_repair() {
  throw NotAvailableYet("repairing immutable files is not available yet");
  co_return;
}

}  // namespace ferrowind::download

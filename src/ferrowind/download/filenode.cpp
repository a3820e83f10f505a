/*
 * Builds the contexts file nodes read through and implements the file nodes themselves. A literal
 * node writes slices of the bytes its cap holds. An immutable node wraps a CiphertextFileNode,
 * whose DownloadNode is made on first use and fetches ciphertext into a DecryptingConsumer that
 * hands plaintext to the caller's consumer. The decrypting consumer tracks its own file position
 * so that pieces the download node already decrypted pass straight through, and it rebuilds its
 * AES stream only after such a skip. Each ciphertext node registers a weakly held stopper with the
 * terminator, so shutdown can stop its download without keeping it alive.
 */
#include "ferrowind/download/filenode.hpp"

#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/util/assert.hpp"

#include <chrono>
#include <span>

namespace ferrowind::download {

namespace asio = boost::asio;

FileNodeContext broker_context(asio::any_io_executor executor, grid::StorageFarmBroker& broker) {
  FileNodeContext context;
  context.executor = std::move(executor);
  // The broker is captured by reference, so it must outlive every node made from this context.
  context.servers = [&broker](const std::string& storage_index) {
    return servers_of(broker, storage_index);
  };
  return context;
}

FileNodeContext fixed_context(asio::any_io_executor executor, ServerList servers) {
  FileNodeContext context;
  context.executor = std::move(executor);
  // The storage index is ignored: every call returns a copy of the same list.
  context.servers = [servers = std::move(servers)](const std::string&) { return servers; };
  return context;
}

// DecryptingConsumer

DecryptingConsumer::DecryptingConsumer(IConsumer& consumer, std::string_view key,
                                       std::uint64_t offset)
    : consumer_(consumer),
      key_(key),
      position_(offset),
      decryptor_(crypto::aes::create_decryptor_at(key, offset)),
      decryptor_at_(offset) {}

void DecryptingConsumer::set_download_status(std::shared_ptr<ReadEvent> event,
                                             std::shared_ptr<DownloadStatus> status) {
  event_ = event;
  status_ = status;
  consumer_.set_download_status(std::move(event), std::move(status));
}

void DecryptingConsumer::write(std::string_view ciphertext) {
  // Two clocks: the status clock places the "AES" event on the status timeline, and the steady
  // clock measures its length.
  const double started_at = status_ ? status_now() : 0;
  const auto started = std::chrono::steady_clock::now();
  // Pieces passed on decrypted move the position, not the stream.
  if (decryptor_at_ != position_) decryptor_ = crypto::aes::create_decryptor_at(key_, position_);
  // buffer_ is reused across writes. The consumer gets a view into it that the next write
  // overwrites.
  buffer_.resize(ciphertext.size());
  decryptor_.apply(std::span(reinterpret_cast<const std::uint8_t*>(ciphertext.data()), ciphertext.size()),
                   std::span(reinterpret_cast<std::uint8_t*>(buffer_.data()), buffer_.size()));
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  decrypt_time_ += spent;
  if (event_) event_->decrypt_time += spent;
  if (status_) status_->add_misc_event("AES", started_at, started_at + spent);
  position_ += ciphertext.size();
  decryptor_at_ = position_;
  consumer_.write(buffer_);
}

void DecryptingConsumer::write_decrypted(std::string_view ciphertext, std::string_view plaintext,
                                         std::string_view key, std::uint64_t offset, double seconds,
                                         std::shared_ptr<const void> owner) {
  // When the key, the offset or the length does not match, this consumer decrypts the piece
  // itself, so the consumer downstream sees the same plaintext either way.
  if (key != key_ || offset != position_ || plaintext.size() != ciphertext.size()) {
    write(ciphertext);
    return;
  }
  // No "AES" event is added here; the download node records its own.
  decrypt_time_ += seconds;
  if (event_) event_->decrypt_time += seconds;
  position_ += plaintext.size();
  // The owner goes along so that a queueing consumer can hold the node's plaintext instead of
  // copying it.
  consumer_.write_shared(std::move(owner), plaintext);
}

// LiteralFileNode

LiteralFileNode::LiteralFileNode(std::shared_ptr<const caps::LiteralFileURI> cap)
    : cap_(std::move(cap)) {
  FERROWIND_ASSERT(cap_ != nullptr);
}

void LiteralFileNode::read(IConsumer& consumer, std::uint64_t offset,
                           std::optional<std::uint64_t> size) const {
  const std::string& data = cap_->data();
  // An offset at or past the end writes nothing.
  if (offset >= data.size()) return;
  // The size is clamped to what remains. With 10 bytes, offset 4 and size 100, n is 6 and bytes 4
  // to 9 are written; a size of 0 writes nothing.
  const std::uint64_t n = std::min(size.value_or(data.size() - offset), data.size() - offset);
  if (n > 0) consumer.write(std::string_view(data).substr(offset, n));
}

// CiphertextFileNode

// Stops the download node when the terminator says so; the terminator holds it weakly, so
// it goes with the file node.
class CiphertextFileNode::NodeStopper final : public IStoppable {
 public:
  explicit NodeStopper(std::weak_ptr<DownloadNode> node) : node_(std::move(node)) {}
  void stop() override {
    // The lock fails once the file node has dropped the download node, and then there is nothing
    // to stop.
    if (auto node = node_.lock()) node->stop();
  }

 private:
  std::weak_ptr<DownloadNode> node_;
};

CiphertextFileNode::CiphertextFileNode(std::shared_ptr<const caps::CHKFileVerifierURI> verify_cap,
                                       FileNodeContext context, std::string read_key)
    : verify_cap_(std::move(verify_cap)), context_(std::move(context)), read_key_(std::move(read_key)) {
  FERROWIND_ASSERT(verify_cap_ != nullptr);
  FERROWIND_ASSERT(context_.servers != nullptr);
}

CiphertextFileNode::CiphertextFileNode(asio::any_io_executor executor,
                                       std::shared_ptr<const caps::CHKFileVerifierURI> verify_cap,
                                       ServerList servers)
    : CiphertextFileNode(std::move(verify_cap), fixed_context(std::move(executor), std::move(servers))) {}

CiphertextFileNode::~CiphertextFileNode() {
  // Only a node that was ever made is stopped. Readers holding it through shared_from_this keep it
  // alive, but its queued segment requests fail.
  if (node_) node_->stop();
}

const std::shared_ptr<DownloadStatus>& CiphertextFileNode::download_status() {
  download_node();
  return status_;
}

DownloadNode& CiphertextFileNode::download_node() {
  // Everything is created on first use and only once. The status is made before the node and
  // shared with it, so the history and the node record into the same status.
  if (!node_) {
    const std::string storage_index = *verify_cap_->get_storage_index();
    status_ = std::make_shared<DownloadStatus>(storage_index, verify_cap_->get_size());
    if (context_.history) context_.history->add_download(status_);
    DownloaderContext downloader;
    downloader.status = status_;
    downloader.worker = context_.worker;
    downloader.count = context_.count;
    // With a read key, the node also decrypts each segment it decodes, which
    // DecryptingConsumer::write_decrypted can take as it is.
    downloader.read_key = read_key_;
    node_ = std::make_shared<DownloadNode>(context_.executor, verify_cap_,
                                           context_.servers(storage_index), std::move(downloader));
    // The terminator holds the stopper only weakly; this member keeps it alive exactly as long as
    // the file node.
    stopper_ = std::make_shared<NodeStopper>(node_);
    if (context_.terminator) context_.terminator->register_stoppable(stopper_);
  }
  return *node_;
}

void CiphertextFileNode::stop() {
  if (node_) node_->stop();
}

asio::awaitable<void> CiphertextFileNode::read(IConsumer& consumer, std::uint64_t offset,
                                               std::optional<std::uint64_t> size) {
  // A strong reference is held across the co_await, so the download node lasts for the whole read.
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

// ImmutableFileNode

ImmutableFileNode::ImmutableFileNode(std::shared_ptr<const caps::CHKFileURI> cap,
                                     FileNodeContext context)
    : cap_(std::move(cap)),
      ciphertext_(std::dynamic_pointer_cast<const caps::CHKFileVerifierURI>(cap_->get_verify_cap()),
                  std::move(context), cap_->key()) {}

ImmutableFileNode::ImmutableFileNode(asio::any_io_executor executor,
                                     std::shared_ptr<const caps::CHKFileURI> cap, ServerList servers)
    : ImmutableFileNode(std::move(cap), fixed_context(std::move(executor), std::move(servers))) {}

asio::awaitable<void> ImmutableFileNode::read(IConsumer& consumer, std::uint64_t offset,
                                              std::optional<std::uint64_t> size) {
  // Decryption starts at the read's own offset, because the download node writes ciphertext from
  // that offset on.
  DecryptingConsumer decrypting(consumer, cap_->key(), offset);
  co_await ciphertext_.read(decrypting, offset, size);
}

namespace {
class Collector final : public IConsumer {
 public:
  // Appends every piece in order, so the whole file collects in bytes.
  void write(std::string_view data) override { bytes.append(data); }
  std::string bytes;
};
}  // namespace

asio::awaitable<std::string> ImmutableFileNode::download_to_data() {
  Collector collector;
  // Offset 0 with no size reads the file from start to end.
  co_await read(collector, 0, std::nullopt);
  co_return std::move(collector.bytes);
}

asio::awaitable<void> ImmutableFileNode::check() {
  // The exception reaches whoever co_awaits the result.
  throw NotAvailableYet("checking immutable files is not available yet");
  co_return;
}

asio::awaitable<void> ImmutableFileNode::check_and_repair() {
  throw NotAvailableYet("repairing immutable files is not available yet");
  co_return;
}

}  // namespace ferrowind::download

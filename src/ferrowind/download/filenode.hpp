#pragma once
// File nodes of immutable files: how the rest of the system reads them.
//
// LiteralFileNode serves the bytes its cap holds. ImmutableFileNode decrypts what its
// CiphertextFileNode's one DownloadNode delivers: every read, segment request and
// segment-size query of one file node goes through that one download node, made on first
// use, so concurrent reads share shares, trees and fetches.
//
// Equality and hashing go by the cap; nodes of different kinds are never equal.

#include "ferrowind/caps/uri.hpp"
#include "ferrowind/crypto/aes.hpp"
#include "ferrowind/download/node.hpp"
#include "ferrowind/download/status.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace ferrowind::download {

// Checking and repairing immutable files is not built yet.
class NotAvailableYet : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Something the client stops when it shuts down.
class IStoppable {
 public:
  virtual ~IStoppable() = default;
  virtual void stop() = 0;
};

// The client's list of things to stop at shutdown; it holds them weakly.
class ITerminator {
 public:
  virtual ~ITerminator() = default;
  virtual void register_stoppable(std::weak_ptr<IStoppable> stoppable) = 0;
};

// The client's history of recent downloads.
class IDownloadHistory {
 public:
  virtual ~IDownloadHistory() = default;
  virtual void add_download(std::shared_ptr<DownloadStatus> status) = 0;
};

// What file nodes take from the client. Only `executor` and `servers` are required.
struct FileNodeContext {
  boost::asio::any_io_executor executor;
  // The storage servers for a storage index, in the broker's permuted order.
  std::function<ServerList(const std::string& storage_index)> servers;
  runtime::WorkerPool* worker = nullptr;
  ITerminator* terminator = nullptr;
  IDownloadHistory* history = nullptr;
  StatsCounter count;
};

// A context over one fixed server list, whatever the storage index.
FileNodeContext fixed_context(boost::asio::any_io_executor executor, ServerList servers);

// A context over a storage broker (which must outlive the nodes).
FileNodeContext broker_context(boost::asio::any_io_executor executor,
                               grid::StorageFarmBroker& broker);

// Decrypts ciphertext written to it, from the read's start offset on, into the real consumer.
// Producer registration passes straight through, so the real consumer pauses and resumes the
// download directly. The time spent decrypting goes into the read event and the status
// ("AES"). A piece the download node decrypted already with this key (write_decrypted) is
// passed on as it is, its time counted in the read event (the node records "AES").
class DecryptingConsumer final : public IConsumer {
 public:
  DecryptingConsumer(IConsumer& consumer, std::string_view key, std::uint64_t offset);
  void write(std::string_view ciphertext) override;
  void write_decrypted(std::string_view ciphertext, std::string_view plaintext, std::string_view key,
                       std::uint64_t offset, double seconds, std::shared_ptr<const void> owner) override;
  void register_producer(IPushProducer& producer, bool streaming) override {
    consumer_.register_producer(producer, streaming);
  }
  void unregister_producer() override { consumer_.unregister_producer(); }
  void set_download_status(std::shared_ptr<ReadEvent> event,
                           std::shared_ptr<DownloadStatus> status) override;
  double decrypt_time() const { return decrypt_time_; }

 private:
  IConsumer& consumer_;
  std::string key_;
  std::uint64_t position_;  // file offset of the next byte written
  crypto::aes::Decryptor decryptor_;
  std::uint64_t decryptor_at_;  // the file offset the decryptor's stream is at
  std::string buffer_;
  double decrypt_time_ = 0;
  std::shared_ptr<ReadEvent> event_;
  std::shared_ptr<DownloadStatus> status_;
};

class LiteralFileNode {
 public:
  explicit LiteralFileNode(std::shared_ptr<const caps::LiteralFileURI> cap);

  std::string get_uri() const { return cap_->to_string(); }
  std::string get_readonly_uri() const { return get_uri(); }
  std::optional<std::string> get_write_uri() const { return std::nullopt; }
  const std::shared_ptr<const caps::LiteralFileURI>& get_cap() const { return cap_; }
  const std::shared_ptr<const caps::LiteralFileURI>& get_readcap() const { return cap_; }
  // A literal file has no verify cap, repair cap or storage index.
  std::nullptr_t get_verify_cap() const { return nullptr; }
  std::nullptr_t get_repair_cap() const { return nullptr; }
  std::optional<std::string> get_storage_index() const { return std::nullopt; }
  std::uint64_t get_size() const { return cap_->get_size(); }
  boost::asio::awaitable<std::uint64_t> get_current_size() const { co_return get_size(); }
  boost::asio::awaitable<std::uint64_t> get_size_of_best_version() const { co_return get_size(); }
  void raise_error() const {}
  boost::asio::awaitable<const LiteralFileNode*> get_best_readable_version() const { co_return this; }
  boost::asio::awaitable<std::string> download_best_version() const { co_return download_to_data(); }
  // Nothing to check: succeeds at once with no results.
  boost::asio::awaitable<void> check() const { co_return; }
  boost::asio::awaitable<void> check_and_repair() const { co_return; }
  bool is_mutable() const { return false; }
  bool is_readonly() const { return true; }
  bool is_unknown() const { return false; }
  bool is_allowed_in_immutable_directory() const { return true; }

  // Writes the data [offset, offset + size), cut to what exists.
  void read(IConsumer& consumer, std::uint64_t offset = 0,
            std::optional<std::uint64_t> size = std::nullopt) const;
  std::string download_to_data() const { return cap_->data(); }

  bool operator==(const LiteralFileNode& other) const { return get_uri() == other.get_uri(); }
  bool operator!=(const LiteralFileNode& other) const { return !(*this == other); }
  std::size_t hash() const { return std::hash<std::string>{}(get_uri()); }

 private:
  std::shared_ptr<const caps::LiteralFileURI> cap_;
};

// The ciphertext side of an immutable file: its verify cap and, made on first use, its one
// download status (added to the history) and its one download node (registered with the
// terminator). Every read, segment request and segment-size query goes through that node.
class CiphertextFileNode {
 public:
  // `read_key`: that of the ImmutableFileNode this node serves, if it serves one. Its
  // download node then also decrypts each segment where it decodes it, which that node's
  // DecryptingConsumer takes; reads of ciphertext are the same either way.
  CiphertextFileNode(std::shared_ptr<const caps::CHKFileVerifierURI> verify_cap,
                     FileNodeContext context, std::string read_key = {});
  // Over a fixed server list, with no terminator, history, worker or statistics.
  CiphertextFileNode(boost::asio::any_io_executor executor,
                     std::shared_ptr<const caps::CHKFileVerifierURI> verify_cap, ServerList servers);
  ~CiphertextFileNode();

  boost::asio::awaitable<void> read(IConsumer& consumer, std::uint64_t offset,
                                    std::optional<std::uint64_t> size);
  boost::asio::awaitable<Segment> get_segment(std::uint64_t segnum);
  boost::asio::awaitable<std::uint64_t> get_segment_size();
  // The download node, made on first use.
  DownloadNode& download_node();
  // The status, made with the download node.
  const std::shared_ptr<DownloadStatus>& download_status();
  // Stops the download node (when the client node shuts down).
  void stop();

 private:
  class NodeStopper;
  std::shared_ptr<const caps::CHKFileVerifierURI> verify_cap_;
  FileNodeContext context_;
  std::string read_key_;
  std::shared_ptr<DownloadStatus> status_;
  std::shared_ptr<DownloadNode> node_;
  std::shared_ptr<NodeStopper> stopper_;
};

class ImmutableFileNode {
 public:
  ImmutableFileNode(std::shared_ptr<const caps::CHKFileURI> cap, FileNodeContext context);
  // Over a fixed server list, with no terminator, history, worker or statistics.
  ImmutableFileNode(boost::asio::any_io_executor executor,
                    std::shared_ptr<const caps::CHKFileURI> cap, ServerList servers);

  std::string get_uri() const { return cap_->to_string(); }
  std::string get_readonly_uri() const { return get_uri(); }
  std::optional<std::string> get_write_uri() const { return std::nullopt; }
  const std::shared_ptr<const caps::CHKFileURI>& get_cap() const { return cap_; }
  // Read-only already: the cap itself.
  const std::shared_ptr<const caps::CHKFileURI>& get_readcap() const { return cap_; }
  caps::CapPtr get_verify_cap() const { return cap_->get_verify_cap(); }
  caps::CapPtr get_repair_cap() const { return get_verify_cap(); }
  std::optional<std::string> get_storage_index() const { return cap_->get_storage_index(); }
  std::uint64_t get_size() const { return cap_->get_size(); }
  boost::asio::awaitable<std::uint64_t> get_current_size() const { co_return get_size(); }
  boost::asio::awaitable<std::uint64_t> get_size_of_best_version() const { co_return get_size(); }
  bool is_mutable() const { return false; }
  bool is_readonly() const { return true; }
  bool is_unknown() const { return false; }
  bool is_allowed_in_immutable_directory() const { return true; }
  void raise_error() const {}
  boost::asio::awaitable<ImmutableFileNode*> get_best_readable_version() { co_return this; }
  boost::asio::awaitable<std::string> download_best_version() { return download_to_data(); }

  // Writes the plaintext [offset, offset + size), clamped to the file's end.
  boost::asio::awaitable<void> read(IConsumer& consumer, std::uint64_t offset = 0,
                                    std::optional<std::uint64_t> size = std::nullopt);
  boost::asio::awaitable<std::string> download_to_data();
  // Not built yet: fail with NotAvailableYet.
  boost::asio::awaitable<void> check();
  boost::asio::awaitable<void> check_and_repair();

  CiphertextFileNode& ciphertext_node() { return ciphertext_; }

  bool operator==(const ImmutableFileNode& other) const { return get_uri() == other.get_uri(); }
  bool operator!=(const ImmutableFileNode& other) const { return !(*this == other); }
  std::size_t hash() const { return std::hash<std::string>{}(get_uri()); }

 private:
  std::shared_ptr<const caps::CHKFileURI> cap_;
  CiphertextFileNode ciphertext_;
};

// Nodes of different kinds are never equal (C++20 also derives the other order and !=).
inline bool operator==(const LiteralFileNode&, const ImmutableFileNode&) { return false; }

}  // namespace ferrowind::download

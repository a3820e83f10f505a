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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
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

// Decrypts ciphertext written to it, from the read's start offset on, into the real consumer.
class DecryptingConsumer final : public IConsumer {
 public:
  DecryptingConsumer(IConsumer& consumer, std::string_view key, std::uint64_t offset);
  void write(std::string_view ciphertext) override;
  double decrypt_time() const { return decrypt_time_; }

 private:
  IConsumer& consumer_;
  crypto::aes::Decryptor decryptor_;
  std::string buffer_;
  double decrypt_time_ = 0;
};

class LiteralFileNode {
 public:
  explicit LiteralFileNode(std::shared_ptr<const caps::LiteralFileURI> cap);

  std::string get_uri() const { return cap_->to_string(); }
  std::string get_readonly_uri() const { return get_uri(); }
  std::optional<std::string> get_write_uri() const { return std::nullopt; }
  const std::shared_ptr<const caps::LiteralFileURI>& get_cap() const { return cap_; }
  std::uint64_t get_size() const { return cap_->get_size(); }
  bool is_mutable() const { return false; }
  bool is_readonly() const { return true; }
  bool is_unknown() const { return false; }
  bool is_allowed_in_immutable_directory() const { return true; }

  // Writes the data [offset, offset + size), cut to what exists.
  void read(IConsumer& consumer, std::uint64_t offset = 0,
            std::optional<std::uint64_t> size = std::nullopt) const;
  std::string download_to_data() const { return cap_->data(); }

  bool operator==(const LiteralFileNode& other) const { return get_uri() == other.get_uri(); }
  std::size_t hash() const { return std::hash<std::string>{}(get_uri()); }

 private:
  std::shared_ptr<const caps::LiteralFileURI> cap_;
};

// The ciphertext side of an immutable file: its verify cap and its one download node.
class CiphertextFileNode {
 public:
  CiphertextFileNode(boost::asio::any_io_executor executor,
                     std::shared_ptr<const caps::CHKFileVerifierURI> verify_cap, ServerList servers);
  ~CiphertextFileNode();

  boost::asio::awaitable<void> read(IConsumer& consumer, std::uint64_t offset,
                                    std::optional<std::uint64_t> size);
  boost::asio::awaitable<Segment> get_segment(std::uint64_t segnum);
  boost::asio::awaitable<std::uint64_t> get_segment_size();
  // The download node, made on first use.
  DownloadNode& download_node();
  // Stops the download node (when the client node shuts down).
  void stop();

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const caps::CHKFileVerifierURI> verify_cap_;
  ServerList servers_;
  std::shared_ptr<DownloadNode> node_;
};

class ImmutableFileNode {
 public:
  ImmutableFileNode(boost::asio::any_io_executor executor,
                    std::shared_ptr<const caps::CHKFileURI> cap, ServerList servers);

  std::string get_uri() const { return cap_->to_string(); }
  std::string get_readonly_uri() const { return get_uri(); }
  std::optional<std::string> get_write_uri() const { return std::nullopt; }
  const std::shared_ptr<const caps::CHKFileURI>& get_cap() const { return cap_; }
  caps::CapPtr get_verify_cap() const { return cap_->get_verify_cap(); }
  caps::CapPtr get_repair_cap() const { return get_verify_cap(); }
  std::optional<std::string> get_storage_index() const { return cap_->get_storage_index(); }
  std::uint64_t get_size() const { return cap_->get_size(); }
  bool is_mutable() const { return false; }
  bool is_readonly() const { return true; }
  bool is_unknown() const { return false; }
  bool is_allowed_in_immutable_directory() const { return true; }

  // Writes the plaintext [offset, offset + size), clamped to the file's end.
  boost::asio::awaitable<void> read(IConsumer& consumer, std::uint64_t offset = 0,
                                    std::optional<std::uint64_t> size = std::nullopt);
  boost::asio::awaitable<std::string> download_to_data();
  // Not built yet: fail with NotAvailableYet.
  boost::asio::awaitable<void> check();
  boost::asio::awaitable<void> check_and_repair();

  CiphertextFileNode& ciphertext_node() { return ciphertext_; }

  bool operator==(const ImmutableFileNode& other) const { return get_uri() == other.get_uri(); }
  std::size_t hash() const { return std::hash<std::string>{}(get_uri()); }

 private:
  std::shared_ptr<const caps::CHKFileURI> cap_;
  CiphertextFileNode ciphertext_;
};

}  // namespace ferrowind::download

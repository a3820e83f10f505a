/*
 * Declares three final IFilesystemNode classes that differ mainly in where their answers come
 * from. The literal and immutable nodes pass caps, URIs, sizes and I/O to their download-side
 * member, while the ciphertext node keeps its verifier cap and answers from it. All three report
 * read-only, not mutable, known, and allowed in immutable directories, and none has a write URI.
 * The coroutine bodies are in file_nodes.cpp.
 */
#pragma once
// The immutable file nodes as IFilesystemNodes: a literal file, an immutable (CHK) file and
// the ciphertext-only node of a CHK verify cap, which can be checked but not read. Each owns
// the download-side node that does the work (see ferrowind/download/filenode.hpp).

#include "ferrowind/download/filenode.hpp"
#include "ferrowind/nodemaker/filesystem_node.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace ferrowind::nodemaker {

class LiteralNode final : public IFilesystemNode {
 public:
  explicit LiteralNode(std::shared_ptr<const caps::LiteralFileURI> cap);

  // The cap is read-only already, so the cap and the readcap are the same object.
  caps::CapPtr get_cap() const override { return file_.get_cap(); }
  caps::CapPtr get_readcap() const override { return file_.get_cap(); }
  CapText get_uri() const override { return file_.get_uri(); }
  // Immutable files have no write URI, so none of these nodes returns one.
  CapText get_write_uri() const override { return std::nullopt; }
  CapText get_readonly_uri() const override { return file_.get_uri(); }
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  bool is_unknown() const override { return false; }
  bool is_allowed_in_immutable_directory() const override { return true; }
  bool is_alleged_immutable() const override { return true; }
  // No storage index, just as there is no verify or repair cap below.
  std::optional<std::string> get_storage_index() const override { return std::nullopt; }
  // A literal file lives in its cap: there is nothing to verify or repair.
  caps::CapPtr get_verify_cap() const override { return nullptr; }
  caps::CapPtr get_repair_cap() const override { return nullptr; }

  std::optional<std::uint64_t> get_size() const override { return file_.get_size(); }
  boost::asio::awaitable<std::optional<std::uint64_t>> get_current_size() override;
  boost::asio::awaitable<std::optional<std::uint64_t>> get_size_of_best_version() override;
  // Nothing to check: both complete at once.
  boost::asio::awaitable<void> check() override;
  boost::asio::awaitable<void> check_and_repair() override;

  boost::asio::awaitable<NodePtr> get_best_readable_version() override;
  boost::asio::awaitable<std::string> download_best_version() override;
  boost::asio::awaitable<void> read(download::IConsumer& consumer, std::uint64_t offset,
                                    std::optional<std::uint64_t> size) override;

  // Read-only access to the wrapped literal node; the other two classes give mutable access to
  // theirs.
  const download::LiteralFileNode& file() const { return file_; }

 private:
  download::LiteralFileNode file_;
};

class ImmutableNode final : public IFilesystemNode {
 public:
  ImmutableNode(std::shared_ptr<const caps::CHKFileURI> cap, download::FileNodeContext context);

  caps::CapPtr get_cap() const override { return file_.get_cap(); }
  caps::CapPtr get_readcap() const override { return file_.get_cap(); }
  CapText get_uri() const override { return file_.get_uri(); }
  CapText get_write_uri() const override { return std::nullopt; }
  CapText get_readonly_uri() const override { return file_.get_uri(); }
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  bool is_unknown() const override { return false; }
  bool is_allowed_in_immutable_directory() const override { return true; }
  bool is_alleged_immutable() const override { return true; }
  // The storage index, verify cap and repair cap all come from the wrapped ImmutableFileNode.
  std::optional<std::string> get_storage_index() const override { return file_.get_storage_index(); }
  caps::CapPtr get_verify_cap() const override { return file_.get_verify_cap(); }
  caps::CapPtr get_repair_cap() const override { return file_.get_repair_cap(); }

  // The synchronous size and the two awaitable sizes below all come from the same
  // file_.get_size().
  std::optional<std::uint64_t> get_size() const override { return file_.get_size(); }
  boost::asio::awaitable<std::optional<std::uint64_t>> get_current_size() override;
  boost::asio::awaitable<std::optional<std::uint64_t>> get_size_of_best_version() override;
  boost::asio::awaitable<void> check() override;
  boost::asio::awaitable<void> check_and_repair() override;

  boost::asio::awaitable<NodePtr> get_best_readable_version() override;
  boost::asio::awaitable<std::string> download_best_version() override;
  boost::asio::awaitable<void> read(download::IConsumer& consumer, std::uint64_t offset,
                                    std::optional<std::uint64_t> size) override;

  download::ImmutableFileNode& file() { return file_; }

 private:
  download::ImmutableFileNode file_;
};

// The node of a CHK verify cap: the ciphertext side of an immutable file, for checking. It
// holds no key, so its content cannot be read (NotReadableError).
class CiphertextNode final : public IFilesystemNode {
 public:
  CiphertextNode(std::shared_ptr<const caps::CHKFileVerifierURI> cap, download::FileNodeContext context);

  // The one verifier cap serves as cap, readcap, verify cap and repair cap.
  caps::CapPtr get_cap() const override { return cap_; }
  caps::CapPtr get_readcap() const override { return cap_; }
  // Both URIs are the verifier cap's own text, since the node has no other cap to show.
  CapText get_uri() const override { return cap_->to_string(); }
  CapText get_write_uri() const override { return std::nullopt; }
  CapText get_readonly_uri() const override { return cap_->to_string(); }
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  bool is_unknown() const override { return false; }
  bool is_allowed_in_immutable_directory() const override { return true; }
  bool is_alleged_immutable() const override { return true; }
  std::optional<std::string> get_storage_index() const override { return cap_->get_storage_index(); }
  caps::CapPtr get_verify_cap() const override { return cap_; }
  caps::CapPtr get_repair_cap() const override { return cap_; }

  // The size is known from the cap alone, even though the contents cannot be read.
  std::optional<std::uint64_t> get_size() const override { return cap_->get_size(); }
  boost::asio::awaitable<std::optional<std::uint64_t>> get_current_size() override;
  boost::asio::awaitable<std::optional<std::uint64_t>> get_size_of_best_version() override;
  // Checking is not built yet: download::NotAvailableYet.
  boost::asio::awaitable<void> check() override;
  boost::asio::awaitable<void> check_and_repair() override;

  boost::asio::awaitable<NodePtr> get_best_readable_version() override;
  boost::asio::awaitable<std::string> download_best_version() override;
  boost::asio::awaitable<void> read(download::IConsumer& consumer, std::uint64_t offset,
                                    std::optional<std::uint64_t> size) override;

  // Gives callers direct access to the ciphertext node, for example to work with it beyond what
  // this class offers.
  download::CiphertextFileNode& file() { return file_; }

 private:
  std::shared_ptr<const caps::CHKFileVerifierURI> cap_;
  download::CiphertextFileNode file_;
};

}  // namespace ferrowind::nodemaker

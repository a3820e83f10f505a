#pragma once
// ProhibitedNode: what the node maker hands out for an object whose storage index the
// operator's blacklist names. It still says what the object is (so that a directory can list
// it and a caller can pass its caps on), answers "nothing" for facts about the object, and
// refuses every access to its content with FileProhibited carrying the operator's reason.

#include "ferrowind/nodemaker/blacklist.hpp"
#include "ferrowind/nodemaker/filesystem_node.hpp"

#include <memory>
#include <string>

namespace ferrowind::nodemaker {

class ProhibitedNode final : public IFilesystemNode {
 public:
  // Precondition: `wrapped` is not null.
  ProhibitedNode(NodePtr wrapped, std::string reason);

  const NodePtr& wrapped() const { return wrapped_; }
  const std::string& reason() const { return reason_; }

  // Passed through to the wrapped node.
  caps::CapPtr get_cap() const override { return wrapped_->get_cap(); }
  caps::CapPtr get_readcap() const override { return wrapped_->get_readcap(); }
  CapText get_uri() const override { return wrapped_->get_uri(); }
  CapText get_write_uri() const override { return wrapped_->get_write_uri(); }
  CapText get_readonly_uri() const override { return wrapped_->get_readonly_uri(); }
  bool is_readonly() const override { return wrapped_->is_readonly(); }
  bool is_mutable() const override { return wrapped_->is_mutable(); }
  bool is_unknown() const override { return wrapped_->is_unknown(); }
  bool is_allowed_in_immutable_directory() const override {
    return wrapped_->is_allowed_in_immutable_directory();
  }
  bool is_alleged_immutable() const override { return wrapped_->is_alleged_immutable(); }
  std::optional<std::string> get_storage_index() const override { return wrapped_->get_storage_index(); }
  caps::CapPtr get_verify_cap() const override { return wrapped_->get_verify_cap(); }
  caps::CapPtr get_repair_cap() const override { return wrapped_->get_repair_cap(); }

  // Answer nothing, without failing.
  void raise_error() const override {}
  std::optional<std::uint64_t> get_size() const override { return std::nullopt; }
  std::optional<int> get_version() const override { return std::nullopt; }
  boost::asio::awaitable<std::optional<std::uint64_t>> get_current_size() override;
  boost::asio::awaitable<std::optional<std::uint64_t>> get_size_of_best_version() override;
  boost::asio::awaitable<void> check() override;
  boost::asio::awaitable<void> check_and_repair() override;

  // Fail with FileProhibited.
  boost::asio::awaitable<NodePtr> get_best_readable_version() override;
  boost::asio::awaitable<std::string> download_best_version() override;
  boost::asio::awaitable<void> read(download::IConsumer& consumer, std::uint64_t offset,
                                    std::optional<std::uint64_t> size) override;
  std::optional<std::string> get_writekey() const override;
  boost::asio::awaitable<NodePtr> get_best_mutable_version() override;
  boost::asio::awaitable<void> overwrite(std::string new_contents) override;
  boost::asio::awaitable<void> modify(Modifier modifier) override;
  boost::asio::awaitable<std::shared_ptr<mutable_::ServerMap>> get_servermap(std::string mode) override;
  boost::asio::awaitable<std::string> download_version(std::shared_ptr<mutable_::ServerMap> servermap,
                                                       const mutable_::Verinfo& version) override;
  boost::asio::awaitable<void> upload(std::string new_contents,
                                      std::shared_ptr<mutable_::ServerMap> servermap) override;

 private:
  [[noreturn]] void prohibited() const;

  NodePtr wrapped_;
  std::string reason_;
};

}  // namespace ferrowind::nodemaker

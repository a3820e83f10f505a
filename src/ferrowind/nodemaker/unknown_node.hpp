#pragma once
// UnknownNode: an object named by a capability this client cannot interpret, or by one that
// breaks a rule of the place it was found (a write capability inside an immutable
// directory). It keeps the capability strings so that directories can pass them through
// untouched, and keeps the violated rule as an error that raise_error() throws when a
// caller insists on using the node.
//
// Stored read capabilities carry a marker saying what is alleged about them: "ro." (alleged
// to be read-only) or, in an immutable context, "imm." (alleged to be deeply immutable).

#include "ferrowind/caps/uri.hpp"
#include "ferrowind/nodemaker/filesystem_node.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowind::nodemaker {

class UnknownNode final : public IFilesystemNode {
 public:
  // `write_cap` and `read_cap` as found (empty strings count as absent); `deep_immutable`:
  // found where only deeply immutable objects may be; `name`: the child name the errors
  // carry.
  UnknownNode(const CapText& write_cap, const CapText& read_cap, bool deep_immutable = false,
              std::string_view name = caps::UNKNOWN_NAME);

  // The stored capabilities as unknown capabilities (null when absent).
  caps::CapPtr get_cap() const override;
  caps::CapPtr get_readcap() const override;
  // The write capability, else the read capability.
  CapText get_uri() const override { return write_cap_ ? write_cap_ : read_cap_; }
  CapText get_write_uri() const override { return write_cap_; }
  CapText get_readonly_uri() const override { return read_cap_; }

  bool is_unknown() const override { return true; }
  // Nothing is known of an unknown object: asking is a programming error (std::logic_error).
  bool is_readonly() const override;
  bool is_mutable() const override;
  // No error and no write capability.
  bool is_allowed_in_immutable_directory() const override;
  // No error, no write capability, and no read capability or one marked "imm.".
  bool is_alleged_immutable() const override;
  // Throws the recorded error, if any.
  void raise_error() const override;
  const std::shared_ptr<const caps::CapConstraintError>& error() const { return error_; }

  std::optional<std::string> get_storage_index() const override { return std::nullopt; }
  caps::CapPtr get_verify_cap() const override { return nullptr; }
  caps::CapPtr get_repair_cap() const override { return nullptr; }
  std::optional<std::uint64_t> get_size() const override { return std::nullopt; }
  // Nothing is known, so there is nothing to check: these answer nothing.
  boost::asio::awaitable<std::optional<std::uint64_t>> get_current_size() override;
  boost::asio::awaitable<std::optional<std::uint64_t>> get_size_of_best_version() override;
  boost::asio::awaitable<void> check() override;
  boost::asio::awaitable<void> check_and_repair() override;
  // The content of an unknown object cannot be read: NotReadableError.
  boost::asio::awaitable<NodePtr> get_best_readable_version() override;
  boost::asio::awaitable<std::string> download_best_version() override;
  boost::asio::awaitable<void> read(download::IConsumer& consumer, std::uint64_t offset,
                                    std::optional<std::uint64_t> size) override;

  // Equal when both capabilities are.
  bool operator==(const UnknownNode& other) const {
    return write_cap_ == other.write_cap_ && read_cap_ == other.read_cap_;
  }

 private:
  CapText write_cap_;
  CapText read_cap_;
  std::shared_ptr<const caps::CapConstraintError> error_;
};

// The read capability as a directory entry stores it: a leading "imm." is removed only in a
// deeply immutable context, a leading "ro." always; anything else is unchanged.
std::string strip_prefix_for_ro(std::string_view read_cap, bool deep_immutable);

}  // namespace ferrowind::nodemaker

#pragma once
// IFilesystemNode: what every node the node maker hands out answers, whatever the object
// behind it (literal, immutable or verifier file, unknown object, prohibited object, and
// later mutable files and directories).
//
// The operations fall into three groups, which is also how a ProhibitedNode treats them:
//   - what the object is (its caps, kind flags, storage index): always answered;
//   - facts that may be unknown (size, version, checks): answered with "nothing" when they
//     cannot be given;
//   - content access (reads and, for mutable files, writes): may fail.
// Nodes are shared (std::shared_ptr) and live on the event loop's thread; the awaitable
// operations run there.

#include "ferrowind/caps/uri.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ferrowind::download {
class IConsumer;
}  // namespace ferrowind::download

namespace ferrowind::mutable_ {
class ServerMap;
struct Verinfo;
}  // namespace ferrowind::mutable_

namespace ferrowind::nodemaker {

// A capability string; absent and empty mean the same.
using CapText = std::optional<std::string>;

// The content of an object cannot be read through this node (an unknown object, a verify
// cap).
class NotReadableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A mutable-file operation asked of a node that is not a mutable file.
class NotMutableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Computes the new contents of a mutable file from its current contents; `first_time` is
// false when the change is retried after a collision with another writer.
using Modifier = std::function<std::string(const std::string& old_contents, bool first_time)>;

class IFilesystemNode : public std::enable_shared_from_this<IFilesystemNode> {
 public:
  virtual ~IFilesystemNode() = default;

  // --- What the object is -------------------------------------------------------------
  virtual caps::CapPtr get_cap() const = 0;
  virtual caps::CapPtr get_readcap() const = 0;
  // The write cap, else the read cap.
  virtual CapText get_uri() const = 0;
  virtual CapText get_write_uri() const = 0;
  virtual CapText get_readonly_uri() const = 0;
  virtual bool is_readonly() const = 0;
  virtual bool is_mutable() const = 0;
  virtual bool is_unknown() const = 0;
  virtual bool is_allowed_in_immutable_directory() const = 0;
  virtual bool is_alleged_immutable() const = 0;
  // The 16-byte storage index; none for literal and unknown objects.
  virtual std::optional<std::string> get_storage_index() const = 0;
  virtual caps::CapPtr get_verify_cap() const = 0;
  virtual caps::CapPtr get_repair_cap() const = 0;

  // --- Facts that may be unknown ------------------------------------------------------
  // Throws the error recorded for an object that broke a rule of its context.
  virtual void raise_error() const {}
  virtual std::optional<std::uint64_t> get_size() const = 0;
  // The mutable format (SDMF or MDMF); none for anything else.
  virtual std::optional<int> get_version() const { return std::nullopt; }
  virtual boost::asio::awaitable<std::optional<std::uint64_t>> get_current_size() = 0;
  virtual boost::asio::awaitable<std::optional<std::uint64_t>> get_size_of_best_version() = 0;
  virtual boost::asio::awaitable<void> check() = 0;
  virtual boost::asio::awaitable<void> check_and_repair() = 0;

  // --- Content ------------------------------------------------------------------------
  // The node through which the newest readable version is read (for immutable files: this
  // node).
  virtual boost::asio::awaitable<std::shared_ptr<IFilesystemNode>> get_best_readable_version() = 0;
  virtual boost::asio::awaitable<std::string> download_best_version() = 0;
  // Writes the bytes [offset, offset + size) (none: to the end), cut to what exists.
  virtual boost::asio::awaitable<void> read(download::IConsumer& consumer, std::uint64_t offset,
                                            std::optional<std::uint64_t> size) = 0;

  // Mutable files only: every other node throws NotMutableError (get_writekey answers
  // nothing).
  virtual std::optional<std::string> get_writekey() const { return std::nullopt; }
  virtual boost::asio::awaitable<std::shared_ptr<IFilesystemNode>> get_best_mutable_version();
  virtual boost::asio::awaitable<void> overwrite(std::string new_contents);
  virtual boost::asio::awaitable<void> modify(Modifier modifier);
  virtual boost::asio::awaitable<std::shared_ptr<mutable_::ServerMap>> get_servermap(std::string mode);
  virtual boost::asio::awaitable<std::string> download_version(std::shared_ptr<mutable_::ServerMap> servermap,
                                                               const mutable_::Verinfo& version);
  virtual boost::asio::awaitable<void> upload(std::string new_contents,
                                              std::shared_ptr<mutable_::ServerMap> servermap);
};

using NodePtr = std::shared_ptr<IFilesystemNode>;

}  // namespace ferrowind::nodemaker

/*
 * Normalises the write and read cap strings of an object of unrecognised kind for its context. Any
 * rule they break is recorded instead of thrown, and raise_error throws it later. In a
 * deep-immutable context only a read cap survives, carrying the immutable prefix; elsewhere a read
 * cap with neither alleged prefix gets the read-only prefix. A recorded error leaves both caps
 * empty. Content access always throws NotReadableError, and strip_prefix_for_ro removes the
 * prefixes again.
 */
#include "ferrowind/nodemaker/unknown_node.hpp"

#include <stdexcept>

namespace ferrowind::nodemaker {

namespace {

using caps::ALLEGED_IMMUTABLE_PREFIX;
using caps::ALLEGED_READONLY_PREFIX;

bool starts_with(const std::string& text, std::string_view prefix) {
  return std::string_view(text).starts_with(prefix);
}

CapText present(const CapText& cap) {
  if (cap && cap->empty()) return std::nullopt;
  return cap;
}

}  // namespace

UnknownNode::UnknownNode(const CapText& given_write_cap, const CapText& given_read_cap,
                         bool deep_immutable, std::string_view name) {
  CapText write_cap = present(given_write_cap);
  CapText read_cap = present(given_read_cap);
  const std::string child(name);
  if (write_cap) {
    if (deep_immutable) {
      // Only a write capability marked "imm." and given alone may stand as the read
      // capability of an immutable child.
      if (!(starts_with(*write_cap, ALLEGED_IMMUTABLE_PREFIX) && !read_cap)) {
        // Without a read cap the write cap is refused as an unknown rw cap; with one, the pair
        // breaks deep immutability.
        if (!read_cap) {
          error_ = std::make_shared<caps::MustNotBeUnknownRWError>(
              "cannot attach unknown rw cap as immutable child", child);
        } else {
          error_ = std::make_shared<caps::MustBeDeepImmutableError>(
              "cannot attach unknown rw cap as immutable child", child);
        }
        // Returning here leaves write_cap_ and read_cap_ empty, so every cap accessor answers
        // nothing.
        return;
      }
      // The write cap marked immutable becomes the read cap, so the child holds no write cap.
      read_cap = std::move(write_cap);
      write_cap.reset();
    } else if (!read_cap) {
      // Outside that context, a lone write cap is kept only if it already carries the read-only or
      // immutable prefix; it then moves to the read side.
      if (!starts_with(*write_cap, ALLEGED_READONLY_PREFIX) &&
          !starts_with(*write_cap, ALLEGED_IMMUTABLE_PREFIX)) {
        error_ = std::make_shared<caps::MustNotBeUnknownRWError>("cannot attach unknown rw cap as child",
                                                                 child);
        return;
      }
      read_cap = std::move(write_cap);
      write_cap.reset();
    }
  }
  // Both caps can only be present here outside the deep-immutable context, since that branch
  // either moved or refused the write cap.
  if (write_cap && read_cap && starts_with(*read_cap, ALLEGED_IMMUTABLE_PREFIX)) {
    error_ = std::make_shared<caps::MustBeDeepImmutableError>(
        "cannot accept a child entry that specifies both rw_uri, and ro_uri with an imm. prefix", child);
    return;
  }
  if (read_cap) {
    // Parsing can yield an UnknownURI that carries its own error for this context and name; that
    // error is recorded and the caps are dropped.
    const caps::CapPtr parsed = caps::from_string(*read_cap, deep_immutable, name);
    if (const auto* unknown = dynamic_cast<const caps::UnknownURI*>(parsed.get())) {
      if (unknown->get_error()) {
        error_ = unknown->get_error();
        return;
      }
    }
  }
  if (deep_immutable) {
    // A read-only prefix is replaced and a missing prefix is added. ALLEGED_READONLY_PREFIX + "x"
    // becomes ALLEGED_IMMUTABLE_PREFIX + "x", and plain "x" becomes ALLEGED_IMMUTABLE_PREFIX +
    // "x". write_cap_ stays empty.
    if (read_cap) {
      if (starts_with(*read_cap, ALLEGED_READONLY_PREFIX)) {
        read_cap = std::string(ALLEGED_IMMUTABLE_PREFIX) + read_cap->substr(ALLEGED_READONLY_PREFIX.size());
      } else if (!starts_with(*read_cap, ALLEGED_IMMUTABLE_PREFIX)) {
        read_cap = std::string(ALLEGED_IMMUTABLE_PREFIX) + *read_cap;
      }
    }
    read_cap_ = std::move(read_cap);
    return;
  }
  write_cap_ = std::move(write_cap);
  // Caps already carrying either alleged prefix are kept unchanged.
  if (read_cap && !starts_with(*read_cap, ALLEGED_READONLY_PREFIX) &&
      !starts_with(*read_cap, ALLEGED_IMMUTABLE_PREFIX)) {
    read_cap = std::string(ALLEGED_READONLY_PREFIX) + *read_cap;
  }
  read_cap_ = std::move(read_cap);
}

caps::CapPtr UnknownNode::get_cap() const {
  // Builds a new UnknownURI on each call; null when there is no write cap, which includes the case
  // of a recorded error.
  return write_cap_ ? std::make_shared<caps::UnknownURI>(*write_cap_) : nullptr;
}

caps::CapPtr UnknownNode::get_readcap() const {
  return read_cap_ ? std::make_shared<caps::UnknownURI>(*read_cap_) : nullptr;
}

bool UnknownNode::is_readonly() const {
  // Throws std::logic_error because no single answer holds for every unknown object.
  throw std::logic_error(
      "an UnknownNode might be either read-only or read/write, so we shouldn't be calling is_readonly");
}

bool UnknownNode::is_mutable() const {
  throw std::logic_error(
      "an UnknownNode might be either mutable or immutable, so we shouldn't be calling is_mutable");
}

// An absent read cap does not prevent this; only an error or a write cap does.
bool UnknownNode::is_allowed_in_immutable_directory() const { return !error_ && !write_cap_; }

bool UnknownNode::is_alleged_immutable() const {
  // An absent read cap counts as immutable: no caps and no error gives true.
  return !error_ && !write_cap_ && (!read_cap_ || starts_with(*read_cap_, ALLEGED_IMMUTABLE_PREFIX));
}

void UnknownNode::raise_error() const {
  // Throws through the recorded error's raise, so its specific type reaches the caller; does
  // nothing when no error was recorded.
  if (error_) error_->raise();
}

namespace {
[[noreturn]] void unreadable() { throw NotReadableError("an object of unknown kind cannot be read"); }
}  // namespace

// nullopt marks the size as unknown; no storage is contacted.
boost::asio::awaitable<std::optional<std::uint64_t>> UnknownNode::get_current_size() { co_return std::nullopt; }

boost::asio::awaitable<std::optional<std::uint64_t>> UnknownNode::get_size_of_best_version() {
  co_return std::nullopt;
}

boost::asio::awaitable<void> UnknownNode::check() { co_return; }

boost::asio::awaitable<void> UnknownNode::check_and_repair() { co_return; }

boost::asio::awaitable<NodePtr> UnknownNode::get_best_readable_version() {
  unreadable();
  co_return nullptr;
}

boost::asio::awaitable<std::string> UnknownNode::download_best_version() {
  unreadable();
  co_return std::string();
}

boost::asio::awaitable<void> UnknownNode::read(download::IConsumer&, std::uint64_t, std::optional<std::uint64_t>) {
  unreadable();
  co_return;
}

// The immutable prefix is removed only in a deep-immutable context, the read-only prefix in any
// context. With deep_immutable false, a cap starting with ALLEGED_IMMUTABLE_PREFIX comes back
// unchanged.
std::string strip_prefix_for_ro(std::string_view read_cap, bool deep_immutable) {
  if (deep_immutable && read_cap.starts_with(ALLEGED_IMMUTABLE_PREFIX)) {
    return std::string(read_cap.substr(ALLEGED_IMMUTABLE_PREFIX.size()));
  }
  if (read_cap.starts_with(ALLEGED_READONLY_PREFIX)) {
    return std::string(read_cap.substr(ALLEGED_READONLY_PREFIX.size()));
  }
  return std::string(read_cap);
}

}  // namespace ferrowind::nodemaker

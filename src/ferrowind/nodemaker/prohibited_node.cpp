/*
 * Implements the blacklist wrapper. The size and check coroutines finish at once with no answer.
 * Every content and mutable-file operation, including the synchronous get_writekey, throws
 * FileProhibited with the stored reason through prohibited().
 */
#include "ferrowind/nodemaker/prohibited_node.hpp"

#include "ferrowind/util/assert.hpp"

namespace ferrowind::nodemaker {

namespace asio = boost::asio;

ProhibitedNode::ProhibitedNode(NodePtr wrapped, std::string reason)
    : wrapped_(std::move(wrapped)), reason_(std::move(reason)) {
  // Null is rejected because every identity method dereferences wrapped_.
  FERROWIND_ASSERT(wrapped_ != nullptr);
}

void ProhibitedNode::prohibited() const { throw FileProhibited(reason_); }

// nullopt means the size is unknown, not zero; the wrapped node is never asked.
asio::awaitable<std::optional<std::uint64_t>> ProhibitedNode::get_current_size() { co_return std::nullopt; }

asio::awaitable<std::optional<std::uint64_t>> ProhibitedNode::get_size_of_best_version() {
  co_return std::nullopt;
}

// Both checks finish without error and without touching the wrapped node.
asio::awaitable<void> ProhibitedNode::check() { co_return; }

asio::awaitable<void> ProhibitedNode::check_and_repair() { co_return; }

asio::awaitable<NodePtr> ProhibitedNode::get_best_readable_version() {
  prohibited();
  co_return nullptr;
}

asio::awaitable<std::string> ProhibitedNode::download_best_version() {
  prohibited();
  co_return std::string();
}

asio::awaitable<void> ProhibitedNode::read(download::IConsumer&, std::uint64_t, std::optional<std::uint64_t>) {
  prohibited();
  co_return;
}

// No return statement is needed because prohibited() is [[noreturn]].
std::optional<std::string> ProhibitedNode::get_writekey() const { prohibited(); }

asio::awaitable<NodePtr> ProhibitedNode::get_best_mutable_version() {
  prohibited();
  co_return nullptr;
}

asio::awaitable<void> ProhibitedNode::overwrite(std::string) {
  prohibited();
  co_return;
}

asio::awaitable<void> ProhibitedNode::modify(Modifier) {
  prohibited();
  co_return;
}

asio::awaitable<std::shared_ptr<mutable_::ServerMap>> ProhibitedNode::get_servermap(std::string) {
  prohibited();
  co_return nullptr;
}

asio::awaitable<std::string> ProhibitedNode::download_version(std::shared_ptr<mutable_::ServerMap>,
                                                              const mutable_::Verinfo&) {
  prohibited();
  co_return std::string();
}

asio::awaitable<void> ProhibitedNode::upload(std::string, std::shared_ptr<mutable_::ServerMap>) {
  prohibited();
  co_return;
}

}  // namespace ferrowind::nodemaker

/*
 * Forwards the asynchronous IFilesystemNode calls to the download-side node that each class wraps.
 * The literal node answers at once from data it already holds, and ImmutableNode awaits its
 * ImmutableFileNode. CiphertextNode answers sizes from its cap and throws on every call that needs
 * the key or a checker.
 */
#include "ferrowind/nodemaker/file_nodes.hpp"

namespace ferrowind::nodemaker {

namespace asio = boost::asio;

LiteralNode::LiteralNode(std::shared_ptr<const caps::LiteralFileURI> cap) : file_(std::move(cap)) {}

asio::awaitable<std::optional<std::uint64_t>> LiteralNode::get_current_size() { co_return file_.get_size(); }

asio::awaitable<std::optional<std::uint64_t>> LiteralNode::get_size_of_best_version() {
  co_return file_.get_size();
}

asio::awaitable<void> LiteralNode::check() { co_return; }

asio::awaitable<void> LiteralNode::check_and_repair() { co_return; }

// An immutable file has only one version, so the best readable version is the node itself.
asio::awaitable<NodePtr> LiteralNode::get_best_readable_version() { co_return shared_from_this(); }

asio::awaitable<std::string> LiteralNode::download_best_version() { co_return file_.download_to_data(); }

asio::awaitable<void> LiteralNode::read(download::IConsumer& consumer, std::uint64_t offset,
                                        std::optional<std::uint64_t> size) {
  // Not awaited: the literal read finishes before the coroutine returns.
  file_.read(consumer, offset, size);
  co_return;
}

ImmutableNode::ImmutableNode(std::shared_ptr<const caps::CHKFileURI> cap, download::FileNodeContext context)
    : file_(std::move(cap), std::move(context)) {}

asio::awaitable<std::optional<std::uint64_t>> ImmutableNode::get_current_size() { co_return file_.get_size(); }

asio::awaitable<std::optional<std::uint64_t>> ImmutableNode::get_size_of_best_version() {
  co_return file_.get_size();
}

asio::awaitable<void> ImmutableNode::check() { co_await file_.check(); }

asio::awaitable<void> ImmutableNode::check_and_repair() { co_await file_.check_and_repair(); }

asio::awaitable<NodePtr> ImmutableNode::get_best_readable_version() { co_return shared_from_this(); }

asio::awaitable<std::string> ImmutableNode::download_best_version() {
  // The node stays alive while its download runs, whoever else lets go of it.
  const NodePtr self = shared_from_this();
  co_return co_await file_.download_to_data();
}

asio::awaitable<void> ImmutableNode::read(download::IConsumer& consumer, std::uint64_t offset,
                                          std::optional<std::uint64_t> size) {
  // Keeps the node alive while the read is suspended, as download_best_version does.
  const NodePtr self = shared_from_this();
  co_await file_.read(consumer, offset, size);
}

CiphertextNode::CiphertextNode(std::shared_ptr<const caps::CHKFileVerifierURI> cap,
                               download::FileNodeContext context)
    : cap_(cap), file_(std::move(cap), std::move(context)) {}

// Sizes come straight from the verifier cap rather than from the download node.
asio::awaitable<std::optional<std::uint64_t>> CiphertextNode::get_current_size() { co_return cap_->get_size(); }

asio::awaitable<std::optional<std::uint64_t>> CiphertextNode::get_size_of_best_version() {
  co_return cap_->get_size();
}

asio::awaitable<void> CiphertextNode::check() {
  throw download::NotAvailableYet("checking immutable files is not available yet");
  // This unreachable co_return is what makes the function a coroutine, so the exception reaches
  // the awaiter instead of escaping the call.
  co_return;
}

asio::awaitable<void> CiphertextNode::check_and_repair() {
  throw download::NotAvailableYet("repairing immutable files is not available yet");
  co_return;
}

namespace {
// Shared by the three reading methods below; each follows it with a co_return only so that it
// compiles as a coroutine.
[[noreturn]] void no_key() { throw NotReadableError("a verify cap cannot read the file's contents"); }
}  // namespace

asio::awaitable<NodePtr> CiphertextNode::get_best_readable_version() {
  no_key();
  co_return nullptr;
}

asio::awaitable<std::string> CiphertextNode::download_best_version() {
  no_key();
  co_return std::string();
}

asio::awaitable<void> CiphertextNode::read(download::IConsumer&, std::uint64_t, std::optional<std::uint64_t>) {
  no_key();
  co_return;
}

}  // namespace ferrowind::nodemaker

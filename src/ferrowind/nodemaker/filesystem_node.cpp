/*
 * Supplies the default bodies for the mutable-file operations of the node interface. Each one
 * throws NotMutableError naming the operation, so only node classes that override them can carry
 * out these operations.
 */
#include "ferrowind/nodemaker/filesystem_node.hpp"

namespace ferrowind::nodemaker {

namespace asio = boost::asio;

namespace {
// Builds the message from the operation name: "overwrite" gives "overwrite needs a mutable file".
// It never returns, so the co_return after each call only makes the body a coroutine.
[[noreturn]] void not_mutable(std::string_view operation) {
  throw NotMutableError(std::string(operation) + " needs a mutable file");
}
}  // namespace

asio::awaitable<NodePtr> IFilesystemNode::get_best_mutable_version() {
  not_mutable("get_best_mutable_version");
  co_return nullptr;
}

asio::awaitable<void> IFilesystemNode::overwrite(std::string) {
  not_mutable("overwrite");
  co_return;
}

asio::awaitable<void> IFilesystemNode::modify(Modifier) {
  not_mutable("modify");
  co_return;
}

asio::awaitable<std::shared_ptr<mutable_::ServerMap>> IFilesystemNode::get_servermap(std::string) {
  not_mutable("get_servermap");
  co_return nullptr;
}

asio::awaitable<std::string> IFilesystemNode::download_version(std::shared_ptr<mutable_::ServerMap>,
                                                               const mutable_::Verinfo&) {
  not_mutable("download_version");
  co_return std::string();
}

asio::awaitable<void> IFilesystemNode::upload(std::string, std::shared_ptr<mutable_::ServerMap>) {
  not_mutable("upload");
  co_return;
}

}  // namespace ferrowind::nodemaker

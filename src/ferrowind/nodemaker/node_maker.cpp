/*
 * Turns capability strings into nodes. create_from_cap treats empty strings as absent and looks in
 * a weak cache keyed by context and cap; on a miss it parses the cap, make_node picks the node
 * class by cap kind, and remember caches the node only if the cap is mutable. Every node handed
 * out goes through checked, which wraps it in a ProhibitedNode when the blacklist names its
 * storage index. Cache entries die with their last owner and are swept as the map grows.
 * create_new_mutable_directory checks its children before anything else.
 */
#include "ferrowind/nodemaker/node_maker.hpp"

#include "ferrowind/nodemaker/file_nodes.hpp"
#include "ferrowind/nodemaker/prohibited_node.hpp"
#include "ferrowind/nodemaker/unknown_node.hpp"
#include "ferrowind/util/assert.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace ferrowind::nodemaker {

namespace asio = boost::asio;
using caps::CapKind;

namespace {

// Maps an empty string to absent, so "" and nullopt pick the same cap and the same cache key.
CapText present(const CapText& cap) {
  if (cap && cap->empty()) return std::nullopt;
  return cap;
}

// Covers the read-write and read-only SSK and MDMF file kinds; make_node sends these to
// make_mutable_file_node.
bool is_mutable_file_kind(CapKind kind) {
  switch (kind) {
    case CapKind::WriteableSSKFileURI:
    case CapKind::ReadonlySSKFileURI:
    case CapKind::WriteableMDMFFileURI:
    case CapKind::ReadonlyMDMFFileURI: return true;
    default: return false;
  }
}

// The directory kinds a directory node is made for (their verify caps are not among them).
bool is_directory_kind(CapKind kind) {
  switch (kind) {
    case CapKind::DirectoryURI:
    case CapKind::ReadonlyDirectoryURI:
    case CapKind::ImmutableDirectoryURI:
    case CapKind::LiteralDirectoryURI:
    case CapKind::MDMFDirectoryURI:
    case CapKind::ReadonlyMDMFDirectoryURI: return true;
    default: return false;
  }
}

}  // namespace

// Casting to unsigned char keeps std::tolower defined for bytes above 127. "MdMf" gives
// MDMF_VERSION; "sdmf", "" and any misspelling give SDMF_VERSION.
int mutable_format_setting(std::string_view value) {
  std::string lowered(value);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered == "mdmf" ? MDMF_VERSION : SDMF_VERSION;
}

NodeMaker::NodeMaker(Parts parts) : parts_(std::move(parts)) {
  // broker_context below dereferences the broker, so it must be set before the context is built.
  FERROWIND_ASSERT(parts_.storage_broker != nullptr);
  FERROWIND_ASSERT(parts_.secret_holder != nullptr);
  FERROWIND_ASSERT(parts_.encoding_parameters != nullptr);
  // Every immutable and verifier file node is built with this context: the broker context plus the
  // optional worker, terminator, history and counter.
  file_context_ = download::broker_context(parts_.executor, *parts_.storage_broker);
  file_context_.worker = parts_.worker;
  file_context_.terminator = parts_.download_terminator;
  file_context_.history = parts_.download_history;
  file_context_.count = parts_.count;
}

NodeMaker::~NodeMaker() = default;

NodePtr NodeMaker::create_from_cap(const CapText& given_write_cap, const CapText& given_read_cap,
                                   bool deep_immutable, std::string_view name) {
  // The write cap wins when both are given; it is the one parsed and used in the cache key.
  const CapText write_cap = present(given_write_cap);
  const CapText read_cap = present(given_read_cap);
  const CapText& big = write_cap ? write_cap : read_cap;
  if (!big) return std::make_shared<UnknownNode>(std::nullopt, std::nullopt, deep_immutable, name);

  // The prefix keeps one cap seen in both contexts under two entries: cap X gives keys "IX" and
  // "MX", because deep_immutable changes how the cap is parsed.
  const std::string key = (deep_immutable ? "I" : "M") + *big;
  if (const auto cached = cache_.find(key); cached != cache_.end()) {
    // A hit still goes through checked, so the blacklist is consulted on every call. An entry
    // whose node has died is erased and rebuilt below.
    if (NodePtr node = cached->second.lock()) return checked(std::move(node));
    cache_.erase(cached);
  }
  const caps::CapPtr cap = caps::from_string(*big, deep_immutable, name);
  NodePtr node = make_node(cap, write_cap, read_cap, deep_immutable, name);
  // The kind test comes first, so is_mutable is never asked of an unknown cap.
  if (cap->kind() != CapKind::UnknownURI && cap->is_mutable()) remember(key, node);
  return checked(std::move(node));
}

NodePtr NodeMaker::make_node(const caps::CapPtr& cap, const CapText& write_cap, const CapText& read_cap,
                             bool deep_immutable, std::string_view name) {
  // Literal, CHK file and CHK verifier caps get their own node classes, the last two sharing
  // file_context_. Kinds that match none of the tests, including caps from_string could not
  // recognise, become an UnknownNode that keeps the original strings.
  const CapKind kind = cap->kind();
  if (kind == CapKind::LiteralFileURI) {
    return std::make_shared<LiteralNode>(std::static_pointer_cast<const caps::LiteralFileURI>(cap));
  }
  if (kind == CapKind::CHKFileURI) {
    return std::make_shared<ImmutableNode>(std::static_pointer_cast<const caps::CHKFileURI>(cap), file_context_);
  }
  if (kind == CapKind::CHKFileVerifierURI) {
    return std::make_shared<CiphertextNode>(std::static_pointer_cast<const caps::CHKFileVerifierURI>(cap),
                                            file_context_);
  }
  if (is_mutable_file_kind(kind)) return make_mutable_file_node(cap);
  if (is_directory_kind(kind)) return make_directory_node(cap);
  return std::make_shared<UnknownNode>(write_cap, read_cap, deep_immutable, name);
}

NodePtr NodeMaker::make_mutable_file_node(const caps::CapPtr&) {
  throw download::NotAvailableYet("mutable files are not available yet in this build of varno");
}

NodePtr NodeMaker::make_directory_node(const caps::CapPtr&) {
  throw download::NotAvailableYet("directories are not available yet in this build of varno");
}

NodePtr NodeMaker::checked(NodePtr node) {
  // With no blacklist, or no storage index (literal and unknown objects), the node passes through
  // unchanged.
  if (!parts_.blacklist) return node;
  const std::optional<std::string> storage_index = node->get_storage_index();
  if (!storage_index) return node;
  // A reason from the list wraps the node, so its caps stay visible while content access fails
  // with that reason.
  if (std::optional<std::string> reason = parts_.blacklist->check_storageindex(*storage_index)) {
    return std::make_shared<ProhibitedNode>(std::move(node), std::move(*reason));
  }
  return node;
}

void NodeMaker::remember(const std::string& key, const NodePtr& node) {
  // Amortised sweep: at sweep_at_ entries the dead ones are erased and the threshold becomes twice
  // the survivors, at least 64. With 64 entries of which 40 are live, 40 remain and the next sweep
  // comes at 80.
  if (cache_.size() >= sweep_at_) {
    std::erase_if(cache_, [](const auto& entry) { return entry.second.expired(); });
    sweep_at_ = std::max<std::size_t>(64, 2 * cache_.size());
  }
  // Assignment overwrites any entry already under this key.
  cache_[key] = node;
}

std::size_t NodeMaker::cached_nodes() const {
  // Walks the whole map; cost is linear in cache_entries().
  return static_cast<std::size_t>(
      std::count_if(cache_.begin(), cache_.end(), [](const auto& entry) { return !entry.second.expired(); }));
}

asio::awaitable<NodePtr> NodeMaker::create_mutable_file(std::optional<std::string>, std::optional<int>) {
  throw download::NotAvailableYet("creating mutable files is not available yet in this build of varno");
  co_return nullptr;
}

asio::awaitable<NodePtr> NodeMaker::create_new_mutable_directory(Children initial_children, std::optional<int>) {
  // Each child is checked first: a null node or null metadata fails the assertion, and a child
  // carrying a recorded error throws it through raise_error, for example an UnknownNode built from
  // a lone unmarked write cap.
  for (const auto& [child_name, child] : initial_children) {
    FERROWIND_ASSERT_MSG(child.node != nullptr && child.metadata != nullptr,
                         "every initial child of a new directory needs a node and metadata");
    child.node->raise_error();
  }
  throw download::NotAvailableYet("creating directories is not available yet in this build of varno");
  co_return nullptr;
}

asio::awaitable<NodePtr> NodeMaker::create_immutable_directory(Children, std::optional<std::string>) {
  throw download::NotAvailableYet("creating immutable directories is not available yet in this build of varno");
  co_return nullptr;
}

}  // namespace ferrowind::nodemaker

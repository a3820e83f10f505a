/*
 * Turns capability strings into WebNodes, runs immutable uploads and gathers the node summary from
 * the parts given at construction. Literal, immutable, unknown and verifier caps go through the
 * node maker. Mutable-file caps and every other kind get only a kind and a blacklist verdict. The
 * uploader is optional: without it convergent_key_input answers none and summary leaves
 * helper_furl unset, while upload_immutable asserts it is present.
 */
#include "ferrowind/web/grid_client.hpp"

#include "ferrowind/grid/native_storage_server.hpp"
#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/immutable/uploadable.hpp"
#include "ferrowind/nodemaker/node_maker.hpp"
#include "ferrowind/nodemaker/prohibited_node.hpp"
#include "ferrowind/upload/uploader.hpp"
#include "ferrowind/util/assert.hpp"

#include <algorithm>

namespace ferrowind::web {

// create_node_from_uri and summary dereference the node maker and broker without checking, so both
// must be set; the uploader may stay null.
GridWebClient::GridWebClient(GridWebClientParts parts) : parts_(std::move(parts)) {
  FERROWIND_ASSERT(parts_.nodemaker != nullptr && parts_.broker != nullptr);
}

GridWebClient::~GridWebClient() = default;

WebNode GridWebClient::create_node_from_uri(std::string_view text) {
  WebNode node;
  node.cap = caps::from_string(text);
  switch (node.cap->kind()) {
    case caps::CapKind::LiteralFileURI: node.kind = WebNode::Kind::literal_file; break;
    case caps::CapKind::CHKFileURI: node.kind = WebNode::Kind::immutable_file; break;
    case caps::CapKind::WriteableSSKFileURI:
    case caps::CapKind::ReadonlySSKFileURI:
    case caps::CapKind::WriteableMDMFFileURI:
    case caps::CapKind::ReadonlyMDMFFileURI: node.kind = WebNode::Kind::mutable_file; break;
    case caps::CapKind::UnknownURI:
    case caps::CapKind::CHKFileVerifierURI:
    case caps::CapKind::SSKVerifierURI:
    case caps::CapKind::MDMFVerifierURI: node.kind = WebNode::Kind::unknown; break;
    // Any cap kind not listed above is classed as a directory.
    default: node.kind = WebNode::Kind::directory;
  }
  // These kinds return with no node object, so callers must go by `kind`. The prohibited reason is
  // filled only when the node maker has a blacklist and the cap yields a storage index.
  if (node.kind == WebNode::Kind::mutable_file || node.kind == WebNode::Kind::directory) {
    // The node maker cannot make these yet; the blacklist still applies to them.
    if (auto* blacklist = parts_.nodemaker->blacklist()) {
      if (const auto si = node.cap->get_storage_index()) node.prohibited_reason = blacklist->check_storageindex(*si);
    }
    return node;
  }
  node.node = parts_.nodemaker->create_from_cap(std::string(text));
  // The node maker answers a blocked cap with a ProhibitedNode rather than failing; its reason is
  // copied into the WebNode.
  if (const auto* prohibited = dynamic_cast<const nodemaker::ProhibitedNode*>(node.node.get())) {
    node.prohibited_reason = prohibited->reason();
  }
  return node;
}

boost::asio::awaitable<std::string> GridWebClient::upload_immutable(
    std::unique_ptr<immutable::IUploadable> source, std::optional<upload::PrecomputedKey> key) {
  FERROWIND_ASSERT(parts_.uploader != nullptr);
  // The source is paired with the convergence secret, and a precomputed key, when given, is set
  // before the upload starts.
  auto uploadable = std::make_shared<upload::Uploadable>(
      std::move(source), parts_.uploader->secrets().get_convergence_secret());
  if (key) uploadable->set_precomputed_key(std::move(*key));
  const auto results = co_await parts_.uploader->upload(std::move(uploadable));
  co_return results->uri;
}

std::optional<upload::ConvergentKeyInput> GridWebClient::convergent_key_input(std::uint64_t size) const {
  if (!parts_.uploader) return std::nullopt;
  return parts_.uploader->convergent_key_input(size);
}

NodeSummary GridWebClient::summary() const {
  NodeSummary s;
  s.nickname = parts_.nickname;
  s.nodeid = parts_.nodeid;
  s.tubid = parts_.tubid;
  s.storage_running = parts_.storage_running;
  s.accepting_shares = parts_.accepting_shares;
  if (parts_.introducer_statuses) {
    for (const auto& status : parts_.introducer_statuses()) s.introducers.push_back(IntroducerSummary{status});
  }
  for (const auto& server : parts_.broker->get_known_servers()) {
    ServerSummary entry;
    entry.nodeid = server->get_serverid();
    entry.longname = server->get_longname();
    entry.nickname = server->get_nickname();
    entry.connection_status = server->get_connection_status();
    entry.available_space = server->get_available_space();
    entry.last_received_data = entry.connection_status.last_received_time;
    // Only a dict version record is read, and only a bytes value under the bytes key
    // "application-version"; otherwise version stays unset.
    if (const remote::Value* record = server->get_version();
        record && record->kind() == remote::Value::Kind::Dict) {
      for (const auto& [key, value] : record->entries()) {
        if (key.kind() == remote::Value::Kind::Bytes && key.as_bytes().view() == "application-version" &&
            value.kind() == remote::Value::Kind::Bytes) {
          entry.version = value.as_bytes().str();
        }
      }
    }
    s.servers.push_back(std::move(entry));
  }
  // Sorting by node id makes the server list come out in a fixed order, whatever order the broker
  // returns.
  std::sort(s.servers.begin(), s.servers.end(),
            [](const ServerSummary& a, const ServerSummary& b) { return a.nodeid < b.nodeid; });
  // Only the first element of the helper info pair is kept.
  if (parts_.uploader) s.helper_furl = parts_.uploader->get_helper_info().first;
  return s;
}

}  // namespace ferrowind::web

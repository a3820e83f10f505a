#pragma once
// GridWebClient: the IWebClient of a client node made of its parts: the node maker (which
// applies the access blacklist), the uploader, the storage broker and the introducer
// statuses. Literal, immutable and unknown caps become the node maker's nodes; mutable files
// and directories, which this build cannot serve yet, are returned by kind (with the
// blacklist applied) for the gateway to refuse.
//
// Event loop only. The parts must outlive this object.

#include "ferrowind/web/client_interface.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ferrowind::grid {
class StorageFarmBroker;
class IntroducerClient;
}  // namespace ferrowind::grid
namespace ferrowind::upload {
class Uploader;
}
namespace ferrowind::nodemaker {
class NodeMaker;
}

namespace ferrowind::web {

struct GridWebClientParts {
  nodemaker::NodeMaker* nodemaker = nullptr;
  grid::StorageFarmBroker* broker = nullptr;
  upload::Uploader* uploader = nullptr;
  // The connection status of each introducer client, in petname order.
  std::function<std::vector<grid::ConnectionStatus>()> introducer_statuses;
  std::string nickname;
  std::string nodeid;  // lower-case base-32
  std::string tubid;
  std::string auth_token;
  bool storage_running = false;
  bool accepting_shares = false;
};

class GridWebClient final : public IWebClient {
 public:
  explicit GridWebClient(GridWebClientParts parts);
  ~GridWebClient() override;

  WebNode create_node_from_uri(std::string_view cap) override;
  boost::asio::awaitable<std::string> upload_immutable(
      std::unique_ptr<immutable::IUploadable> source, std::optional<upload::PrecomputedKey> key) override;
  std::optional<upload::ConvergentKeyInput> convergent_key_input(std::uint64_t size) const override;
  std::string get_auth_token() const override { return parts_.auth_token; }
  NodeSummary summary() const override;

 private:
  GridWebClientParts parts_;
};

}  // namespace ferrowind::web

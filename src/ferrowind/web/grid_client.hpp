#pragma once
// GridWebClient: the IWebClient of a client node made of its parts: the uploader, the storage
// broker, the access blacklist and the introducer clients. Literal and immutable file caps
// become file nodes (one node per cap while it is in use, so concurrent downloads of one file
// share its download node); other kinds are returned for the gateway to refuse.
//
// Event loop only. The parts must outlive this object.

#include "ferrowind/web/client_interface.hpp"

#include <boost/asio/any_io_executor.hpp>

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
class Blacklist;
}

namespace ferrowind::web {

struct GridWebClientParts {
  boost::asio::any_io_executor executor;
  grid::StorageFarmBroker* broker = nullptr;
  upload::Uploader* uploader = nullptr;
  nodemaker::Blacklist* blacklist = nullptr;  // none: nothing is prohibited
  std::vector<const grid::IntroducerClient*> introducers;
  std::string nickname;
  std::string nodeid;  // lower-case base-32
  std::string tubid;
  std::string auth_token;
};

class GridWebClient final : public IWebClient {
 public:
  explicit GridWebClient(GridWebClientParts parts);
  ~GridWebClient() override;

  WebNode create_node_from_uri(std::string_view cap) override;
  boost::asio::awaitable<std::string> upload_immutable(
      std::unique_ptr<immutable::IUploadable> source) override;
  std::string get_auth_token() const override { return parts_.auth_token; }
  NodeSummary summary() const override;
  void set_auth_token(std::string token) { parts_.auth_token = std::move(token); }

 private:
  GridWebClientParts parts_;
  std::map<std::string, std::weak_ptr<download::ImmutableFileNode>> nodes_;
};

}  // namespace ferrowind::web

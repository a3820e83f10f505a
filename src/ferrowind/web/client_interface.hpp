#pragma once
// What the web gateway needs of the client node it serves: making nodes from capabilities,
// uploading, the API token, and the facts the welcome page and the node summary show.
//
// The client node implements it (GridWebClient builds one from the uploader, the storage
// broker and the blacklist). All calls are made on the event loop.

#include "ferrowind/caps/uri.hpp"
#include "ferrowind/grid/connection_status.hpp"
#include "ferrowind/upload/convergent_key.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowind::nodemaker {
class IFilesystemNode;
}
namespace ferrowind::immutable {
class IUploadable;
}

namespace ferrowind::web {

class Resource;

// A node made from a capability. The kinds the gateway cannot serve yet carry only the cap.
struct WebNode {
  enum class Kind { literal_file, immutable_file, mutable_file, directory, unknown };
  Kind kind = Kind::unknown;
  caps::CapPtr cap;
  // The node maker's node for literal, immutable and unknown kinds; null for the others.
  std::shared_ptr<nodemaker::IFilesystemNode> node;
  // Set when the access blacklist forbids the object: every use fails with FileProhibited.
  std::optional<std::string> prohibited_reason;

  bool is_file() const {
    return kind == Kind::literal_file || kind == Kind::immutable_file || kind == Kind::mutable_file;
  }
};

struct ServerSummary {
  std::string nodeid;  // the server ID
  std::string longname;
  std::string nickname;
  grid::ConnectionStatus connection_status;
  std::optional<std::uint64_t> available_space;
  std::optional<std::string> version;  // "application-version" of its version record
  std::optional<double> last_received_data;
};

struct IntroducerSummary {
  grid::ConnectionStatus connection_status;
};

struct NodeSummary {
  std::string nickname;
  std::string nodeid;  // lower-case base-32 of the 20-byte node id
  std::string tubid;
  std::vector<IntroducerSummary> introducers;
  std::vector<ServerSummary> servers;  // ordered by server ID
  bool storage_running = false;
  bool accepting_shares = false;
  std::optional<std::uint64_t> storage_available_space;
  std::optional<std::string> helper_furl;  // shown with its secret part censored
  bool helper_running = false;
  int helper_active_uploads = 0;
};

class IWebClient {
 public:
  virtual ~IWebClient() = default;

  // The node for `cap` (a string from outside; never null). A known kind refused by a
  // constraint, or an unknown string, gives Kind::unknown with the UnknownURI.
  virtual WebNode create_node_from_uri(std::string_view cap) = 0;
  // Uploads an immutable file with the node's convergence secret; answers its read cap.
  // The source is read on the node's worker; it must stay valid until the upload ends.
  // `key`: the convergent key hashed ahead over exactly the source's bytes, or none; the
  // upload takes it only if it was hashed from what its own key pass would hash.
  virtual boost::asio::awaitable<std::string> upload_immutable(
      std::unique_ptr<immutable::IUploadable> source, std::optional<upload::PrecomputedKey> key) = 0;
  // What an upload of `size` bytes would hash its convergent key from (so that a body can be
  // hashed while it arrives); none when such an upload takes no convergent key.
  virtual std::optional<upload::ConvergentKeyInput> convergent_key_input(std::uint64_t size) const {
    (void)size;
    return std::nullopt;
  }
  // The node's current API token.
  virtual std::string get_auth_token() const = 0;
  virtual NodeSummary summary() const = 0;
  // The resource of the enabled client storage plugin `name`, or null.
  virtual std::shared_ptr<Resource> get_client_resource(std::string_view name) {
    (void)name;
    return nullptr;
  }
};

}  // namespace ferrowind::web

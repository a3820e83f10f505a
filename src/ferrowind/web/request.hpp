#pragma once
// The web API's request and response, free of the HTTP library: the server (webish_server)
// fills a Request from the wire and writes a Response back; everything between (the site,
// the resources) sees only these types.
//
// A request body is held in memory when it is known to be smaller than SPOOL_THRESHOLD, else
// it lives in an anonymous spool file in the node's temporary directory (unlinked at once, so
// it is removed whatever happens to the process). Responses carry their body as bytes or as
// a producer that streams a declared number of bytes.

#include "ferrowind/upload/convergent_key.hpp"
#include "ferrowind/web/http_parsing.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrowind::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request body: bytes in memory or an anonymous spool file. Reads are synchronous (a local
// file). Not copyable; closes its file when destroyed.
class RequestBody final : public BodySource {
 public:
  RequestBody();  // empty, in memory
  ~RequestBody() override;
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // An anonymous file in `directory`; std::system_error when none can be made.
  static std::unique_ptr<RequestBody> spooled(const std::filesystem::path& directory);

  void append(std::string_view data);
  std::uint64_t size() const override { return size_; }
  void read(std::uint64_t offset, std::span<char> out) const override;
  bool in_memory() const { return fd_ < 0; }
  // The file descriptor of a spooled body (-1 in memory); it stays owned by the body.
  int fd() const { return fd_; }
  // The whole body; WebError 413 when it is larger than `limit`.
  std::string read_all(std::uint64_t limit) const;

 private:
  std::string memory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct Request {
  std::string method;       // as sent, "GET", "PUT", ...
  std::string target;       // the raw request target
  std::string path;         // the target before "?", still percent-encoded
  std::vector<std::string> segments;  // the path split at "/" after the leading "/", decoded
  ArgList args;             // the query arguments
  bool has_fields = false;  // a POST with a form body
  std::vector<FormPart> fields;
  HeaderList headers;       // names in lower case
  std::shared_ptr<RequestBody> body;  // never null once the server dispatches
  // The convergent key of the whole body, hashed while it arrived, for a request the site
  // said would upload it (ClientRoot::body_key_input); none otherwise.
  std::optional<upload::PrecomputedKey> body_key;
  std::string client_ip;    // empty for non-IP transports
  std::string scheme = "http";
  double processing_started_timestamp = 0;
  bool websocket_upgrade = false;

  // The first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
};

// Writes a streamed body to the client. write() waits until the bytes are handed on.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual boost::asio::awaitable<void> write(std::string_view data) = 0;
};

// Streams a response body of exactly the declared content length. A failure (thrown) after
// some bytes were written makes the server close the connection without writing more.
class BodyProducer {
 public:
  virtual ~BodyProducer() = default;
  virtual boost::asio::awaitable<void> produce(BodyWriter& writer) = 0;
};

struct Response {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  // When set, the body is streamed: `content_length` bytes from the producer.
  std::unique_ptr<BodyProducer> producer;
  std::uint64_t content_length = 0;
  // No body is sent (HEAD), but content-length is that of the body.
  bool head = false;
  // The request becomes the /private/logs/v1 WebSocket.
  bool log_websocket = false;

  void set_header(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
};

// Responses of the common kinds.
Response text_plain(std::string text, unsigned status = 200);
Response html_page(std::string html, unsigned status = 200);
Response redirect(std::string location, unsigned status = 302);
// JSON indented by 1 and a newline.
Response json_response(const std::string& dumped, std::string content_type = "text/plain");
// An HTML page titled `title` showing `text` (escaped).
Response error_page(unsigned status, std::string_view title, std::string_view text);

}  // namespace ferrowind::web

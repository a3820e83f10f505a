#pragma once
// The file endpoints of the web API: "/uri" and "/cap" (unlinked uploads, lookups by
// capability), "/file" and "/named" (downloads with a file name), and the operations on one
// file reached by capability: download with byte ranges and entity tags, its JSON
// description, its capability strings.
//
// Objects of kinds this node cannot serve yet (mutable files, directories) and operations of
// later stages (t=info, t=check, directory creation) answer 501 naming them. A file reached
// only by its capability has no directory entry, so PUT and DELETE on it are 400.

#include "ferrowind/web/client_interface.hpp"
#include "ferrowind/web/resource.hpp"

#include <memory>
#include <optional>
#include <string>

namespace ferrowind::web {

// "/uri" and "/cap".
class URIHandler final : public Resource {
 public:
  explicit URIHandler(IWebClient& client) : client_(client) {}
  boost::asio::awaitable<Response> render(Request& req, std::span<const std::string> rest) override;
  // For a PUT that uploads its body (no "t", an immutable format, no Content-Range), what
  // its key would be hashed from; none otherwise. A body of unknown length is taken to be
  // large (the segment size of a large file; the upload checks it against the real size).
  std::optional<upload::ConvergentKeyInput> body_key_input(const Request& head,
                                                           std::optional<std::uint64_t> declared) override;

 private:
  boost::asio::awaitable<Response> render_put(Request& req);
  boost::asio::awaitable<Response> render_post(Request& req);
  IWebClient& client_;
};

// "/file" and "/named".
class FileHandler final : public Resource {
 public:
  explicit FileHandler(IWebClient& client) : client_(client) {}
  boost::asio::awaitable<Response> render(Request& req, std::span<const std::string> rest) override;

 private:
  IWebClient& client_;
};

// One existing file (no parent directory: reached by capability). `name` is the download name
// a path gave it, if any.
class FileNodeHandler final : public Resource {
 public:
  FileNodeHandler(IWebClient& client, WebNode node, std::optional<std::string> name)
      : client_(client), node_(std::move(node)), name_(std::move(name)) {}
  boost::asio::awaitable<Response> render(Request& req, std::span<const std::string> rest) override;

 private:
  boost::asio::awaitable<Response> render_get(Request& req, const std::string& t);
  boost::asio::awaitable<Response> render_put(Request& req, const std::string& t);
  boost::asio::awaitable<Response> render_post(Request& req, const std::string& t);
  IWebClient& client_;
  WebNode node_;
  std::optional<std::string> name_;
};

// The download of one readable file as `filename` (GET and HEAD).
boost::asio::awaitable<Response> download_file(const WebNode& node, const std::string& filename,
                                               Request& req);

// The JSON description of a file: ["filenode", {...}].
std::string file_json(const WebNode& node);

// The uploadable over [offset, offset + length) of a request body; keeps the body alive.
std::unique_ptr<immutable::IUploadable> body_uploadable(std::shared_ptr<RequestBody> body,
                                                        std::uint64_t offset, std::uint64_t length);

// Throws FileProhibited when the node is blocked.
void check_not_prohibited(const WebNode& node);

// The resource for an object: files, and refusals of the kinds not served yet.
std::unique_ptr<Resource> make_handler_for(IWebClient& client, WebNode node,
                                           std::optional<std::string> name);

}  // namespace ferrowind::web

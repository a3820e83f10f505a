#pragma once
// The sites of the web API: the resource trees of a client node (ClientRoot) and of an
// introducer node (IntroducerRoot), and render_request, the wrapper every request goes
// through: it dispatches, maps failures through the error table (500 with the failure's
// qualified type name for kinds without a row), sets the security headers and records the
// structured-log action "ferrowind:web:common-render". Free of the HTTP library; event loop
// only.

#include "ferrowind/web/client_interface.hpp"
#include "ferrowind/web/ophandle.hpp"
#include "ferrowind/web/resource.hpp"

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ferrowind::grid {
class IntroducerService;
}

namespace ferrowind::web {

// Renders `req` through `root` (its segments from the top). Never throws a failure of the
// resource: failures become answers.
boost::asio::awaitable<Response> render_request(Resource& root, Request& req);

// The answer for a failure: its row of the error table, else a 500 page naming it.
Response exception_response(const Request& req, const std::exception_ptr& failure);

// The standard not-found answer (404).
Response not_found();

class ClientRoot final : public Resource {
 public:
  // `static_dir`: the files of "/static", none for no such tree.
  ClientRoot(IWebClient& client, OphandleTable& operations,
             std::optional<std::filesystem::path> static_dir);
  ~ClientRoot() override;
  boost::asio::awaitable<Response> render(Request& req, std::span<const std::string> rest) override;
  // PUT /uri and PUT /cap (the whole body becomes an immutable file).
  std::optional<upload::ConvergentKeyInput> body_key_input(const Request& head,
                                                           std::optional<std::uint64_t> declared) override;

 private:
  boost::asio::awaitable<Response> render_private(Request& req, std::span<const std::string> rest);
  boost::asio::awaitable<Response> render_plugin(Request& req, std::span<const std::string> rest);

  IWebClient& client_;
  OphandleTable& operations_;
  std::optional<std::filesystem::path> static_dir_;
  std::unique_ptr<Resource> welcome_;
  std::map<std::string, std::shared_ptr<Resource>, std::less<>> plugins_;
};

// What the introducer's pages show besides the service itself.
struct IntroducerIdentity {
  std::string nodeid;   // lower-case base-32
  std::string version;  // the full version string
};

class IntroducerRoot final : public MultiFormatResource {
 public:
  IntroducerRoot(const grid::IntroducerService& service, IntroducerIdentity identity);
  boost::asio::awaitable<Response> render(Request& req, std::span<const std::string> rest) override;

 protected:
  bool has_format(const std::string& format) const override;
  boost::asio::awaitable<Response> render_format(const std::string& format, Request& req) override;

 private:
  const grid::IntroducerService& service_;
  IntroducerIdentity identity_;
};

// Serves a built-in asset by name ("varno.css"), or none.
std::optional<Response> builtin_asset(std::string_view name);

// Serves the file `rest` names inside `directory` (never a file outside it).
Response serve_static(const std::filesystem::path& directory, std::span<const std::string> rest,
                      const Request& req);

// Whether `given` equals `expected`, in time that does not depend on where they differ.
bool tokens_equal(std::string_view given, std::string_view expected);

}  // namespace ferrowind::web

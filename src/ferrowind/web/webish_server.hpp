#pragma once
// WebishServer: the service ("webish") that serves the web API over HTTP/1.1.
//
// It listens on the endpoint of `[node]web.port` ("3456" means "tcp:3456"; "tcp:PORT" with
// ":interface=ADDRESS"), and once it has its port writes "<scheme>://<address>:<port>/" and a
// newline atomically to node.url, where the address is the bound interface (127.0.0.1 when
// bound to every interface). Each request is read with the named limits of limits.hpp (an
// oversized header is answered 431, an oversized body 413), its body kept in memory or spooled
// to an anonymous file in the temporary directory, its form parsed, and then rendered through
// the root resource (render_request). While a request is rendered the server watches its
// connection: a client that goes away cancels the rendering, and nothing more is written.
// A streamed body that fails after its first byte is cut short and the connection closed, so
// a client never takes a partial answer for a whole one. A client idle for IDLE_TIMEOUT while
// a request is read or an answer written loses its connection.
//
// Every request is logged once to the facility log "varno.web" as
// "web: <clientip> <method> <uri> <code> <length>", the URI censored (censor_uri).
//
// "/private/logs/v1" upgrades to a WebSocket on which every structured-log record of the
// process is sent as one text message while it is open (at most MAX_LOG_BACKLOG waiting).
//
// Event loop only. The HTTP library stays inside webish_server.cpp.

#include "ferrowind/web/client_interface.hpp"
#include "ferrowind/web/limits.hpp"
#include "ferrowind/web/ophandle.hpp"
#include "ferrowind/web/resource.hpp"
#include "runtime/service.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace runtime {
class Clock;
}
namespace ferrowind::grid {
class IntroducerService;
}

namespace ferrowind::web {

struct WebishOptions {
  std::string port;                     // the endpoint description of [node]web.port
  std::filesystem::path node_url_file;  // where the URL goes; empty: not written
  std::filesystem::path tempdir;        // where large request bodies are spooled
  std::chrono::seconds idle_timeout = IDLE_TIMEOUT;
};

// Start-up failure when the listener's scheme or port cannot be found.
class WebListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WebishServer final : public runtime::MultiService {
 public:
  // A client node's server: ClientRoot over `client`, with the operation-handle table as
  // child service "operations". `client` and `clock` must outlive the server.
  WebishServer(boost::asio::any_io_executor executor, IWebClient& client, runtime::Clock& clock,
               WebishOptions options, std::optional<std::filesystem::path> static_dir = std::nullopt);
  // As above, owning the client adapter (which then lives as long as any request using it).
  WebishServer(boost::asio::any_io_executor executor, std::unique_ptr<IWebClient> client,
               runtime::Clock& clock, WebishOptions options,
               std::optional<std::filesystem::path> static_dir = std::nullopt);
  // A server of any root resource (the introducer's, tests').
  WebishServer(boost::asio::any_io_executor executor, std::unique_ptr<Resource> root,
               WebishOptions options);
  ~WebishServer() override;

  // After start: "http", the port, "http://<address>:<port>/".
  const std::string& scheme() const;
  std::uint16_t port() const;
  const std::string& url() const;
  OphandleTable* operations() const { return operations_; }
  // Connections open now.
  std::size_t connections() const;

 protected:
  boost::asio::awaitable<void> on_start() override;
  boost::asio::awaitable<void> on_stop() override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  OphandleTable* operations_ = nullptr;
};

// The introducer node's web server: IntroducerRoot over `service`, the system's temporary
// directory for spooling.
std::unique_ptr<WebishServer> make_introducer_web_server(boost::asio::any_io_executor executor,
                                                         const grid::IntroducerService& service,
                                                         std::string nodeid, std::string version,
                                                         std::string port,
                                                         std::filesystem::path node_url_file);

}  // namespace ferrowind::web

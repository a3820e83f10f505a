/*
 * Attaches the introducer's web server to the node, built from the node's config, its id and its
 * introducer service.
 */
#include "ferrowind/web/introducer_web.hpp"

#include "ferrowind/grid/introducer_node.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/version.hpp"
#include "ferrowind/web/webish_server.hpp"

namespace ferrowind::web {

void add_introducer_web_server(grid::IntroducerNode& node, boost::asio::any_io_executor executor) {
  const auto& config = node.config();
  const std::optional<std::string> port = config.try_get_config("node", "web.port");
  if (!port || port->empty()) return;
  // A node without an id passes an empty nodeid; otherwise it passes the id in base-32.
  const std::string nodeid = node.nodeid() ? util::b2a(*node.nodeid()) : std::string();
  node.add_service(make_introducer_web_server(std::move(executor), node.introducer_service(), nodeid,
                                              util::version_string(), *port,
                                              config.get_config_path("node.url")));
}

}  // namespace ferrowind::web

#pragma once
// The web server of an introducer node: its status page at "/" (HTML, and "?t=json") on the
// endpoint of `[node]web.port`, with node.url in the node directory.

#include <boost/asio/any_io_executor.hpp>

namespace ferrowind::grid {
class IntroducerNode;
}

namespace ferrowind::web {

// Adds the web server to `node` as its child service "webish" when `[node]web.port` is set
// and not empty; does nothing otherwise. Call before the node starts, with the node's executor.
void add_introducer_web_server(grid::IntroducerNode& node, boost::asio::any_io_executor executor);

}  // namespace ferrowind::web

/*
 * Builds an introducer node by checking that the node listens and wrapping one shared
 * IntroducerService in a child service that drops subscribers when it stops. It then moves a
 * legacy public reference file into the private directory and registers the service on the
 * listener under the reference kept there. create_introducer prepares the directory and reads the
 * configuration before the constructor runs. Inside the constructor, the reference file is settled
 * before registration uses it.
 */
#include "ferrowind/grid/introducer_node.hpp"

#include "ferrowind/config/config.hpp"
#include "ferrowind/util/version.hpp"
#include "runtime/log.hpp"

namespace ferrowind::grid {

namespace fs = std::filesystem;

namespace {

// Messages from this file are logged under this facility.
constexpr const char* FACILITY = "varno.introducer";

void log(const std::string& message, runtime::Level level = runtime::Level::OPERATIONAL) {
  runtime::log_msg(message, level, FACILITY);
}

}  // namespace

FurlFileConflictError::FurlFileConflictError()
    : config::ConfigError(
          "This node directory holds both an old public 'introducer.furl' file and a new-style "
          "'private/introducer.furl', so we cannot safely remove the old one. Please make sure "
          "your desired FURL is in private/introducer.furl, and remove the public file. If this "
          "causes your Introducer's FURL to change, you need to inform all grid members so "
          "they can update their varno.cfg.") {}

IntroducerServiceHolder::IntroducerServiceHolder(std::shared_ptr<IntroducerService> service)
    : Service("introducer"), service_(std::move(service)) {}

// Other owners of the shared pointer can keep the IntroducerService alive after this holder stops,
// so stopping only detaches the subscribers and cancels their disconnect hooks.
boost::asio::awaitable<void> IntroducerServiceHolder::on_stop() {
  service_->drop_subscribers();
  co_return;
}

IntroducerNode::IntroducerNode(config::Config config, boost::asio::any_io_executor executor,
                               runtime::Clock& clock)
    : node::Node(std::move(config), NODETYPE, std::move(executor), clock) {
  // A reference can only be reached through a listener, so the node refuses to build before any
  // service is attached.
  if (!listening()) {
    throw config::ConfigError(
        "config error: we are Introducer, but tub is not listening ('tub.port=' is empty)");
  }
  auto service = std::make_shared<IntroducerService>(clock, util::version_string());
  // add_service keeps ownership, and holder_ is a non-owning pointer into the node's services.
  holder_ = &add_service(std::make_unique<IntroducerServiceHolder>(service));

  fs::path old_file = this->config().get_config_path("introducer.furl");
  fs::path private_file = furl_file();
  // There are three cases: only the old file, which is renamed; both files, which throw the
  // conflict error; and neither file or only the private one, which need nothing.
  if (fs::exists(old_file)) {
    if (fs::exists(private_file)) throw FurlFileConflictError();
    fs::rename(old_file, private_file);
    log("moved the introducer's reference from introducer.furl to " + private_file.string());
  }
  // This runs after the migration so that a reference moved from the old file is found in the
  // private location.
  tub()->register_persistent_reference(service, private_file);
  log("introducer is reachable through the reference kept in " + private_file.string());

  // The web server ([node]web.port) is added by web::add_introducer_web_server.
}

fs::path IntroducerNode::furl_file() const { return config().get_private_path("introducer.furl"); }

std::unique_ptr<IntroducerNode> create_introducer(const fs::path& basedir,
                                                  boost::asio::any_io_executor executor,
                                                  runtime::Clock& clock) {
  // The path is expanded to an absolute one so that later paths derived from it do not depend on
  // the working directory.
  fs::path absolute = config::absolute_expanded_path(basedir);
  // Creates only what is missing: the directory, or `private/` with its notice.
  config::create_node_dir(absolute);
  // "client.port" is the port-number file, and "introducer.furl" is named as a file allowed in the
  // directory.
  config::Config config = config::read_config(absolute, "client.port", {"introducer.furl"});
  // The node base checks [connections] against the handlers its Tor and I2P providers offer.
  return std::make_unique<IntroducerNode>(std::move(config), std::move(executor), clock);
}

}  // namespace ferrowind::grid

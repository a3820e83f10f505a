#pragma once
// The introducer node: a node (see ferrowind/node.hpp) whose only service is the
// IntroducerService, registered on the main listener under a reference kept in
// `private/introducer.furl`, so the introducer keeps its reference across restarts.
//
// The reference is the grid's secret: whoever knows it may join. It is written only to
// `private/introducer.furl` (mode 0600) and never logged; the log names the file.

#include "ferrowind/config/config_errors.hpp"
#include "ferrowind/grid/introducer_service.hpp"
#include "ferrowind/node/node.hpp"
#include "runtime/service.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace ferrowind::grid {

// Both the old public "introducer.furl" and "private/introducer.furl" exist.
class FurlFileConflictError : public config::ConfigError {
 public:
  FurlFileConflictError();
};

// The child service "introducer" of an introducer node: it holds the IntroducerService
// (which the listener shares) and forgets the subscribers when it stops.
class IntroducerServiceHolder final : public runtime::Service {
 public:
  explicit IntroducerServiceHolder(std::shared_ptr<IntroducerService> service);
  IntroducerService& service() const { return *service_; }
  const std::shared_ptr<IntroducerService>& shared() const { return service_; }

 protected:
  boost::asio::awaitable<void> on_stop() override;

 private:
  std::shared_ptr<IntroducerService> service_;
};

class IntroducerNode final : public node::Node {
 public:
  static constexpr const char* NODETYPE = "introducer";

  // Builds the node from a configuration read with the common table, attaches the
  // introducer service and registers it (see create_introducer, steps 4 to 7).
  IntroducerNode(config::Config config, boost::asio::any_io_executor executor, runtime::Clock& clock);

  IntroducerService& introducer_service() const { return holder_->service(); }
  // Where the introducer's reference is kept.
  std::filesystem::path furl_file() const;

 private:
  IntroducerServiceHolder* holder_ = nullptr;
};

// Creates the node directory and its private directory (with the notice) when missing, reads
// its configuration (the common table, port-number file "client.port", "introducer.furl"
// allowed in the directory), builds the node and registers the service. Failures: every
// configuration failure of reading and of the main listener; ConfigError
// "config error: we are Introducer, but tub is not listening ('tub.port=' is empty)";
// FurlFileConflictError.
std::unique_ptr<IntroducerNode> create_introducer(const std::filesystem::path& basedir,
                                                  boost::asio::any_io_executor executor,
                                                  runtime::Clock& clock);

}  // namespace ferrowind::grid

/*
 * Runs a storage server in a child process through ChildServer. The child builds the server over
 * dir, publishes it on a tub listening on loopback and starts the raw TLS peer on the same
 * io_context. It then reports the reference and the raw port on one line. The parent parses that
 * line and, on destruction, stops the child and then removes dir.
 */
#include "storage_server_child.hpp"

#include "raw_tls.hpp"

#include "ferrowind/storage/remote_storage_server.hpp"
#include "ferrowind/storage/server_errors.hpp"
#include "ferrowind/storage/storage_server.hpp"
#include "remote/failure.hpp"
#include "remote/tub.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdlib>

namespace bench {

namespace {

// Never returns: after reporting it serves until the process is terminated, and exits with status
// 0 if the loop drains.
[[noreturn]] void serve_storage(const std::filesystem::path& dir, int report_fd) {
  boost::asio::io_context io;
  // The storage server's refusals carry texts meant for its callers.
  remote::declare_failure_kind<ferrowind::storage::ConflictingWriteError>();
  remote::declare_failure_kind<ferrowind::storage::BucketClosedError>();
  remote::declare_failure_kind<ferrowind::storage::BadRequestError>();
  remote::declare_failure_kind<ferrowind::storage::StorageServerGoneError>();
  runtime::RealClock clock(io.get_executor());
  remote::Tub tub(io.get_executor(), clock, remote::Identity::ephemeral());
  ferrowind::storage::StorageServerOptions options;
  options.application_version = "varno bench";
  ferrowind::storage::StorageServer server(dir, tub.identity().node_id(), clock,
                                           std::move(options));
  const auto port = tub.listen_on("tcp:0:interface=127.0.0.1");
  tub.set_location("tcp:127.0.0.1:" + std::to_string(port));
  runtime::run_until_complete(io, tub.start());
  const std::string furl =
      tub.register_reference(std::make_shared<ferrowind::storage::RemoteStorageServer>(server));
  const std::uint16_t raw_port = serve_raw_tls(io);
  send_report(report_fd, furl + " " + std::to_string(raw_port));
  // restart lets run serve again after the earlier run_until_complete on the same io_context.
  io.restart();
  io.run();
  std::_Exit(0);
}

}  // namespace

StorageServerChild::StorageServerChild(std::filesystem::path dir) : dir_(std::move(dir)) {
  // Clears any leftover contents of dir before the child starts.
  std::filesystem::remove_all(dir_);
  process_ = std::make_unique<ChildServer>([this](int report_fd) { serve_storage(dir_, report_fd); });
  const std::string& report = process_->report();
  const auto space = report.find(' ');
  if (space == std::string::npos) throw std::runtime_error("bad report from the storage server");
  furl_ = report.substr(0, space);
  // The report is the reference, a space, then the port; for example, X 40123 gives 40123, and a
  // non-numeric tail makes stoi throw.
  raw_tls_port_ = static_cast<std::uint16_t>(std::stoi(report.substr(space + 1)));
}

int StorageServerChild::pid() const { return process_->pid(); }

StorageServerChild::~StorageServerChild() {
  // The child is stopped and reaped before dir is removed, so it no longer writes there.
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace bench

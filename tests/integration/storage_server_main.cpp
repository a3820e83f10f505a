// varno_storage_server DIR PORT [readonly]
//
// A storage server on its own, for integration tests and benchmarks: a tub with the
// persistent identity DIR/node.pem listening on 127.0.0.1:PORT (0: any free port), a
// StorageServer over DIR/storage, and its RIStorageServer under the persistent furl written
// to DIR/storage.furl. Prints "ready PORT" on stdout once it accepts connections and serves
// until SIGTERM or SIGINT. With "readonly" the server grants no new buckets and announces a
// maximum share size of 0.

#include "ferrowind/storage/remote_storage_server.hpp"
#include "ferrowind/storage/storage_server.hpp"
#include "remote/tub.hpp"
#include "runtime/allocator.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <exception>
#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
  const bool readonly = argc == 4 && std::string_view(argv[3]) == "readonly";
  if (argc != 3 && !readonly) {
    std::cerr << "usage: varno_storage_server DIR PORT [readonly]\n";
    return 2;
  }
  runtime::tune_allocator_for_streaming();
  try {
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    boost::asio::io_context io;
    runtime::RealClock clock(io.get_executor());
    remote::Tub tub(io.get_executor(), clock, remote::Identity::load_or_create(dir / "node.pem"));
    ferrowind::storage::StorageServerOptions options;
    options.application_version = "varno_storage_server";
    options.readonly_storage = readonly;
    ferrowind::storage::StorageServer server(dir / "storage", tub.identity().node_id(), clock,
                                             std::move(options));
    const auto port = tub.listen_on(std::string("tcp:") + argv[2] + ":interface=127.0.0.1");
    tub.set_location("tcp:127.0.0.1:" + std::to_string(port));
    runtime::run_until_complete(io, server.start());
    runtime::run_until_complete(io, tub.start());
    tub.register_persistent_reference(
        std::make_shared<ferrowind::storage::RemoteStorageServer>(server), dir / "storage.furl");
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    std::cout << "ready " << port << std::endl;
    io.restart();
    io.run();
    io.restart();
    runtime::run_until_complete(io, tub.stop());
    runtime::run_until_complete(io, server.stop());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "varno_storage_server: " << e.what() << "\n";
    return 1;
  }
}

// remote_test_server BASEDIR PORT
//
// A tub with the persistent identity BASEDIR/node.pem, listening on 127.0.0.1:PORT (0: any
// free port), serving a TestService under the persistent furl in BASEDIR/test.furl. Prints
// "ready PORT" on stdout once it accepts connections, and runs until SIGTERM or SIGINT.

#include "remote/tub.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"
#include "test_service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: remote_test_server BASEDIR PORT\n";
    return 2;
  }
  std::filesystem::path basedir = argv[1];
  boost::asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  remote::Tub tub(io.get_executor(), clock, remote::Identity::load_or_create(basedir / "node.pem"));
  auto port = tub.listen_on(std::string("tcp:") + argv[2] + ":interface=127.0.0.1");
  tub.set_location("tcp:127.0.0.1:" + std::to_string(port));
  runtime::run_until_complete(io, tub.start());
  tub.register_persistent_reference(std::make_shared<remote_test::TestService>(),
                                   basedir / "test.furl");
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  std::cout << "ready " << port << std::endl;
  io.restart();
  io.run();
  return 0;
}

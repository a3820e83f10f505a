#pragma once
// For the integration tests and the benchmark of mutable files: storage servers in their own
// processes, known to a storage broker of this process as static servers (so that the
// broker's permuted order is what the code under test sees), and placement of mutable
// shares through the slot write proxies with each server's own write enabler.

#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/mutable/server.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "integration/storage_server_process.hpp"
#include "remote/identity.hpp"
#include "remote/tub.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace integration {

// `count` storage server processes under `base` and a started broker connected to all of
// them. Server i has the static ID "server-i".
class MutableGrid {
 public:
  MutableGrid(std::filesystem::path base_dir, int count) : base(std::move(base_dir)) {
    std::filesystem::remove_all(base);
    std::string yaml = "storage:\n";
    for (int i = 0; i < count; ++i) {
      processes.push_back(std::make_unique<ServerProcess>(base / std::to_string(i)));
      std::ifstream in(base / std::to_string(i) / "storage.furl");
      std::string furl;
      std::getline(in, furl);
      yaml += "  \"server-" + std::to_string(i) + "\":\n    ann:\n      nickname: \"s" +
              std::to_string(i) + "\"\n      anonymous-storage-FURL: \"" + furl + "\"\n";
    }
    ferrowind::grid::ListenerSettings listener;
    listener.make_tub = [this] {
      return std::make_unique<remote::Tub>(io.get_executor(), clock, remote::Identity::ephemeral());
    };
    broker = std::make_unique<ferrowind::grid::StorageFarmBroker>(io.get_executor(), clock,
                                                                   ferrowind::grid::StorageClientConfig{},
                                                                   std::move(listener));
    runtime::run_until_complete(io, broker->start());
    auto servers = ferrowind::grid::parse_static_servers(yaml);
    if (!servers) throw std::runtime_error("servers.yaml did not parse");
    broker->set_static_servers(*servers);
    if (!runtime::run_until_complete(
            io, broker->when_connected_enough_within(static_cast<std::size_t>(count), 60))) {
      throw std::runtime_error("the servers did not all connect");
    }
    source = std::make_unique<ferrowind::mutable_::BrokerServers>(*broker);
  }
  ~MutableGrid() {
    for (auto& p : processes) p->send_signal(SIGCONT);
    source.reset();
    runtime::run_until_complete(io, broker->stop());
    broker.reset();
    // Let the servers' tubs go (they are destroyed on a later turn).
    io.restart();
    io.poll();
    processes.clear();
    std::filesystem::remove_all(base);
  }
  MutableGrid(const MutableGrid&) = delete;
  MutableGrid& operator=(const MutableGrid&) = delete;

  // The process of a server of the broker.
  ServerProcess& process_of(const ferrowind::mutable_::IMutableServer& server) {
    return *processes.at(static_cast<std::size_t>(std::stoi(server.get_serverid().substr(7))));
  }

  std::filesystem::path base;
  boost::asio::io_context io;
  runtime::RealClock clock{io.get_executor()};
  std::vector<std::unique_ptr<ServerProcess>> processes;
  std::unique_ptr<ferrowind::grid::StorageFarmBroker> broker;
  std::unique_ptr<ferrowind::mutable_::BrokerServers> source;
};

}  // namespace integration

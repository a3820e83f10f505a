// varno_grid_node ROLE NODEDIR
//
// One grid member in a process of its own, for the multi-process grid tests and the grid
// benchmark, until the real node command runs nodes. NODEDIR holds a `varno.cfg` written by
// the caller; the node reads it like any node does.
//
//   introducer  the introducer node of NODEDIR (its reference in private/introducer.furl).
//   storage     a storage server on the node's main listener, announced as service
//               "storage" through every introducer of the configuration. Its announcement
//               key is kept in private/node.privkey (the public form "v0-..." written to
//               node.pubkey) and its permutation seed in private/permutation-seed, so both
//               survive restarts; the sequence number is kept in announcement-seqnum.
//   client      a storage broker fed by every introducer of the configuration (with their
//               cache files), by private/servers.yaml and [client]peers.preferred.
//
// Prints "ready PORT" (0 when the node does not listen) once started, then answers one line
// per command line read from standard input:
//   nickname NAME   (storage) publish again with that nickname -> "ok"
//   wait N SECONDS  (client) wait for N connected servers -> "connected SECONDS-SINCE-START"
//                   or "timeout"
//   order HEX       (client) server IDs for that peer selection index, in placement order,
//                   space-separated
//   servers         (client) one line per known server, then "end":
//                   "ID NICKNAME OBJECT CONNECTED LAST-CONNECT-TIME", where OBJECT numbers
//                   the server objects in the order the process first saw them (a replaced
//                   server gets a new number) and CONNECTED is 0 or 1.
// Stops on SIGTERM, SIGINT or the end of standard input. Logs go to NODEDIR/logs/node.log.

#include "ferrowind/config/config.hpp"
#include "ferrowind/config/valid_configuration.hpp"
#include "ferrowind/crypto/ed25519.hpp"
#include "ferrowind/grid/introducer_client.hpp"
#include "ferrowind/grid/introducer_node.hpp"
#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/node/node.hpp"
#include "ferrowind/storage/remote_storage_server.hpp"
#include "ferrowind/storage/storage_server.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/durable_file.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/log.hpp"
#include "support/command_loop.hpp"

#include <boost/algorithm/hex.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace grid = ferrowind::grid;
namespace config = ferrowind::config;
namespace ed25519 = ferrowind::crypto::ed25519;
namespace util = ferrowind::util;

const char* const VERSION = "varno-grid-node/1.0.0";

void log_to_file(const fs::path& nodedir) {
  fs::create_directories(nodedir / "logs");
  static std::ofstream out;
  out.open(nodedir / "logs" / "node.log", std::ios::app);
  runtime::add_log_sink(std::make_shared<runtime::TextLogSink>(out, runtime::Level::NOISY));
}

// A per-node sequencer whose number survives restarts (kept in announcement-seqnum).
grid::Sequencer file_sequencer(const fs::path& seqnum_file) {
  return [seqnum_file] {
    std::int64_t seqnum = 0;
    if (auto text = util::read_file_if_exists(seqnum_file)) seqnum = std::stoll(*text);
    ++seqnum;
    util::write_file_durably(seqnum_file, std::to_string(seqnum) + "\n");
    return std::make_pair(seqnum, util::b2a(util::random_bytes(32)));
  };
}

// Runs `node` until a signal or the end of the command input, then stops it.
void run_node(asio::io_context& io, runtime::Service& node, std::uint16_t port,
              varno_test::CommandHandler handler) {
  runtime::run_until_complete(io, node.start());
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, varno_test::serve_commands(io, std::move(handler)), asio::detached);
  std::cout << "ready " << port << std::endl;
  io.restart();
  io.run();
  io.restart();
  runtime::run_until_complete(io, node.stop());
}

std::uint16_t listening_port(const ferrowind::node::Node& node) {
  if (!node.listening()) return 0;
  const std::string& hint = node.tub()->location_hints().at(0);
  return static_cast<std::uint16_t>(std::stoi(hint.substr(hint.rfind(':') + 1)));
}

int run_introducer(const fs::path& nodedir) {
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  auto node = grid::create_introducer(nodedir, io.get_executor(), clock);
  run_node(io, *node, listening_port(*node), {});
  return 0;
}

config::Config read_node_config(const fs::path& nodedir) {
  config::create_node_dir(nodedir);
  // The node base checks [connections] against the handlers of its Tor and I2P providers.
  return config::read_config(nodedir, "client.port", {}, config::client_valid_config());
}

// The storage node: the node base, the storage server on its main listener, and one
// introducer client per configured introducer publishing the server.
class StorageMember {
 public:
  StorageMember(const fs::path& nodedir, asio::io_context& io, runtime::Clock& clock)
      : node_(read_node_config(nodedir), "client", io.get_executor(), clock) {
    const config::Config& config = node_.config();
    const std::string private_key_text = config.get_or_create_private_config(
        "node.privkey", [] { return ed25519::generate_keypair_strings().private_key; });
    signing_key_ = ed25519::signing_keypair_from_string(private_key_text).first;
    util::write_file_durably(
        nodedir / "node.pubkey",
        ed25519::keypair_strings_from_private(private_key_text).public_key.substr(4) + "\n");
    seed_ = config.get_or_create_private_config("permutation-seed",
                                                [] { return util::b2a(util::random_bytes(32)); });
    ferrowind::storage::StorageServerOptions options;
    options.application_version = VERSION;
    server_ = &node_.add_service(std::make_unique<ferrowind::storage::StorageServer>(
        nodedir / "storage", *node_.nodeid(), clock, std::move(options)));
    storage_furl_ = node_.tub()->register_persistent_reference(
        std::make_shared<ferrowind::storage::RemoteStorageServer>(*server_),
        nodedir / "private" / "storage.furl");
    auto clients = grid::create_introducer_clients(config, *node_.tub(), VERSION,
                                                   file_sequencer(nodedir / "announcement-seqnum"));
    for (auto& client : clients) introducers_.push_back(&node_.add_service(std::move(client)));
    publish(node_.nickname());
  }

  void publish(const std::string& nickname) {
    grid::Announcement keys = grid::Announcement::object();
    keys["anonymous-storage-FURL"] = storage_furl_;
    keys["permutation-seed-base32"] = seed_;
    keys["nickname"] = nickname;
    for (grid::IntroducerClient* client : introducers_) client->publish("storage", keys, signing_key_);
  }

  asio::awaitable<std::string> command(const std::vector<std::string>& words) {
    if (words.size() == 2 && words[0] == "nickname") {
      publish(words[1]);
      co_return "ok";
    }
    co_return "";
  }

  ferrowind::node::Node& node() { return node_; }

 private:
  ferrowind::node::Node node_;
  ed25519::PrivateKey signing_key_{ed25519::create_signing_keypair().first};
  std::string seed_;
  ferrowind::storage::StorageServer* server_ = nullptr;
  std::string storage_furl_;
  std::vector<grid::IntroducerClient*> introducers_;
};

// The client node: the node base, its introducer clients and the storage broker they feed.
class ClientMember {
 public:
  ClientMember(const fs::path& nodedir, asio::io_context& io, runtime::Clock& clock)
      : clock_(clock), started_(clock.monotonic()),
        node_(read_node_config(nodedir), "client", io.get_executor(), clock) {
    const config::Config& config = node_.config();
    auto clients = grid::create_introducer_clients(config, *node_.tub(), VERSION,
                                                   file_sequencer(nodedir / "announcement-seqnum"));
    broker_ = &node_.add_service(std::make_unique<grid::StorageFarmBroker>(
        io.get_executor(), clock, grid::StorageClientConfig::from_node_config(config),
        grid::node_listener_settings(node_, io.get_executor(), clock)));
    if (auto servers = grid::read_static_servers(nodedir / "private" / "servers.yaml")) {
      broker_->set_static_servers(*servers);
    }
    for (auto& client : clients) broker_->use_introducer(node_.add_service(std::move(client)));
  }

  asio::awaitable<std::string> command(const std::vector<std::string>& words) {
    if (words.size() == 3 && words[0] == "wait") {
      bool enough = co_await broker_->when_connected_enough_within(std::stoul(words[1]),
                                                                   std::stod(words[2]));
      if (!enough) co_return "timeout";
      co_return "connected " + std::to_string(clock_.monotonic() - started_);
    }
    if (words.size() == 2 && words[0] == "order") {
      std::string index;
      boost::algorithm::unhex(words[1], std::back_inserter(index));
      std::string answer;
      for (const auto& server : broker_->get_servers_for_psi(index)) {
        answer += (answer.empty() ? "" : " ") + server->get_serverid();
      }
      co_return answer.empty() ? "none" : answer;
    }
    if (words.size() == 1 && words[0] == "servers") co_return server_lines() + "end";
    co_return "";
  }

  ferrowind::node::Node& node() { return node_; }

 private:
  std::string server_lines() {
    std::string lines;
    for (const auto& server : broker_->get_known_servers()) {
      std::ostringstream line;
      line << server->get_serverid() << " " << server->get_nickname() << " "
           << object_number(server.get()) << " " << (server->is_connected() ? 1 : 0) << " "
           << std::fixed << server->last_connect_time().value_or(0) << "\n";
      lines += line.str();
    }
    return lines;
  }

  // Numbers server objects in the order first seen. Objects seen are kept alive here so an
  // address is never reused for another object.
  int object_number(grid::NativeStorageServer* server) {
    for (std::size_t i = 0; i < seen_.size(); ++i) {
      if (seen_[i].get() == server) return static_cast<int>(i + 1);
    }
    seen_.push_back(server->shared_from_this());
    return static_cast<int>(seen_.size());
  }

  runtime::Clock& clock_;
  double started_;
  ferrowind::node::Node node_;
  grid::StorageFarmBroker* broker_ = nullptr;
  std::vector<std::shared_ptr<grid::NativeStorageServer>> seen_;
};

template <class Member>
int run_member(const fs::path& nodedir) {
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  Member member(nodedir, io, clock);
  varno_test::CommandHandler handler = [&member](const std::vector<std::string>& words) {
    return member.command(words);
  };
  run_node(io, member.node(), listening_port(member.node()), handler);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: varno_grid_node introducer|storage|client NODEDIR\n";
    return 2;
  }
  const std::string role = argv[1];
  const fs::path nodedir = argv[2];
  try {
    log_to_file(nodedir);
    if (role == "introducer") return run_introducer(nodedir);
    if (role == "storage") return run_member<StorageMember>(nodedir);
    if (role == "client") return run_member<ClientMember>(nodedir);
    std::cerr << "varno_grid_node: unknown role " << role << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "varno_grid_node: " << e.what() << "\n";
    std::cout << "failed " << e.what() << std::endl;
    return 1;
  }
}

// varno_client_node NODEDIR
//
// Runs the client node of NODEDIR in a process of its own, as the node command will: the
// node is built with create_client, started, run until a signal, the end of standard input
// or its exit trigger stops the event loop, and then stopped. Logs go to
// NODEDIR/logs/node.log.
//
// Prints "ready PORT" (0 when the node does not listen) once started, or "failed TEXT" (and
// exits with 1) when start-up fails. Then answers one line per command line:
//   startup           -> "startup SECONDS ANNOUNCED": from the start of the program to the
//                        node started, and to the first connection to an introducer, when
//                        the storage announcement goes out (-1 while there was none)
//   announcement      -> the "storage" announcement as sent to the first introducer (JSON on
//                        one line), else as made when there is no introducer, else "none"
//   introducer        -> "connected" or "not connected"
//   wait N SECONDS    -> "connected SECONDS-SINCE-START" once N storage servers are
//                        connected, or "timeout"
//   upload SIZE SEED  -> the read cap of SIZE pseudo-random bytes made from SEED, uploaded
//                        through the client (convergent key)
//   download CAP SIZE SEED -> "ok" when the node made of CAP reads back those bytes,
//                        "mismatch", or "error TEXT"

#include "ferrowind/client/client.hpp"
#include "ferrowind/grid/announcement.hpp"
#include "ferrowind/upload/uploadable.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/log.hpp"
#include "support/command_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <chrono>
#include <random>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ferrowind::client::Client;

const auto PROGRAM_START = std::chrono::steady_clock::now();

double seconds_since_start() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - PROGRAM_START).count();
}

void log_to_file(const fs::path& nodedir) {
  fs::create_directories(nodedir / "logs");
  static std::ofstream out;
  out.open(nodedir / "logs" / "node.log", std::ios::app);
  runtime::add_log_sink(std::make_shared<runtime::TextLogSink>(out, runtime::Level::NOISY));
}

std::uint16_t listening_port(const Client& client) {
  if (!client.listening()) return 0;
  const std::string& hint = client.tub()->location_hints().at(0);
  return static_cast<std::uint16_t>(std::stoi(hint.substr(hint.rfind(':') + 1)));
}

std::string announcement_of(const Client& client) {
  if (!client.introducer_clients().empty()) {
    const auto outbound = client.introducer_clients().front()->signed_outbound();
    const auto storage = outbound.find("storage");
    if (storage == outbound.end()) return "none";
    return ferrowind::grid::parse_announcement_message(storage->second.message).dump();
  }
  return client.storage_announcement() ? client.storage_announcement()->dump() : "none";
}

std::string test_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

double announced_at = -1;

// Notes when the node first holds a connection to an introducer (looked at every 5 ms).
asio::awaitable<void> watch_introducers(Client& client, runtime::Clock& clock) {
  if (client.introducer_clients().empty()) co_return;
  while (!client.connected_to_introducer()) co_await clock.sleep(0.005);
  announced_at = seconds_since_start();
}

asio::awaitable<std::string> answer(Client& client, runtime::Clock& clock, double started,
                                    const std::vector<std::string>& words) {
  if (words.size() == 1 && words[0] == "startup") {
    co_return "startup " + std::to_string(started) + " " + std::to_string(announced_at);
  }
  if (words.size() == 1 && words[0] == "announcement") co_return announcement_of(client);
  if (words.size() == 1 && words[0] == "introducer") {
    co_return client.connected_to_introducer() ? "connected" : "not connected";
  }
  if (words.size() == 3 && words[0] == "wait") {
    const std::size_t wanted = std::stoul(words[1]);
    const double deadline = clock.monotonic() + std::stod(words[2]);
    while (client.get_storage_broker().get_connected_servers().size() < wanted) {
      if (clock.monotonic() > deadline) co_return "timeout";
      co_await clock.sleep(0.1);
    }
    co_return "connected " + std::to_string(seconds_since_start());
  }
  if (words.size() == 3 && words[0] == "upload") {
    std::string data = test_bytes(std::stoul(words[1]), static_cast<unsigned>(std::stoul(words[2])));
    auto uploadable = ferrowind::upload::Data(std::move(data), client.convergence());
    auto results = co_await client.upload(std::move(uploadable));
    co_return results->get_uri();
  }
  if (words.size() == 4 && words[0] == "download") {
    const std::string expected = test_bytes(std::stoul(words[2]), static_cast<unsigned>(std::stoul(words[3])));
    auto node = client.create_node_from_uri(words[1]);
    const std::string data = co_await node->download_best_version();
    co_return data == expected ? "ok" : "mismatch";
  }
  co_return "unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: varno_client_node NODEDIR\n";
    return 2;
  }
  const fs::path nodedir = argv[1];
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  std::unique_ptr<Client> client;
  try {
    log_to_file(nodedir);
    client = ferrowind::client::create_client(nodedir, io.get_executor(), clock);
    runtime::run_until_complete(io, client->start());
  } catch (const std::exception& e) {
    runtime::log_msg(std::string("start-up failed: ") + e.what(), runtime::Level::BAD, "varno.client");
    std::cout << "failed " << e.what() << std::endl;
    return 1;
  }
  const double started = seconds_since_start();
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io,
                 varno_test::serve_commands(io, [&](const std::vector<std::string>& words) {
                   return answer(*client, clock, started, words);
                 }),
                 asio::detached);
  asio::co_spawn(io, watch_introducers(*client, clock), asio::detached);
  std::cout << "ready " << listening_port(*client) << std::endl;
  io.restart();
  io.run();
  io.restart();
  runtime::run_until_complete(io, client->stop());
  runtime::log_msg("stopped", runtime::Level::OPERATIONAL, "varno.client");
  return 0;
}

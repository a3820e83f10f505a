// A server-map update in MODE_READ for an MDMF file (k = 3, N = 10, one share on each of ten
// storage servers in their own processes, reached through the storage broker), beside a raw
// TLS 1.3 round trip over loopback to one of those processes, measured in the same run:
//   - the time of one update from a fresh map and a node without its public key (so the
//     first share's key is checked against the fingerprint and one signature is verified);
//   - the rounds of queries it took: a query is in round r + 1 when it was sent after an
//     answer of round r arrived (target: 1, since the first 2k servers answer with enough
//     shares), and the number of servers asked;
//   - the update's time as a number of raw TLS round trips.

#include "support/best_rate_reporter.hpp"
#include "support/raw_tls.hpp"
#include "support/storage_server_child.hpp"

#include "ferrowind/mutable/mutable_fixture.hpp"
#include "ferrowind/mutable/servermap_updater.hpp"
#include "ferrowind/grid/storage_farm_broker.hpp"
#include "remote/tub.hpp"
#include "runtime/allocator.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace mutable_test;

constexpr int SERVERS = 10;

struct Client {
  asio::io_context io;
  runtime::RealClock clock{io.get_executor()};
  std::unique_ptr<ferrowind::grid::StorageFarmBroker> broker;
  std::unique_ptr<BrokerServers> source;
  std::optional<bench::RawTlsClient> raw;
  std::optional<TestKeys> keys;
  std::size_t last_rounds = 0;
  std::size_t last_asked = 0;
  std::size_t max_rounds = 0;
};

Client* client = nullptr;

// Rounds of the queries of one update, from their send and answer times.
std::size_t rounds_of(const UpdateStatus& status) {
  std::vector<std::pair<double, double>> queries;  // (sent, answered)
  for (const auto& [server, timings] : status.per_server) {
    for (const auto& t : timings) {
      if (t.operation == "query") queries.emplace_back(t.sent, t.sent + t.elapsed);
    }
  }
  std::sort(queries.begin(), queries.end());
  std::vector<std::size_t> round(queries.size(), 1);
  std::size_t most = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (queries[j].second <= queries[i].first) round[i] = std::max(round[i], round[j] + 1);
    }
    most = std::max(most, round[i]);
  }
  return most;
}

void BM_RawTlsRoundTrip(benchmark::State& state) {
  for (auto _ : state) client->raw->ping();
  state.SetItemsProcessed(state.iterations());
}

void BM_ServermapUpdateRead(benchmark::State& state) {
  for (auto _ : state) {
    TestNode node(*client->keys);
    auto map = std::make_shared<ServerMap>();
    auto updater = ServermapUpdater::create(client->io.get_executor(), client->clock, node,
                                            *client->source, map, MODE_READ);
    runtime::run_until_complete(client->io, updater->update());
    if (map->recoverable_versions().size() != 1) state.SkipWithError("no recoverable version");
    client->last_rounds = rounds_of(updater->get_status());
    client->max_rounds = std::max(client->max_rounds, client->last_rounds);
    client->last_asked = updater->get_status().per_server.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rounds"] = static_cast<double>(client->last_rounds);
  state.counters["servers_asked"] = static_cast<double>(client->last_asked);
}

BENCHMARK(BM_RawTlsRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_ServermapUpdateRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  runtime::tune_allocator_for_streaming();
  // Fork the servers before any thread starts.
  std::vector<std::unique_ptr<bench::StorageServerChild>> servers;
  for (int i = 0; i < SERVERS; ++i) {
    servers.push_back(std::make_unique<bench::StorageServerChild>(
        std::filesystem::temp_directory_path() /
        ("varno-bench-servermap-" + std::to_string(::getpid()) + "-" + std::to_string(i))));
  }

  Client c_;
  client = &c_;
  std::string yaml = "storage:\n";
  for (int i = 0; i < SERVERS; ++i) {
    yaml += "  \"server-" + std::to_string(i) + "\":\n    ann:\n      anonymous-storage-FURL: \"" +
            servers[static_cast<std::size_t>(i)]->furl() + "\"\n";
  }
  ferrowind::grid::ListenerSettings listener;
  listener.make_tub = [] {
    return std::make_unique<remote::Tub>(client->io.get_executor(), client->clock,
                                         remote::Identity::ephemeral());
  };
  client->broker = std::make_unique<ferrowind::grid::StorageFarmBroker>(
      client->io.get_executor(), client->clock, ferrowind::grid::StorageClientConfig{}, std::move(listener));
  runtime::run_until_complete(client->io, client->broker->start());
  client->broker->set_static_servers(*ferrowind::grid::parse_static_servers(yaml));
  if (!runtime::run_until_complete(client->io, client->broker->when_connected_enough_within(SERVERS, 60))) {
    std::fprintf(stderr, "the servers did not connect\n");
    return 1;
  }
  client->source = std::make_unique<BrokerServers>(*client->broker);
  client->raw.emplace(servers[0]->raw_tls_port());

  // The file: MDMF, 3-of-10, one share on each server in placement order.
  client->keys.emplace();
  const TestKeys& keys = *client->keys;
  const VersionPieces v = make_version(MDMF_VERSION, 1, 3, 10, 131073, 1 << 20, 1, keys);
  const auto order = client->source->get_servers_for_psi(keys.storage_index);
  for (std::uint32_t s = 0; s < SERVERS; ++s) {
    const storage::SlotSecrets secrets{write_enabler_for(keys.writekey, *order[s]),
                                       std::string(32, 'r'), std::string(32, 'c')};
    auto writer = make_writer(v, s, order[s]->get_storage_server(), keys.storage_index, secrets);
    fill_writer(*writer, v, s);
    if (!runtime::run_until_complete(client->io, writer->finish_publishing()).first) {
      std::fprintf(stderr, "placing share %u failed\n", s);
      return 1;
    }
  }

  bench::initialize_with_defaults(argc, argv, 3, 1);
  bench::BestRateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double rtt_per_s = reporter.best("BM_RawTlsRoundTrip");
  const double updates_per_s = reporter.best("BM_ServermapUpdateRead");
  if (rtt_per_s > 0 && updates_per_s > 0) {
    std::printf("raw TLS round trip %.1f us; MODE_READ update %.2f ms = %.1f round trips; "
                "rounds of queries %zu (most seen %zu, target 1); servers asked %zu of %d\n",
                1e6 / rtt_per_s, 1e3 / updates_per_s, rtt_per_s / updates_per_s, client->last_rounds,
                client->max_rounds, client->last_asked, SERVERS);
  }
  client->raw.reset();
  client->source.reset();
  runtime::run_until_complete(client->io, client->broker->stop());
  client->broker.reset();
  return 0;
}

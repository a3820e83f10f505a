// The remote-object protocol between two processes on loopback, beside raw TLS 1.3 over
// loopback measured in the same run:
//   - streaming 64 MiB as 1 MiB write(offset, data) calls vs. 64 MiB over a raw TLS stream
//     in 1 MiB writes (target: ratio >= 0.6);
//   - the round trip of a no-argument call vs. a 16-byte raw TLS ping-pong.
// The server process is forked before the benchmarks start and serves both.

#include "support/best_rate_reporter.hpp"
#include "support/child_server.hpp"
#include "support/pipelined.hpp"
#include "support/raw_tls.hpp"

#include "remote/interface.hpp"
#include "remote/referenceable.hpp"
#include "remote/tub.hpp"
#include "runtime/allocator.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using remote::Constraint;
using remote::MethodSchema;
using remote::Value;

// 64 calls of 1 MiB make one 64 MiB stream.
constexpr std::size_t block = 1 << 20;
constexpr std::size_t total = 64 << 20;

const remote::InterfaceSchema& bench_schema() {
  // Built once and shared by the service the server registers and the reference the client
  // requests. write takes a non-negative offset and bytes; ping takes no arguments.
  static const remote::InterfaceSchema schema(
      "RIBench.varno",
      {MethodSchema{"write",
                    {{"offset", Constraint::non_negative_integer()}, {"data", Constraint::bytes()}},
                    Constraint::none()},
       MethodSchema{"ping", {}, Constraint::none()}});
  return schema;
}

class BenchService : public remote::Referenceable {
 public:
  BenchService() : Referenceable(bench_schema()) {
    define("write", [this](std::vector<Value> args) -> asio::awaitable<Value> {
      // Only the length of the data argument is counted; the bytes themselves are discarded.
      received += args[1].as_bytes().size();
      co_return Value();
    });
    define("ping", [](std::vector<Value>) -> asio::awaitable<Value> { co_return Value(); });
  }
  std::uint64_t received = 0;
};

// Runs in the forked child. It listens on a port chosen by the system, advertises that port and
// registers the service. It starts the raw TLS server, reports "furl port" to the parent, then
// serves until the process is ended; _Exit skips destructors.
[[noreturn]] void run_server(int report_fd) {
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  remote::Tub tub(io.get_executor(), clock, remote::Identity::ephemeral());
  auto port = tub.listen_on("tcp:0:interface=127.0.0.1");
  tub.set_location("tcp:127.0.0.1:" + std::to_string(port));
  runtime::run_until_complete(io, tub.start());
  std::string furl = tub.register_reference(std::make_shared<BenchService>());
  const std::uint16_t raw_port = bench::serve_raw_tls(io);
  bench::send_report(report_fd, furl + " " + std::to_string(raw_port));
  // Clears the stopped state left by the earlier run, so run() keeps serving.
  io.restart();
  io.run();
  std::_Exit(0);
}

struct Client {
  asio::io_context io;
  runtime::RealClock clock{io.get_executor()};
  // Optional members let tub and raw be built after io and clock, and reset explicitly before
  // exit.
  std::optional<remote::Tub> tub;
  remote::RemoteReference service;
  std::optional<bench::RawTlsClient> raw;
};

// Benchmark functions receive only their State, so they reach the client through this pointer.
Client* client = nullptr;

void BM_RawTlsStream(benchmark::State& state) {
  for (auto _ : state) client->raw->send(total);
  state.SetBytesProcessed(state.iterations() * total);
}

asio::awaitable<void> write_call(remote::Bytes data, std::uint64_t offset) {
  std::vector<Value> args;
  args.push_back(Value::unsigned_integer(offset));
  args.push_back(Value::bytes(std::move(data)));
  co_await client->service.call("write", std::move(args));
}

// `window` calls in flight at once (1: each call waits for the previous answer).
asio::awaitable<void> stream_calls(std::size_t window) {
  remote::Bytes data(std::string(block, 'w'));
  // The lambda copies the 1 MiB buffer once; step i writes at offset i × 1 MiB.
  std::function<asio::awaitable<void>(std::size_t)> step = [data](std::size_t i) {
    return write_call(data, i * block);
  };
  // Runs total / block = 64 steps with at most window of them awaiting an answer.
  co_await bench::pipelined(total / block, window, std::move(step));
}

void BM_RemoteWriteCalls(benchmark::State& state) {
  for (auto _ : state) runtime::run_until_complete(client->io, stream_calls(state.range(0)));
  state.SetBytesProcessed(state.iterations() * total);
}

void BM_RawTlsPingPong(benchmark::State& state) {
  for (auto _ : state) client->raw->ping();
  state.SetItemsProcessed(state.iterations());
}

void BM_RemotePingCall(benchmark::State& state) {
  for (auto _ : state) runtime::run_until_complete(client->io, client->service.call("ping"));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawTlsStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
// The arguments name the runs /1 and /8, which main looks up.
BENCHMARK(BM_RemoteWriteCalls)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RawTlsPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_RemotePingCall)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1);

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  runtime::tune_allocator_for_streaming();  // as the node does; the forked server inherits it
  // Forked before the client creates its io or connections; report() gives the child's "furl port"
  // line.
  bench::ChildServer server(run_server);
  const std::string& report = server.report();
  auto space = report.find(' ');
  // A report without a space cannot be split into furl and port.
  if (space == std::string::npos) return 1;
  std::string furl = report.substr(0, space);
  auto raw_port = static_cast<std::uint16_t>(std::stoi(report.substr(space + 1)));

  Client c_;
  client = &c_;
  client->tub.emplace(client->io.get_executor(), client->clock, remote::Identity::ephemeral());
  runtime::run_until_complete(client->io, client->tub->start());
  // Fetched with the same schema the server registered, so the write and ping calls match it.
  client->service = runtime::run_until_complete(client->io, client->tub->get_reference(furl, &bench_schema()));
  client->raw.emplace(raw_port);

  benchmark::Initialize(&argc, argv);
  bench::BestRateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double raw_stream_rate = reporter.best("BM_RawTlsStream");
  const double remote_stream_rate = reporter.best("BM_RemoteWriteCalls/1");
  const double remote_pipelined_rate = reporter.best("BM_RemoteWriteCalls/8");
  if (raw_stream_rate > 0 && remote_stream_rate > 0) {
    std::printf("stream 64 MiB: raw TLS %.0f MB/s; write calls %.0f MB/s (ratio %.2f), "
                "8 calls in flight %.0f MB/s (ratio %.2f)\n",
                raw_stream_rate / 1e6, remote_stream_rate / 1e6, remote_stream_rate / raw_stream_rate,
                remote_pipelined_rate / 1e6, remote_pipelined_rate / raw_stream_rate);
  }
  const double raw_pings = reporter.best("BM_RawTlsPingPong");
  const double remote_pings = reporter.best("BM_RemotePingCall");
  if (raw_pings > 0 && remote_pings > 0) {
    // Rates are round trips per second, so 1e6 / rate gives microseconds each: 50000/s is 20 us.
    // The ratio raw/remote tells how many times longer a call takes.
    std::printf("round trip: raw TLS ping-pong %.1f us; no-argument call %.1f us (ratio %.2f)\n",
                1e6 / raw_pings, 1e6 / remote_pings, raw_pings / remote_pings);
  }
  // The connections close here, before the io_context they run on is destroyed.
  client->raw.reset();
  client->tub.reset();
  return 0;
}

// The remote-object protocol between two processes on loopback, beside raw TLS 1.3 over
// loopback measured in the same run:
//   - streaming 64 MiB as 1 MiB write(offset, data) calls vs. 64 MiB over a raw TLS stream
//     in 1 MiB writes (target: ratio >= 0.6);
//   - the round trip of a no-argument call vs. a 16-byte raw TLS ping-pong.
// The server process is forked before the benchmarks start and serves both.

#include "remote/interface.hpp"
#include "remote/referenceable.hpp"
#include "remote/tls_context.hpp"
#include "remote/tub.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using remote::Constraint;
using remote::MethodSchema;
using remote::Value;

constexpr std::size_t block = 1 << 20;
constexpr std::size_t total = 64 << 20;

const remote::InterfaceSchema& bench_schema() {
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
      received += args[1].as_bytes().size();
      co_return Value();
    });
    define("ping", [](std::vector<Value>) -> asio::awaitable<Value> { co_return Value(); });
  }
  std::uint64_t received = 0;
};

// Raw TLS: 'S' + 8-byte length + data, answered by one byte; or 'P' and 16-byte echoes.
asio::awaitable<void> serve_raw(tcp::socket socket, std::shared_ptr<asio::ssl::context> context) {
  asio::ssl::stream<tcp::socket> tls(std::move(socket), *context);
  try {
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    std::vector<char> buffer(block);
    for (;;) {
      char mode;
      co_await asio::async_read(tls, asio::buffer(&mode, 1), asio::use_awaitable);
      if (mode == 'S') {
        std::uint64_t length;
        co_await asio::async_read(tls, asio::buffer(&length, 8), asio::use_awaitable);
        while (length > 0) {
          std::size_t n = co_await tls.async_read_some(
              asio::buffer(buffer.data(), std::min<std::uint64_t>(length, buffer.size())),
              asio::use_awaitable);
          length -= n;
        }
        co_await asio::async_write(tls, asio::buffer("k", 1), asio::use_awaitable);
      } else {
        char message[16];
        co_await asio::async_read(tls, asio::buffer(message), asio::use_awaitable);
        co_await asio::async_write(tls, asio::buffer(message), asio::use_awaitable);
      }
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> accept_raw(tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> context) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve_raw(std::move(socket), context), asio::detached);
  }
}

[[noreturn]] void run_server(int report_fd) {
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  remote::Tub tub(io.get_executor(), clock, remote::Identity::ephemeral());
  auto port = tub.listen_on("tcp:0:interface=127.0.0.1");
  tub.set_location("tcp:127.0.0.1:" + std::to_string(port));
  runtime::run_until_complete(io, tub.start());
  std::string furl = tub.register_reference(std::make_shared<BenchService>());
  auto context = remote::detail::make_tls_context(remote::Identity::ephemeral());
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(io, accept_raw(acceptor, context), asio::detached);
  std::string report = furl + " " + std::to_string(acceptor.local_endpoint().port()) + "\n";
  if (::write(report_fd, report.data(), report.size()) < 0) std::_Exit(1);
  ::close(report_fd);
  io.restart();
  io.run();
  std::_Exit(0);
}

struct Client {
  asio::io_context io;
  runtime::RealClock clock{io.get_executor()};
  std::optional<remote::Tub> tub;
  remote::RemoteReference service;
  std::shared_ptr<asio::ssl::context> raw_context;
  std::optional<asio::ssl::stream<tcp::socket>> raw;
};

Client* client = nullptr;
double raw_stream_rate = 0, remote_stream_rate = 0, remote_pipelined_rate = 0;
double raw_rtt = 0, remote_rtt = 0;

void BM_RawTlsStream(benchmark::State& state) {
  std::vector<char> data(block, 'r');
  for (auto _ : state) {
    char mode = 'S';
    std::uint64_t length = total;
    asio::write(*client->raw, asio::buffer(&mode, 1));
    asio::write(*client->raw, asio::buffer(&length, 8));
    for (std::size_t sent = 0; sent < total; sent += block) asio::write(*client->raw, asio::buffer(data));
    char ack;
    asio::read(*client->raw, asio::buffer(&ack, 1));
  }
  state.SetBytesProcessed(state.iterations() * total);
}

// `window` calls in flight at once (1: each call waits for the previous answer).
asio::awaitable<void> stream_calls(std::size_t window) {
  remote::Bytes data(std::string(block, 'w'));
  std::size_t next = 0;
  std::size_t done = 0;
  std::size_t in_flight = 0;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor);
  std::exception_ptr failure;
  while (done < total / block) {
    while (in_flight < window && next < total / block) {
      std::uint64_t offset = next++ * block;
      ++in_flight;
      asio::co_spawn(executor, client->service.call("write", {Value::unsigned_integer(offset), Value::bytes(data)}),
                     [&](std::exception_ptr e, Value) {
                       if (e) failure = e;
                       --in_flight;
                       ++done;
                       wake.cancel();
                     });
    }
    wake.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (failure) std::rethrow_exception(failure);
}

void BM_RemoteWriteCalls(benchmark::State& state) {
  for (auto _ : state) runtime::run_until_complete(client->io, stream_calls(state.range(0)));
  state.SetBytesProcessed(state.iterations() * total);
}

void BM_RawTlsPingPong(benchmark::State& state) {
  char message[16] = "ping";
  for (auto _ : state) {
    char mode = 'P';
    asio::write(*client->raw, asio::buffer(&mode, 1));
    asio::write(*client->raw, asio::buffer(message));
    asio::read(*client->raw, asio::buffer(message));
  }
}

void BM_RemotePingCall(benchmark::State& state) {
  for (auto _ : state) runtime::run_until_complete(client->io, client->service.call("ping"));
}

BENCHMARK(BM_RawTlsStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RemoteWriteCalls)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RawTlsPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_RemotePingCall)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1);

// Collects the figures so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      double seconds = run.real_accumulated_time / double(run.iterations);
      std::string name = run.benchmark_name();
      if (name.rfind("BM_RawTlsStream", 0) == 0) raw_stream_rate = total / seconds;
      if (name.rfind("BM_RemoteWriteCalls/1/", 0) == 0) remote_stream_rate = total / seconds;
      if (name.rfind("BM_RemoteWriteCalls/8/", 0) == 0) remote_pipelined_rate = total / seconds;
      if (name.rfind("BM_RawTlsPingPong", 0) == 0) raw_rtt = seconds;
      if (name.rfind("BM_RemotePingCall", 0) == 0) remote_rtt = seconds;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t server = ::fork();
  if (server == 0) {
    ::close(fds[0]);
    run_server(fds[1]);
  }
  ::close(fds[1]);
  std::string report;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') report.push_back(c);
  ::close(fds[0]);
  auto space = report.find(' ');
  if (space == std::string::npos) return 1;
  std::string furl = report.substr(0, space);
  auto raw_port = static_cast<std::uint16_t>(std::stoi(report.substr(space + 1)));

  Client c_;
  client = &c_;
  client->tub.emplace(client->io.get_executor(), client->clock, remote::Identity::ephemeral());
  runtime::run_until_complete(client->io, client->tub->start());
  client->service = runtime::run_until_complete(client->io, client->tub->get_reference(furl, &bench_schema()));
  client->raw_context = remote::detail::make_tls_context(remote::Identity::ephemeral());
  client->raw.emplace(client->io, *client->raw_context);
  client->raw->lowest_layer().connect({asio::ip::make_address("127.0.0.1"), raw_port});
  client->raw->lowest_layer().set_option(tcp::no_delay(true));
  client->raw->handshake(asio::ssl::stream_base::client);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  if (raw_stream_rate > 0 && remote_stream_rate > 0) {
    std::printf("stream 64 MiB: raw TLS %.0f MB/s; write calls %.0f MB/s (ratio %.2f), "
                "8 calls in flight %.0f MB/s (ratio %.2f)\n",
                raw_stream_rate / 1e6, remote_stream_rate / 1e6, remote_stream_rate / raw_stream_rate,
                remote_pipelined_rate / 1e6, remote_pipelined_rate / raw_stream_rate);
  }
  if (raw_rtt > 0 && remote_rtt > 0) {
    std::printf("round trip: raw TLS ping-pong %.1f us; no-argument call %.1f us (ratio %.2f)\n",
                raw_rtt * 1e6, remote_rtt * 1e6, remote_rtt / raw_rtt);
  }
  client->raw.reset();
  client->tub.reset();
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return 0;
}

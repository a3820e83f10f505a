// A storage server in another process, called over the remote-object protocol on loopback,
// beside raw TLS 1.3 over loopback measured in the same run:
//   - uploading a 100 MiB share through a remote bucket writer (1 MiB writes, 8 in flight,
//     then close) vs. sending 100 MiB over a raw TLS stream (target: ratio >= 0.5);
//   - reading it back through a remote bucket reader (1 MiB reads, 8 in flight) vs.
//     receiving 100 MiB over the raw TLS stream;
//   - slot_testv_and_readv_and_writev on a 1 MiB slot (test 32 bytes, read 1 KiB, write
//     1 KiB), in calls per second.
// The server process (a real StorageServer on a temporary directory, plus a raw TLS
// acceptor) is forked before the benchmarks start.

#include "ferrowind/immutable/remote_buckets.hpp"
#include "ferrowind/storage/remote_storage_server.hpp"
#include "ferrowind/storage/storage_schema.hpp"
#include "ferrowind/storage/storage_server.hpp"
#include "remote/tls_context.hpp"
#include "remote/tub.hpp"
#include "runtime/allocator.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using remote::Value;
using namespace ferrowind::storage;

constexpr std::size_t block = 1 << 20;
constexpr std::size_t total = 100 << 20;
constexpr std::size_t window = 8;
const std::string RENEW(32, 'r'), CANCEL(32, 'c'), WRITE_ENABLER(32, 'w');

// Raw TLS: 'S' + 8-byte length + data, answered by one byte; 'R' + 8-byte length, answered
// by that many bytes.
asio::awaitable<void> serve_raw(tcp::socket socket, std::shared_ptr<asio::ssl::context> context) {
  asio::ssl::stream<tcp::socket> tls(std::move(socket), *context);
  try {
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    std::vector<char> buffer(block, 'd');
    for (;;) {
      char mode;
      std::uint64_t length;
      co_await asio::async_read(tls, asio::buffer(&mode, 1), asio::use_awaitable);
      co_await asio::async_read(tls, asio::buffer(&length, 8), asio::use_awaitable);
      if (mode == 'S') {
        while (length > 0) {
          length -= co_await tls.async_read_some(
              asio::buffer(buffer.data(), std::min<std::uint64_t>(length, buffer.size())),
              asio::use_awaitable);
        }
        co_await asio::async_write(tls, asio::buffer("k", 1), asio::use_awaitable);
      } else {
        while (length > 0) {
          const std::size_t n = std::min<std::uint64_t>(length, buffer.size());
          co_await asio::async_write(tls, asio::buffer(buffer.data(), n), asio::use_awaitable);
          length -= n;
        }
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

[[noreturn]] void run_server(const fs::path& dir, int report_fd) {
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  remote::Tub tub(io.get_executor(), clock, remote::Identity::ephemeral());
  StorageServerOptions options;
  options.application_version = "varno bench";
  StorageServer server(dir, tub.identity().node_id(), clock, std::move(options));
  auto port = tub.listen_on("tcp:0:interface=127.0.0.1");
  tub.set_location("tcp:127.0.0.1:" + std::to_string(port));
  runtime::run_until_complete(io, tub.start());
  std::string furl = tub.register_reference(std::make_shared<RemoteStorageServer>(server));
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
  remote::RemoteReference storage;
  std::shared_ptr<asio::ssl::context> raw_context;
  std::optional<asio::ssl::stream<tcp::socket>> raw;
  std::string last_storage_index;
};

Client* client = nullptr;
std::map<std::string, double> seconds_per_iteration;

// Runs `step(i)` for i in [0, count), `window` at a time.
asio::awaitable<void> pipelined(std::size_t count,
                                std::function<asio::awaitable<void>(std::size_t)> step) {
  std::size_t next = 0, done = 0, in_flight = 0;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor);
  std::exception_ptr failure;
  while (done < count) {
    while (in_flight < window && next < count) {
      ++in_flight;
      asio::co_spawn(executor, step(next++), [&](std::exception_ptr e) {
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

std::string storage_index(int n) {
  std::string si(16, 'b');
  std::snprintf(si.data(), si.size(), "bench%08d", n);
  return si;
}

class CanaryObject : public remote::Referenceable {
 public:
  CanaryObject() : Referenceable(schema()) {}
  static const remote::InterfaceSchema& schema() {
    static const remote::InterfaceSchema s("RIBenchCanary.varno", {});
    return s;
  }
};

// Named coroutines with by-value parameters (no capturing lambda coroutines, no braced
// lists inside coroutines: GCC 12 mishandles both).
asio::awaitable<void> write_block(std::shared_ptr<ferrowind::immutable::RemoteBucketWriterProxy> writer,
                                  std::uint64_t offset) {
  co_await writer->write(offset, std::string(block, 'w'));
}

asio::awaitable<void> read_block(std::shared_ptr<ferrowind::immutable::RemoteBucketReaderProxy> reader,
                                 std::uint64_t offset) {
  const std::string data = co_await reader->read(offset, block);
  if (data.size() != block) throw std::runtime_error("short read");
}

std::vector<Value> allocate_arguments(const std::string& si) {
  std::vector<Value> sharenums;
  sharenums.push_back(Value::integer(0));
  std::vector<Value> args;
  args.push_back(Value::bytes(si));
  args.push_back(Value::bytes(RENEW));
  args.push_back(Value::bytes(CANCEL));
  args.push_back(Value::set(std::move(sharenums)));
  args.push_back(Value::unsigned_integer(total));
  args.push_back(Value::local(std::make_shared<CanaryObject>()));
  return args;
}

asio::awaitable<void> upload_share(std::string si) {
  std::vector<Value> args = allocate_arguments(si);
  Value answer = co_await client->storage.call("allocate_buckets", std::move(args));
  if (answer.items()[1].entries().size() != 1) throw std::runtime_error("no bucket allocated");
  auto writer = std::make_shared<ferrowind::immutable::RemoteBucketWriterProxy>(
      answer.items()[1].entries()[0].second.as_remote());
  std::function<asio::awaitable<void>(std::size_t)> step = [writer](std::size_t i) {
    return write_block(writer, i * block);
  };
  co_await pipelined(total / block, std::move(step));
  co_await writer->close();
}

asio::awaitable<void> download_share(std::string si) {
  std::vector<Value> args;
  args.push_back(Value::bytes(si));
  Value buckets = co_await client->storage.call("get_buckets", std::move(args));
  auto reader = std::make_shared<ferrowind::immutable::RemoteBucketReaderProxy>(
      buckets.entries().at(0).second.as_remote());
  std::function<asio::awaitable<void>(std::size_t)> step = [reader](std::size_t i) {
    return read_block(reader, i * block);
  };
  co_await pipelined(total / block, std::move(step));
}

void raw_send(char mode) {
  std::uint64_t length = total;
  asio::write(*client->raw, asio::buffer(&mode, 1));
  asio::write(*client->raw, asio::buffer(&length, 8));
}

void BM_RawTlsSend(benchmark::State& state) {
  std::vector<char> data(block, 'r');
  for (auto _ : state) {
    raw_send('S');
    for (std::size_t sent = 0; sent < total; sent += block) asio::write(*client->raw, asio::buffer(data));
    char ack;
    asio::read(*client->raw, asio::buffer(&ack, 1));
  }
  state.SetBytesProcessed(state.iterations() * total);
}

void BM_RemoteBucketUpload(benchmark::State& state) {
  static int next_index = 0;
  for (auto _ : state) {
    client->last_storage_index = storage_index(next_index++);
    runtime::run_until_complete(client->io, upload_share(client->last_storage_index));
  }
  state.SetBytesProcessed(state.iterations() * total);
}

void BM_RawTlsReceive(benchmark::State& state) {
  std::vector<char> data(block);
  for (auto _ : state) {
    raw_send('R');
    asio::read(*client->raw, asio::buffer(data.data(), block));
    for (std::size_t got = block; got < total; got += block) asio::read(*client->raw, asio::buffer(data));
  }
  state.SetBytesProcessed(state.iterations() * total);
}

void BM_RemoteBucketRead(benchmark::State& state) {
  for (auto _ : state) {
    runtime::run_until_complete(client->io, download_share(client->last_storage_index));
  }
  state.SetBytesProcessed(state.iterations() * total);
}

void BM_SlotTestAndWrite1MiB(benchmark::State& state) {
  const std::string si = storage_index(999999);
  const Value secrets =
      Value::tuple({Value::bytes(WRITE_ENABLER), Value::bytes(RENEW), Value::bytes(CANCEL)});
  TestAndWriteVectors fill;
  fill.data = {{0, std::string(block, 's')}};
  runtime::run_until_complete(
      client->io, client->storage.call("slot_testv_and_readv_and_writev",
                                       {Value::bytes(si), secrets, tw_vectors_to_value({{0, fill}}),
                                        read_vector_to_value({})}));
  std::uint64_t i = 0;
  for (auto _ : state) {
    TestAndWriteVectors step;
    step.test = {{0, 32, "eq", std::string(32, 's')}};
    step.data = {{(i++ % 1023 + 1) * 1024, std::string(1024, 's')}};
    const Value answer = runtime::run_until_complete(
        client->io, client->storage.call("slot_testv_and_readv_and_writev",
                                         {Value::bytes(si), secrets, tw_vectors_to_value({{0, step}}),
                                          read_vector_to_value({{4096, 1024}})}));
    if (!answer.items()[0].as_bool()) state.SkipWithError("test vector failed");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawTlsSend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RemoteBucketUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawTlsReceive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RemoteBucketRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SlotTestAndWrite1MiB)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find('/'));
      seconds_per_iteration[name] = run.real_accumulated_time / double(run.iterations);
    }
  }
};

double rate(const std::string& name) {
  const auto it = seconds_per_iteration.find(name);
  return it == seconds_per_iteration.end() || it->second <= 0 ? 0 : total / it->second;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  runtime::tune_allocator_for_streaming();  // the forked server inherits the setting
  const fs::path dir = fs::temp_directory_path() / ("varno-bench-storage-" + std::to_string(::getpid()));
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t server = ::fork();
  if (server == 0) {
    ::close(fds[0]);
    run_server(dir, fds[1]);
  }
  ::close(fds[1]);
  std::string report;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') report.push_back(c);
  ::close(fds[0]);
  const auto space = report.find(' ');
  if (space == std::string::npos) return 1;
  const std::string furl = report.substr(0, space);
  const auto raw_port = static_cast<std::uint16_t>(std::stoi(report.substr(space + 1)));

  Client c_;
  client = &c_;
  client->tub.emplace(client->io.get_executor(), client->clock, remote::Identity::ephemeral());
  runtime::run_until_complete(client->io, client->tub->start());
  client->storage = runtime::run_until_complete(
      client->io, client->tub->get_reference(furl, &storage_server_schema()));
  client->raw_context = remote::detail::make_tls_context(remote::Identity::ephemeral());
  client->raw.emplace(client->io, *client->raw_context);
  client->raw->lowest_layer().connect({asio::ip::make_address("127.0.0.1"), raw_port});
  client->raw->lowest_layer().set_option(tcp::no_delay(true));
  client->raw->handshake(asio::ssl::stream_base::client);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double raw_send_rate = rate("BM_RawTlsSend"), upload_rate = rate("BM_RemoteBucketUpload");
  const double raw_receive_rate = rate("BM_RawTlsReceive"), read_rate = rate("BM_RemoteBucketRead");
  if (raw_send_rate > 0 && upload_rate > 0) {
    std::printf("upload 100 MiB share: raw TLS %.0f MB/s; remote bucket writer %.0f MB/s "
                "(ratio %.2f, target >= 0.5)\n",
                raw_send_rate / 1e6, upload_rate / 1e6, upload_rate / raw_send_rate);
  }
  if (raw_receive_rate > 0 && read_rate > 0) {
    std::printf("read 100 MiB share: raw TLS %.0f MB/s; remote bucket reader %.0f MB/s "
                "(ratio %.2f)\n",
                raw_receive_rate / 1e6, read_rate / 1e6, read_rate / raw_receive_rate);
  }
  if (const auto it = seconds_per_iteration.find("BM_SlotTestAndWrite1MiB");
      it != seconds_per_iteration.end() && it->second > 0) {
    std::printf("slot_testv_and_readv_and_writev on a 1 MiB slot: %.0f calls/s\n", 1 / it->second);
  }
  client->raw.reset();
  client->storage = {};
  client->tub.reset();
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}

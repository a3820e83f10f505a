// A storage server in another process, called over the remote-object protocol on loopback,
// beside raw TLS 1.3 over loopback to the same process, measured in the same run:
//   - uploading a 100 MiB share through a remote bucket writer (1 MiB writes, 8 in flight,
//     then close, which answers once the share is on disk) vs. sending 100 MiB over a raw
//     TLS stream (target: ratio >= 0.5), and vs. the same send with the receiver writing
//     the bytes to a file and flushing it before its answer (the bound of a durable upload);
//   - reading it back through a remote bucket reader (1 MiB reads, 8 in flight) vs.
//     receiving 100 MiB over the raw TLS stream (target: ratio >= 0.5);
//   - slot_testv_and_readv_and_writev on a 1 MiB slot (test 32 bytes, read 1 KiB, write
//     1 KiB), in calls per second.
// The allocator is tuned as the node process tunes it (runtime/allocator.hpp).

#include "support/best_rate_reporter.hpp"
#include "support/pipelined.hpp"
#include "support/raw_tls.hpp"
#include "support/storage_server_child.hpp"

#include "ferrowind/immutable/remote_buckets.hpp"
#include "ferrowind/storage/storage_schema.hpp"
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
using remote::Value;
using namespace ferrowind::storage;

constexpr std::size_t block = 1 << 20;
constexpr std::size_t total = 100 << 20;
constexpr std::size_t window = 8;
const std::string RENEW(32, 'r'), CANCEL(32, 'c'), WRITE_ENABLER(32, 'w');

struct Client {
  asio::io_context io;
  runtime::RealClock clock{io.get_executor()};
  std::optional<remote::Tub> tub;
  remote::RemoteReference storage;
  std::optional<bench::RawTlsClient> raw;
  std::string last_storage_index;
};

Client* client = nullptr;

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
  co_await bench::pipelined(total / block, window, std::move(step));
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
  co_await bench::pipelined(total / block, window, std::move(step));
}

void BM_RawTlsSend(benchmark::State& state) {
  for (auto _ : state) client->raw->send(total);
  state.SetBytesProcessed(state.iterations() * total);
}

void BM_RawTlsDurableSend(benchmark::State& state) {
  for (auto _ : state) client->raw->send_durably(total);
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
  for (auto _ : state) client->raw->receive(total);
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

// The upload runs before the read, which reads the share it wrote.
BENCHMARK(BM_RawTlsSend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RawTlsDurableSend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RemoteBucketUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawTlsReceive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RemoteBucketRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SlotTestAndWrite1MiB)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

void print_ratio(const char* what, double raw, double ours) {
  if (raw <= 0 || ours <= 0) return;
  std::printf("%s: raw TLS %.0f MB/s; remote bucket %.0f MB/s (ratio %.2f, target >= 0.5)\n",
              what, raw / 1e6, ours / 1e6, ours / raw);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  runtime::tune_allocator_for_streaming();  // the forked server inherits the setting
  bench::StorageServerChild server(std::filesystem::temp_directory_path() /
                                   ("varno-bench-storage-" + std::to_string(::getpid())));

  Client c_;
  client = &c_;
  client->tub.emplace(client->io.get_executor(), client->clock, remote::Identity::ephemeral());
  runtime::run_until_complete(client->io, client->tub->start());
  client->storage = runtime::run_until_complete(
      client->io, client->tub->get_reference(server.furl(), &storage_server_schema()));
  client->raw.emplace(server.raw_tls_port());

  benchmark::Initialize(&argc, argv);
  bench::BestRateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  print_ratio("upload 100 MiB share", reporter.best("BM_RawTlsSend"),
              reporter.best("BM_RemoteBucketUpload"));
  if (const double durable = reporter.best("BM_RawTlsDurableSend"), ours = reporter.best("BM_RemoteBucketUpload");
      durable > 0 && ours > 0) {
    std::printf("upload 100 MiB share: raw TLS into a flushed file %.0f MB/s; remote bucket %.0f MB/s "
                "(ratio %.2f)\n",
                durable / 1e6, ours / 1e6, ours / durable);
  }
  print_ratio("read 100 MiB share", reporter.best("BM_RawTlsReceive"),
              reporter.best("BM_RemoteBucketRead"));
  if (const double calls = reporter.best("BM_SlotTestAndWrite1MiB"); calls > 0) {
    std::printf("slot_testv_and_readv_and_writev on a 1 MiB slot: %.0f calls/s\n", calls);
  }
  client->raw.reset();
  client->storage = {};
  client->tub.reset();
  return 0;
}

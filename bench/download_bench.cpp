// The downloader end to end: a file of random bytes (default 512 MiB; the first argument gives
// MiB), k = 3, N = 10, uploaded once to N storage server processes on TLS loopback, then read
// whole through ImmutableFileNode.read into a consumer that discards the bytes, against the
// bound of the work a download must do per byte, measured in the same run:
//   SHA-256 (EVP) over every block received (k blocks per segment) and over every segment
//     (the ciphertext hash);
//   AES-128-CTR (EVP) over the file;
//   ISA-L decode of k pieces of every segment from k parity blocks (the most a decode does);
//   raw TLS receiving the k blocks of every segment over one loopback stream from one of the
//     server processes.
// Prints MB/s, the bound, their ratio, the client's peak resident memory for the large file
// and for a small one (second argument, default 64 MiB), and the round trips to the first
// byte of a one-byte read at a random offset through a fresh node (one share query, then the
// most read rounds of any share used). Two reads of each file; the best counts.

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <ctime>
#include <string>
#include <vector>
#include <unistd.h>

#include "support/bench_broker.hpp"
#include "support/measure.hpp"
#include "support/raw_tls.hpp"
#include "support/storage_server_child.hpp"

#include "ferrowind/download/filenode.hpp"
#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/immutable/encode.hpp"
#include "ferrowind/upload/uploader.hpp"
#include "runtime/allocator.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/worker.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ferrowind;
using Clock = std::chrono::steady_clock;

using varno_bench::peak_since_reset_mib;
using varno_bench::random_string;
using varno_bench::reset_peak_rss;
using varno_bench::seconds_since;

constexpr int kK = 3;
constexpr int kN = 10;

// CPU time of the calling thread (the event loop's), in seconds.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// `size` bytes made by repeating one random MiB.
class PatternSource final : public immutable::IUploadable {
 public:
  PatternSource(std::uint64_t size, unsigned seed) : size_(size), pattern_(random_string(1 << 20, seed)) {}
  std::uint64_t get_size() const override { return size_; }
  void read_into(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const auto at = static_cast<std::size_t>((position_ + done) % pattern_.size());
      const std::size_t take = std::min(out.size() - done, pattern_.size() - at);
      std::memcpy(out.data() + done, pattern_.data() + at, take);
      done += take;
    }
    position_ += done;
  }
  void rewind() override { position_ = 0; }

 private:
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  std::string pattern_;
};

class Discard final : public download::IConsumer {
 public:
  void write(std::string_view data) override {
    bytes += data.size();
    benchmark::DoNotOptimize(data.data());
  }
  std::uint64_t bytes = 0;
};

struct Client {
  explicit Client(const std::vector<std::string>& furls) {
    broker = varno_bench::connect_broker(io, clock, furls);
    uploader = std::make_unique<upload::Uploader>(
        io.get_executor(), clock, *broker, upload::SecretHolder(std::string(32, 'l'), std::string(32, 'c')),
        worker, upload::EncodingDefaults{{"k", kK}, {"happy", 7}, {"n", kN}}, nullptr,
        upload::SelectionOptions{});
    runtime::run_until_complete(io, uploader->start());
  }
  ~Client() {
    uploader.reset();
    runtime::run_until_complete(io, broker->stop());
  }

  download::FileNodeContext context() {
    download::FileNodeContext c = download::broker_context(io.get_executor(), *broker);
    c.worker = &worker;
    return c;
  }

  asio::io_context io;
  runtime::RealClock clock{io.get_executor()};
  runtime::WorkerPool worker{3};  // as many threads as the client node's pool (CLIENT_WORKER_THREADS)
  std::unique_ptr<grid::StorageFarmBroker> broker;
  std::unique_ptr<upload::Uploader> uploader;
};

std::shared_ptr<const caps::CHKFileURI> upload_file(Client& client, std::uint64_t size, unsigned seed) {
  auto uploadable = std::make_shared<upload::Uploadable>(std::make_unique<PatternSource>(size, seed),
                                                         "convergence " + std::to_string(seed));
  const auto start = Clock::now();
  auto results = runtime::run_until_complete(client.io, client.uploader->upload(uploadable));
  std::printf("uploaded %llu MiB in %.3f s\n", static_cast<unsigned long long>(size >> 20), seconds_since(start));
  return caps::CHKFileURI::init_from_string(results->get_uri());
}

struct ReadRun {
  double seconds = 0;
  double peak_mib = 0;
};

ReadRun read_once(Client& client, const std::shared_ptr<const caps::CHKFileURI>& cap) {
  download::ImmutableFileNode node(cap, client.context());
  Discard out;
  reset_peak_rss();
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  runtime::run_until_complete(client.io, node.read(out, 0, std::nullopt));
  ReadRun run;
  run.seconds = seconds_since(start);
  const double loop_busy = (thread_cpu_seconds() - cpu_start) / run.seconds;
  run.peak_mib = peak_since_reset_mib();
  if (out.bytes != cap->get_size()) throw std::runtime_error("short read");
  // Read rounds (round trips) per segment over the shares used.
  std::size_t rounds = 0;
  for (const auto& share : node.ciphertext_node().download_node().shares()) rounds += share->rounds();
  const std::uint64_t segments = (cap->get_size() + 131072) / 131073;
  std::printf("read of %llu MiB: %.3f s, peak %.1f MiB, %.2f share read rounds per segment, "
              "loop thread busy %.0f %%\n",
              static_cast<unsigned long long>(cap->get_size() >> 20), run.seconds, run.peak_mib,
              static_cast<double>(rounds) / static_cast<double>(segments), 100 * loop_busy);
  return run;
}

// Round trips until the first byte of a one-byte read at a random offset, through a fresh
// node: the share query, then the most read rounds of any share that delivered a block.
std::size_t round_trips_to_first_byte(Client& client, const std::shared_ptr<const caps::CHKFileURI>& cap,
                                      unsigned seed) {
  download::ImmutableFileNode node(cap, client.context());
  Discard out;
  std::mt19937_64 rng(seed);
  const std::uint64_t offset = rng() % cap->get_size();
  runtime::run_until_complete(client.io, node.read(out, offset, 1));
  std::size_t rounds = 0;
  for (const auto& share : node.ciphertext_node().download_node().shares()) {
    rounds = std::max(rounds, share->rounds());
  }
  return 1 + rounds;
}

// --- The bound ---------------------------------------------------------------------------

struct Shape {
  std::uint64_t size, segment_size, segments, full_block;
};

Shape shape_of(std::uint64_t size) {
  Shape s;
  s.size = size;
  s.segment_size = immutable::segment_size_for(size, kK, immutable::DEFAULT_MAX_SEGMENT_SIZE);
  s.segments = (size + s.segment_size - 1) / s.segment_size;
  s.full_block = s.segment_size / kK;
  return s;
}

double raw_sha256(const Shape& s, std::vector<std::string>& blocks) {
  unsigned char digest[32];
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < s.segments; ++i) {
    for (int b = 0; b < kK; ++b) {
      EVP_Digest(blocks[static_cast<std::size_t>(b)].data(), s.full_block, digest, nullptr, EVP_sha256(), nullptr);
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (int b = 0; b < kK; ++b) EVP_DigestUpdate(ctx, blocks[static_cast<std::size_t>(b)].data(), s.full_block);
    EVP_DigestFinal_ex(ctx, digest, nullptr);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(digest);
  }
  return seconds_since(start);
}

double raw_aes(const Shape& s, std::string& segment) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char iv[16] = {};
  const std::string key(16, 'k');
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < s.segments; ++i) {
    int written = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(segment.data());
    EVP_DecryptUpdate(ctx, bytes, &written, bytes, static_cast<int>(s.segment_size));
    benchmark::ClobberMemory();
  }
  const double seconds = seconds_since(start);
  EVP_CIPHER_CTX_free(ctx);
  return seconds;
}

double raw_isal_decode(const Shape& s, std::vector<std::string>& blocks) {
  // Rows k .. 2k-1 of the Cauchy matrix, inverted: the pieces from k parity blocks.
  std::vector<std::uint8_t> matrix(kN * kK), rows(kK * kK), inverse(kK * kK), tables(32 * kK * kK);
  gf_gen_cauchy1_matrix(matrix.data(), kN, kK);
  std::memcpy(rows.data(), matrix.data() + kK * kK, rows.size());
  if (gf_invert_matrix(rows.data(), inverse.data(), kK) != 0) throw std::runtime_error("singular");
  ec_init_tables(kK, kK, inverse.data(), tables.data());
  std::vector<std::uint8_t*> in, out;
  for (int i = 0; i < kK; ++i) in.push_back(reinterpret_cast<std::uint8_t*>(blocks[static_cast<std::size_t>(kK + i)].data()));
  for (int i = 0; i < kK; ++i) out.push_back(reinterpret_cast<std::uint8_t*>(blocks[static_cast<std::size_t>(i)].data()));
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < s.segments; ++i) {
    ec_encode_data(static_cast<int>(s.full_block), kK, kK, tables.data(), in.data(), out.data());
    benchmark::ClobberMemory();
  }
  return seconds_since(start);
}

struct Bound {
  double sha = 1e30, aes = 1e30, isal = 1e30, tls = 1e30;
  double total() const { return sha + aes + isal + tls; }
};

Bound measure_bound(const Shape& shape, std::uint16_t tls_port) {
  std::vector<std::string> blocks;
  for (int i = 0; i < kN; ++i) blocks.push_back(random_string(shape.full_block, static_cast<unsigned>(i)));
  std::string segment = random_string(shape.segment_size, 99);
  Bound best;
  bench::RawTlsClient raw(tls_port);
  for (int round = 0; round < 3; ++round) {
    best.sha = std::min(best.sha, raw_sha256(shape, blocks));
    best.aes = std::min(best.aes, raw_aes(shape, segment));
    best.isal = std::min(best.isal, raw_isal_decode(shape, blocks));
    const auto start = Clock::now();
    raw.receive(shape.segments * shape.full_block * kK);
    best.tls = std::min(best.tls, seconds_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  runtime::tune_allocator_for_streaming();
  std::signal(SIGPIPE, SIG_IGN);
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  std::uint64_t small_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  if (mib == 0) mib = 512;
  if (small_mib == 0) small_mib = 64;

  // The servers are forked before this process starts any thread.
  std::vector<std::unique_ptr<bench::StorageServerChild>> servers;
  std::vector<std::string> furls;
  for (int i = 0; i < kN; ++i) {
    servers.push_back(std::make_unique<bench::StorageServerChild>(
        fs::temp_directory_path() / ("varno-bench-download-" + std::to_string(::getpid()) + "-" + std::to_string(i))));
    furls.push_back(servers.back()->furl());
  }
  Client client(furls);

  const auto small = upload_file(client, small_mib << 20, 1);
  const auto large = upload_file(client, mib << 20, 2);
  double small_peak = 0;
  for (int run = 0; run < 2; ++run) small_peak = std::max(small_peak, read_once(client, small).peak_mib);
  ReadRun best;
  best.seconds = 1e30;
  double peak = 0;
  for (int run = 0; run < 2; ++run) {
    const ReadRun r = read_once(client, large);
    peak = std::max(peak, r.peak_mib);
    best.seconds = std::min(best.seconds, r.seconds);
  }
  std::size_t most_round_trips = 0, fewest_round_trips = 1000;
  for (unsigned seed = 0; seed < 5; ++seed) {
    const std::size_t trips = round_trips_to_first_byte(client, large, seed);
    most_round_trips = std::max(most_round_trips, trips);
    fewest_round_trips = std::min(fewest_round_trips, trips);
  }

  const Shape shape = shape_of(mib << 20);
  const Bound bound = measure_bound(shape, servers.front()->raw_tls_port());
  const double mb = static_cast<double>(shape.size) / 1e6;
  std::printf("\nfile %llu MiB, k=%d N=%d, segment %llu bytes, %llu segments\n",
              static_cast<unsigned long long>(mib), kK, kN,
              static_cast<unsigned long long>(shape.segment_size),
              static_cast<unsigned long long>(shape.segments));
  std::printf("raw SHA-256 over %.0f MB: %.3f s; raw AES-CTR: %.3f s; raw ISA-L decode: %.3f s; "
              "raw TLS receive of the blocks: %.3f s\n",
              2 * mb, bound.sha, bound.aes, bound.isal, bound.tls);
  std::printf("bound (primitives + raw TLS back to back): %.3f s = %.1f MB/s\n", bound.total(),
              mb / bound.total());
  std::printf("download:                                 %.3f s = %.1f MB/s\n", best.seconds,
              mb / best.seconds);
  std::printf("ratio download / bound: %.2f (target >= 0.8)\n", bound.total() / best.seconds);
  std::printf("client peak resident memory: %.1f MiB for %llu MiB, %.1f MiB for %llu MiB\n", peak,
              static_cast<unsigned long long>(mib), small_peak, static_cast<unsigned long long>(small_mib));
  std::printf("round trips to the first byte of a random read (fresh node): %zu to %zu\n",
              fewest_round_trips, most_round_trips);
  return 0;
}

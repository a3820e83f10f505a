// The uploader end to end: a file of random bytes (default 512 MiB; the first argument gives
// MiB) uploaded with a convergent key (the key pass included), k = 3, N = 10, through a
// storage broker to N storage server processes on TLS loopback, against the bound of the
// work it must do, measured in the same run with the same server processes:
//   SHA-256 (EVP) over every byte the upload hashes: the plaintext once (the key pass), the
//     ciphertext twice (segment hashes and the whole-file hash) and every block of every
//     segment;
//   AES-128-CTR (EVP) over the input;
//   ISA-L ec_encode_data of the N - k parity blocks of every segment;
//   raw TLS sending every share byte over one loopback stream to one of the server processes.
// Prints MB/s of input, the bound, their ratio, the key pass alone, and the client's peak
// resident memory during the upload, beside that of a smaller file (the second argument,
// default 64 MiB, uploaded first). Two uploads of each size; the best counts.
// Each upload uses another convergence secret (another storage index), and the shares are
// removed from the servers after it. The third argument sets the write window per share
// (bytes), to compare depths; the fourth the worker threads. The CPU time of each client
// thread and of the servers during each upload is printed, to see where the time goes.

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
#include <sstream>
#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>
#include <unistd.h>

#include "support/bench_broker.hpp"
#include "support/measure.hpp"
#include "support/raw_tls.hpp"
#include "support/storage_server_child.hpp"

#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/upload/uploader.hpp"
#include "ferrowind/util/base32.hpp"
#include "runtime/allocator.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ferrowind;
using namespace ferrowind::upload;
using Clock = std::chrono::steady_clock;

using varno_bench::peak_since_reset_mib;
using varno_bench::random_string;
using varno_bench::reset_peak_rss;
using varno_bench::seconds_since;

constexpr int kK = 3;
constexpr int kN = 10;

// `size` bytes made by repeating one random MiB: reading costs a memcpy, as reading a file
// from the page cache does. Readable twice (the key pass, then the encryption).
class PatternSource final : public immutable::IUploadable {
 public:
  explicit PatternSource(std::uint64_t size, unsigned seed)
      : size_(size), pattern_(random_string(1 << 20, seed)) {}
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

// CPU seconds (user + system) of a /proc stat file: fields 14 and 15, after the name.
double cpu_seconds_of(const fs::path& stat_file) {
  std::ifstream in(stat_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds so far of each thread of this process (by thread id), and of the servers.
struct CpuSample {
  std::map<std::string, double> threads;
  double servers = 0;
};

CpuSample sample_cpu(const std::vector<int>& server_pids) {
  CpuSample sample;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    sample.threads[task.path().filename().string()] = cpu_seconds_of(task.path() / "stat");
  }
  for (int pid : server_pids) sample.servers += cpu_seconds_of(fs::path("/proc") / std::to_string(pid) / "stat");
  return sample;
}

// The CPU each thread spent between two samples, busiest first: where the time goes.
std::string cpu_report(const CpuSample& before, const CpuSample& after) {
  std::vector<double> spent;
  for (const auto& [tid, seconds] : after.threads) {
    const auto was = before.threads.find(tid);
    const double delta = seconds - (was == before.threads.end() ? 0 : was->second);
    if (delta >= 0.01) spent.push_back(delta);
  }
  std::sort(spent.rbegin(), spent.rend());
  std::string text = "client threads' CPU s:";
  char number[32];
  for (double s : spent) {
    std::snprintf(number, sizeof number, " %.2f", s);
    text += number;
  }
  std::snprintf(number, sizeof number, "; servers' CPU %.2f s", after.servers - before.servers);
  return text + number;
}

// The client side: a broker that knows the servers, and the uploader over it.
struct Client {
  Client(const std::vector<std::string>& furls, std::uint64_t window, std::size_t threads)
      : worker(threads) {
    broker = varno_bench::connect_broker(io, clock, furls);
    SelectionOptions options;
    options.pipeline_capacity = window;
    uploader = std::make_unique<Uploader>(io.get_executor(), clock, *broker,
                                          SecretHolder(std::string(32, 'l'), std::string(32, 'c')),
                                          worker, EncodingDefaults{{"k", kK}, {"happy", 7}, {"n", kN}},
                                          nullptr, options);
    runtime::run_until_complete(io, uploader->start());
  }
  ~Client() {
    uploader.reset();
    runtime::run_until_complete(io, broker->stop());
  }

  asio::io_context io;
  runtime::RealClock clock{io.get_executor()};
  runtime::WorkerPool worker;
  std::unique_ptr<grid::StorageFarmBroker> broker;
  std::unique_ptr<Uploader> uploader;
};

struct UploadRun {
  double seconds = 0;
  double peak_mib = 0;
  std::uint64_t share_bytes = 0;
  std::map<std::string, double> timings;
};

UploadRun upload_once(Client& client, const std::vector<fs::path>& dirs,
                      const std::vector<int>& server_pids, std::uint64_t size, int run) {
  auto uploadable = std::make_shared<Uploadable>(std::make_unique<PatternSource>(size, 7),
                                                 "convergence " + std::to_string(run));
  reset_peak_rss();
  const CpuSample cpu_before = sample_cpu(server_pids);
  const auto start = Clock::now();
  auto results = runtime::run_until_complete(client.io, client.uploader->upload(uploadable));
  UploadRun result;
  result.seconds = seconds_since(start);
  result.peak_mib = peak_since_reset_mib();
  const std::string cpu = cpu_report(cpu_before, sample_cpu(server_pids));
  result.timings = results->timings;
  if (results->pushed_shares != kN) throw std::runtime_error("not every share was pushed");
  const auto cap = caps::CHKFileURI::init_from_string(results->get_uri());
  const std::string si = util::b2a(*cap->get_storage_index());
  for (const auto& dir : dirs) {
    const fs::path bucket = dir / "shares" / si.substr(0, 2) / si;
    for (const auto& entry : fs::directory_iterator(bucket)) result.share_bytes += fs::file_size(entry);
    fs::remove_all(bucket);
  }
  std::printf("upload of %llu MiB: %.3f s (key pass and storage index %.3f s, selection %.3f s, "
              "encoder worker %.3f s, waiting for sends %.3f s, hashes and close %.3f s), peak %.1f MiB\n",
              static_cast<unsigned long long>(size >> 20), result.seconds,
              result.timings["storage_index"], result.timings["peer_selection"],
              result.timings["cumulative_encoding"], result.timings["cumulative_sending"],
              result.timings["hashes_and_close"], result.peak_mib);
  std::printf("  %s\n", cpu.c_str());
  return result;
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

template <class F>
void for_each_segment(const Shape& s, F&& f) {
  for (std::uint64_t i = 0; i < s.segments; ++i) {
    std::uint64_t length = i + 1 == s.segments ? s.size - i * s.segment_size : s.segment_size;
    f(static_cast<std::size_t>(length), static_cast<std::size_t>((length + kK - 1) / kK));
  }
}

double raw_sha256(const Shape& s, std::vector<std::string>& blocks) {
  unsigned char digest[32];
  const auto start = Clock::now();
  for_each_segment(s, [&](std::size_t length, std::size_t block) {
    // The plaintext (key pass) and the ciphertext twice lie in blocks 0..k-1; then every block.
    for (int pass = 0; pass < 3; ++pass) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      std::size_t left = length;
      for (int i = 0; i < kK && left > 0; ++i) {
        const std::size_t take = std::min(left, block);
        EVP_DigestUpdate(ctx, blocks[static_cast<std::size_t>(i)].data(), take);
        left -= take;
      }
      EVP_DigestFinal_ex(ctx, digest, nullptr);
      EVP_MD_CTX_free(ctx);
    }
    for (int i = 0; i < kN; ++i) {
      EVP_Digest(blocks[static_cast<std::size_t>(i)].data(), block, digest, nullptr, EVP_sha256(),
                 nullptr);
    }
    benchmark::DoNotOptimize(digest);
  });
  return seconds_since(start);
}

// The key pass alone as raw SHA-256 over the input.
double raw_key_pass(const Shape& s, std::string& segment) {
  unsigned char digest[32];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const auto start = Clock::now();
  for_each_segment(s, [&](std::size_t length, std::size_t) {
    EVP_DigestUpdate(ctx, segment.data(), length);
  });
  EVP_DigestFinal_ex(ctx, digest, nullptr);
  const double seconds = seconds_since(start);
  EVP_MD_CTX_free(ctx);
  benchmark::DoNotOptimize(digest);
  return seconds;
}

double raw_aes(const Shape& s, std::string& segment) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char iv[16] = {};
  const std::string key(16, 'k');
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), iv);
  const auto start = Clock::now();
  for_each_segment(s, [&](std::size_t length, std::size_t) {
    int written = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(segment.data());
    EVP_EncryptUpdate(ctx, bytes, &written, bytes, static_cast<int>(length));
    benchmark::ClobberMemory();
  });
  const double seconds = seconds_since(start);
  EVP_CIPHER_CTX_free(ctx);
  return seconds;
}

double raw_isal(const Shape& s, std::vector<std::string>& blocks) {
  std::vector<std::uint8_t> matrix(kN * kK), tables(32 * kK * (kN - kK));
  gf_gen_cauchy1_matrix(matrix.data(), kN, kK);
  ec_init_tables(kK, kN - kK, matrix.data() + kK * kK, tables.data());
  std::vector<std::uint8_t*> pointers;
  for (auto& b : blocks) pointers.push_back(reinterpret_cast<std::uint8_t*>(b.data()));
  const auto start = Clock::now();
  for_each_segment(s, [&](std::size_t, std::size_t block) {
    ec_encode_data(static_cast<int>(block), kK, kN - kK, tables.data(), pointers.data(),
                   pointers.data() + kK);
    benchmark::ClobberMemory();
  });
  return seconds_since(start);
}

struct Bound {
  double sha = 1e30, key_pass = 1e30, aes = 1e30, isal = 1e30, tls = 1e30;
  double total() const { return sha + aes + isal + tls; }
};

Bound measure_bound(const Shape& shape, std::uint64_t share_bytes, std::uint16_t tls_port) {
  std::vector<std::string> blocks;
  for (int i = 0; i < kN; ++i) blocks.push_back(random_string(shape.full_block, static_cast<unsigned>(i)));
  std::string segment = random_string(shape.segment_size, 99);
  Bound best;
  bench::RawTlsClient raw(tls_port);
  for (int round = 0; round < 3; ++round) {
    best.sha = std::min(best.sha, raw_sha256(shape, blocks));
    best.key_pass = std::min(best.key_pass, raw_key_pass(shape, segment));
    best.aes = std::min(best.aes, raw_aes(shape, segment));
    best.isal = std::min(best.isal, raw_isal(shape, blocks));
    const auto start = Clock::now();
    raw.send(share_bytes);
    best.tls = std::min(best.tls, seconds_since(start));
  }
  return best;
}

// The key pass through the uploadable, as the uploader runs it (on the worker).
double key_pass_alone(Client& client, std::uint64_t size) {
  auto uploadable = std::make_shared<Uploadable>(std::make_unique<PatternSource>(size, 7),
                                                 std::string("key pass only"));
  uploadable->set_default_encoding_parameters({{"k", kK}, {"n", kN}});
  const auto start = Clock::now();
  auto key = runtime::run_until_complete(client.io, uploadable->get_encryption_key(client.worker));
  benchmark::DoNotOptimize(key);
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  runtime::tune_allocator_for_streaming();
  std::signal(SIGPIPE, SIG_IGN);
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  std::uint64_t small_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  if (mib == 0) mib = 512;
  if (small_mib == 0) small_mib = 64;
  // The third argument: the write window per share in bytes (default: the uploader's).
  std::uint64_t window = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
  if (window == 0) window = UPLOAD_PIPELINE_CAPACITY;
  // The fourth: the worker threads that hash and code (default 3) beside the event loop.
  std::size_t threads = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 3;
  if (threads == 0) threads = 3;

  // The servers are forked before this process starts any thread.
  std::vector<std::unique_ptr<bench::StorageServerChild>> servers;
  std::vector<std::string> furls;
  std::vector<fs::path> dirs;
  for (int i = 0; i < kN; ++i) {
    dirs.push_back(fs::temp_directory_path() /
                   ("varno-bench-upload-" + std::to_string(::getpid()) + "-" + std::to_string(i)));
    servers.push_back(std::make_unique<bench::StorageServerChild>(dirs.back()));
    furls.push_back(servers.back()->furl());
  }
  std::vector<int> pids;
  for (const auto& server : servers) pids.push_back(server->pid());
  Client client(furls, window, threads);
  std::printf("write window per share: %llu bytes; %zu worker threads beside the event loop\n",
              static_cast<unsigned long long>(window), threads);

  // The small file first: a later peak cannot hide under memory the large upload left mapped.
  double small_peak = 0;
  for (int run = 1; run <= 2; ++run) {
    small_peak = std::max(small_peak, upload_once(client, dirs, pids, small_mib << 20, run).peak_mib);
  }
  const std::uint64_t size = mib << 20;
  UploadRun best;
  best.seconds = 1e30;
  double peak = 0;
  for (int run = 3; run <= 4; ++run) {
    UploadRun result = upload_once(client, dirs, pids, size, run);
    peak = std::max(peak, result.peak_mib);
    if (result.seconds < best.seconds) best = result;
  }
  double key_pass = 1e30;
  for (int round = 0; round < 2; ++round) key_pass = std::min(key_pass, key_pass_alone(client, size));

  const Shape shape = shape_of(size);
  const Bound bound = measure_bound(shape, best.share_bytes, servers.front()->raw_tls_port());
  // Not part of the bound: the servers must have every share on disk when they close it, so
  // on a slow or busy disk the upload cannot beat writing the share bytes durably.
  double durable = 0;
  {
    bench::RawTlsClient raw(servers.front()->raw_tls_port());
    const auto start = Clock::now();
    raw.send_durably(best.share_bytes);
    durable = seconds_since(start);
  }
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("\ninput %llu MiB, k=%d N=%d, segment %llu bytes, %llu segments, %.0f MB of shares\n",
              static_cast<unsigned long long>(mib), kK, kN,
              static_cast<unsigned long long>(shape.segment_size),
              static_cast<unsigned long long>(shape.segments),
              static_cast<double>(best.share_bytes) / 1e6);
  std::printf("raw SHA-256 over %.0f MB: %.3f s; raw AES-CTR: %.3f s; raw ISA-L encode: %.3f s; "
              "raw TLS send of the shares: %.3f s\n",
              mb * (3.0 + static_cast<double>(kN) / kK), bound.sha, bound.aes, bound.isal, bound.tls);
  std::printf("bound (primitives + raw TLS back to back): %.3f s = %.1f MB/s of input\n",
              bound.total(), mb / bound.total());
  std::printf("upload:                                   %.3f s = %.1f MB/s of input\n",
              best.seconds, mb / best.seconds);
  std::printf("ratio upload / bound: %.2f (target >= 0.85)\n", bound.total() / best.seconds);
  std::printf("for comparison, not in the bound: raw TLS send of the shares written to disk and "
              "synced by one server: %.3f s\n",
              durable);
  std::printf("key pass alone: %.3f s = %.1f MB/s (raw SHA-256 over the input: %.3f s)\n",
              key_pass, mb / key_pass, bound.key_pass);
  std::printf("client peak resident memory: %.1f MiB for %llu MiB, %.1f MiB for %llu MiB\n",
              peak, static_cast<unsigned long long>(mib), small_peak,
              static_cast<unsigned long long>(small_mib));
  return 0;
}

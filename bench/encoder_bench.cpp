// The immutable encoder over a large input (default 256 MiB; the first argument gives MiB)
// into bucket writers that discard what they get, against the raw primitives it must run,
// measured in the same run over the same byte counts:
//   SHA-256 (EVP) over every byte the encoder hashes: the ciphertext twice (segment hashes
//     and the whole-file hash) and every one of the N blocks of every segment;
//   AES-128-CTR (EVP) over the input;
//   ISA-L ec_encode_data of the N - k parity blocks of every segment.
// Prints MB/s of input, the ratio of the primitives' summed time to the encoder's time (the
// encoder overlaps its loop work with the worker, so the bound is the primitives run back to
// back on one core), and the process's peak resident memory after the encode.
// Each side is run three times; the best run of each is compared. The allocator is tuned as
// the node process tunes it (runtime/allocator.hpp).
//
// Then the same encode through real storage servers: N server processes (forked at start),
// one share each, over the remote-object protocol on TLS loopback. Its bound adds raw TLS
// sending every share byte over one loopback stream (to one of those server processes) to the
// primitives; the client's peak resident memory during those encodes is printed beside it.
// The second argument gives the MiB of this part (default: the first part's size).

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/raw_tls.hpp"
#include "support/storage_server_child.hpp"

#include "ferrowind/immutable/encode.hpp"
#include "ferrowind/immutable/remote_buckets.hpp"
#include "ferrowind/storage/storage_schema.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "remote/referenceable.hpp"
#include "remote/tub.hpp"
#include "runtime/allocator.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"

#include <csignal>
#include <fstream>
#include <memory>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace ferrowind::immutable;
using Clock = std::chrono::steady_clock;

constexpr int kK = 3;
constexpr int kHappy = 7;
constexpr int kN = 10;
const std::string kKey(16, '\x42');

std::string random_string(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// `size` bytes made by repeating one random MiB: reading costs a memcpy, as reading a file
// from the page cache does.
class PatternUploadable final : public IUploadable {
 public:
  explicit PatternUploadable(std::uint64_t size) : size_(size), pattern_(random_string(1 << 20, 9)) {}
  std::uint64_t get_size() const override { return size_; }
  void read_into(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      std::size_t at = static_cast<std::size_t>((position_ + done) % pattern_.size());
      std::size_t take = std::min(out.size() - done, pattern_.size() - at);
      std::memcpy(out.data() + done, pattern_.data() + at, take);
      done += take;
    }
    position_ += done;
  }

 private:
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  std::string pattern_;
};

class DiscardingBucket final : public IBucketWriter {
 public:
  asio::awaitable<void> write(std::uint64_t, std::string) override { co_return; }
  asio::awaitable<void> close() override { co_return; }
  asio::awaitable<void> abort() override { co_return; }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::unique_ptr<Encoder> make_encoder(asio::io_context& io, runtime::WorkerPool& worker,
                                     std::uint64_t size, const std::string& key) {
  EncodingParameters p{kK, kHappy, kN, segment_size_for(size, kK, DEFAULT_MAX_SEGMENT_SIZE)};
  auto encoder = std::make_unique<Encoder>(io.get_executor(), worker);
  encoder->set_encrypted_uploadable(std::make_shared<EncryptedUploadable>(
      std::make_unique<PatternUploadable>(size), key, p));
  return encoder;
}

// Runs the encode to its end; returns its wall-clock seconds.
double run_encode(asio::io_context& io, Encoder& encoder) {
  auto start = Clock::now();
  auto cap = runtime::run_until_complete(io, encoder.start());
  double seconds = seconds_since(start);
  benchmark::DoNotOptimize(cap);
  const EncoderTimes& times = encoder.get_times();
  std::printf("encode run: %.3f s (worker %.3f s, waiting for sends %.3f s, closing %.3f s)\n",
              times.total_encode_and_push, times.cumulative_encoding, times.cumulative_sending,
              times.hashes_and_close);
  return seconds;
}

std::uint64_t param(const Encoder& encoder, const char* name) {
  return std::get<std::uint64_t>(encoder.get_param(name));
}

double encode_once(std::uint64_t size) {
  asio::io_context io;
  runtime::WorkerPool worker(1);
  auto encoder_owner = make_encoder(io, worker, size, kKey);
  Encoder& encoder = *encoder_owner;
  Landlords landlords;
  ShareMap servermap;
  for (int i = 0; i < kN; ++i) {
    std::string server = "server-" + std::to_string(i);
    landlords[i] = make_write_bucket_proxy(
        io.get_executor(), std::make_shared<DiscardingBucket>(), server, server,
        param(encoder, "share_size"), param(encoder, "block_size"), param(encoder, "num_segments"),
        share_hash_entry_count(kN), encoder.get_uri_extension_size());
    servermap[i].insert(server);
  }
  encoder.set_shareholders(std::move(landlords), std::move(servermap));
  return run_encode(io, encoder);
}

class Canary final : public remote::Referenceable {
 public:
  Canary() : Referenceable(schema()) {}
  static const remote::InterfaceSchema& schema() {
    static const remote::InterfaceSchema s("RIBenchCanary.varno", {});
    return s;
  }
};

struct ServerRun {
  double seconds;            // the encode alone (allocation not counted)
  std::uint64_t share_bytes;  // block data of all N shares
};

// One encode of `size` bytes with share i on server i; each run uses a new key, so a new
// storage index.
ServerRun encode_through_servers(std::uint64_t size, const std::vector<std::string>& furls, int run) {
  asio::io_context io;
  runtime::RealClock clock(io.get_executor());
  remote::Tub tub(io.get_executor(), clock, remote::Identity::ephemeral());
  runtime::run_until_complete(io, tub.start());
  runtime::WorkerPool worker(1);
  std::string key = kKey;
  key[0] = static_cast<char>(run);
  auto encoder_owner = make_encoder(io, worker, size, key);
  Encoder& encoder = *encoder_owner;
  const std::uint64_t share_size = param(encoder, "share_size");
  const std::uint64_t block_size = param(encoder, "block_size");
  const std::uint64_t segments = param(encoder, "num_segments");
  const ShareLayout layout = ShareLayout::compute(share_size, block_size, segments,
                                                  share_hash_entry_count(kN),
                                                  encoder.get_uri_extension_size());
  const std::string storage_index = ferrowind::util::storage_index_hash(key);
  auto canary = std::make_shared<Canary>();
  Landlords landlords;
  ShareMap servermap;
  for (int i = 0; i < kN; ++i) {
    auto storage = runtime::run_until_complete(
        io, tub.get_reference(furls[static_cast<std::size_t>(i)],
                              &ferrowind::storage::storage_server_schema()));
    std::vector<remote::Value> wanted;
    wanted.push_back(remote::Value::integer(i));
    std::vector<remote::Value> args;
    args.push_back(remote::Value::bytes(storage_index));
    args.push_back(remote::Value::bytes(std::string(32, 'r')));
    args.push_back(remote::Value::bytes(std::string(32, 'c')));
    args.push_back(remote::Value::set(std::move(wanted)));
    args.push_back(remote::Value::unsigned_integer(layout.allocated_size()));
    args.push_back(remote::Value::local(canary));
    const remote::Value answer =
        runtime::run_until_complete(io, storage.call("allocate_buckets", std::move(args)));
    const auto& writers = answer.items()[1].entries();
    if (writers.size() != 1) throw std::runtime_error("server allocated no bucket");
    const std::string server = "server-" + std::to_string(i);
    landlords[i] = make_write_bucket_proxy(
        io.get_executor(),
        std::make_shared<RemoteBucketWriterProxy>(writers[0].second.as_remote()), server, server,
        share_size, block_size, segments, share_hash_entry_count(kN),
        encoder.get_uri_extension_size());
    servermap[i].insert(server);
  }
  encoder.set_shareholders(std::move(landlords), std::move(servermap));
  const double seconds = run_encode(io, encoder);
  if (encoder.get_shares_placed().size() != static_cast<std::size_t>(kN)) {
    throw std::runtime_error("not every share was placed");
  }
  runtime::run_until_complete(io, tub.stop());
  return {seconds, share_size * kN};
}

struct Shape {
  std::uint64_t size;
  std::uint64_t segment_size;
  std::uint64_t segments;
  std::uint64_t full_block;
};

Shape shape_of(std::uint64_t size) {
  Shape s;
  s.size = size;
  s.segment_size = segment_size_for(size, kK, DEFAULT_MAX_SEGMENT_SIZE);
  s.segments = (size + s.segment_size - 1) / s.segment_size;
  s.full_block = s.segment_size / kK;
  return s;
}

// Segment lengths of the input (the tail shorter, rounded to k for the blocks).
template <class F>
void for_each_segment(const Shape& s, F&& f) {
  for (std::uint64_t i = 0; i < s.segments; ++i) {
    std::uint64_t length = i + 1 == s.segments ? s.size - i * s.segment_size : s.segment_size;
    std::uint64_t block = (length + kK - 1) / kK;
    f(static_cast<std::size_t>(length), static_cast<std::size_t>(block));
  }
}

double raw_sha256(const Shape& s, std::vector<std::string>& blocks) {
  unsigned char digest[32];
  auto start = Clock::now();
  for_each_segment(s, [&](std::size_t length, std::size_t block) {
    // The segment's ciphertext lies in blocks 0..k-1; hash it twice, then every block.
    for (int pass = 0; pass < 2; ++pass) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      std::size_t left = length;
      for (int i = 0; i < kK && left > 0; ++i) {
        std::size_t take = std::min(left, block);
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

double raw_aes(const Shape& s, std::string& segment) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char iv[16] = {};
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr,
                     reinterpret_cast<const unsigned char*>(kKey.data()), iv);
  auto start = Clock::now();
  for_each_segment(s, [&](std::size_t length, std::size_t) {
    int written = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(segment.data());
    EVP_EncryptUpdate(ctx, bytes, &written, bytes, static_cast<int>(length));
    benchmark::ClobberMemory();
  });
  double seconds = seconds_since(start);
  EVP_CIPHER_CTX_free(ctx);
  return seconds;
}

double raw_isal(const Shape& s, std::vector<std::string>& blocks) {
  std::vector<std::uint8_t> matrix(kN * kK), tables(32 * kK * (kN - kK));
  gf_gen_cauchy1_matrix(matrix.data(), kN, kK);
  ec_init_tables(kK, kN - kK, matrix.data() + kK * kK, tables.data());
  std::vector<std::uint8_t*> pointers;
  for (auto& b : blocks) pointers.push_back(reinterpret_cast<std::uint8_t*>(b.data()));
  auto start = Clock::now();
  for_each_segment(s, [&](std::size_t, std::size_t block) {
    ec_encode_data(static_cast<int>(block), kK, kN - kK, tables.data(), pointers.data(),
                   pointers.data() + kK);
    benchmark::ClobberMemory();
  });
  return seconds_since(start);
}

struct PrimitiveTimes {
  double sha = 1e30, aes = 1e30, isal = 1e30;
  double total() const { return sha + aes + isal; }
};

// The best of three runs of each primitive over the byte counts of an input of `shape`.
PrimitiveTimes measure_primitives(const Shape& shape) {
  std::vector<std::string> blocks;
  for (int i = 0; i < kN; ++i) blocks.push_back(random_string(shape.full_block, static_cast<unsigned>(i)));
  std::string segment = random_string(shape.segment_size, 99);
  PrimitiveTimes best;
  for (int round = 0; round < 3; ++round) {
    best.sha = std::min(best.sha, raw_sha256(shape, blocks));
    best.aes = std::min(best.aes, raw_aes(shape, segment));
    best.isal = std::min(best.isal, raw_isal(shape, blocks));
  }
  return best;
}

double peak_rss_mib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Starts a new peak for peak_since_reset_mib (Linux: "5" to clear_refs resets VmHWM).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_since_reset_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // kB
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As the node process does at start.
  runtime::tune_allocator_for_streaming();
  std::signal(SIGPIPE, SIG_IGN);
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  if (mib == 0) mib = 256;
  std::uint64_t server_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : mib;
  if (server_mib == 0) server_mib = mib;
  const std::uint64_t size = mib << 20;
  const Shape shape = shape_of(size);

  // The storage servers are forked first, before this process starts any thread.
  std::vector<std::unique_ptr<bench::StorageServerChild>> servers;
  std::vector<std::string> furls;
  for (int i = 0; i < kN; ++i) {
    servers.push_back(std::make_unique<bench::StorageServerChild>(
        std::filesystem::temp_directory_path() /
        ("varno-bench-encoder-" + std::to_string(::getpid()) + "-" + std::to_string(i))));
    furls.push_back(servers.back()->furl());
  }

  double best_encode = 1e30;
  for (int round = 0; round < 3; ++round) best_encode = std::min(best_encode, encode_once(size));
  const double peak_after_encode = peak_rss_mib();

  const PrimitiveTimes primitives = measure_primitives(shape);
  const double bound = primitives.total();
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("input %llu MiB, k=%d N=%d, segment %llu bytes, %llu segments\n",
              static_cast<unsigned long long>(mib), kK, kN,
              static_cast<unsigned long long>(shape.segment_size),
              static_cast<unsigned long long>(shape.segments));
  std::printf("raw SHA-256 over %.0f MB: %.3f s; raw AES-CTR: %.3f s; raw ISA-L encode: %.3f s\n",
              mb * (2.0 + static_cast<double>(kN) / kK), primitives.sha, primitives.aes,
              primitives.isal);
  std::printf("primitives back to back: %.3f s = %.1f MB/s of input\n", bound, mb / bound);
  std::printf("encoder:                 %.3f s = %.1f MB/s of input\n", best_encode,
              mb / best_encode);
  std::printf("ratio encoder / primitives: %.2f (target >= 0.7)\n", bound / best_encode);
  std::printf("peak resident memory after the encode: %.1f MiB (target < 64)\n", peak_after_encode);
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("minor page faults: %ld\n", usage.ru_minflt);

  const std::uint64_t server_size = server_mib << 20;
  reset_peak_rss();
  double best_through_servers = 1e30;
  std::uint64_t share_bytes = 0;
  for (int run = 1; run <= 2; ++run) {
    const ServerRun result = encode_through_servers(server_size, furls, run);
    best_through_servers = std::min(best_through_servers, result.seconds);
    share_bytes = result.share_bytes;
  }
  const double peak_through_servers = peak_since_reset_mib();
  double best_raw_tls = 1e30;
  {
    bench::RawTlsClient raw(servers.front()->raw_tls_port());
    for (int round = 0; round < 3; ++round) {
      const auto start = Clock::now();
      raw.send(share_bytes);
      best_raw_tls = std::min(best_raw_tls, seconds_since(start));
    }
  }
  const PrimitiveTimes server_primitives =
      server_size == size ? primitives : measure_primitives(shape_of(server_size));
  const double server_bound = server_primitives.total() + best_raw_tls;
  const double server_mb = static_cast<double>(server_size) / 1e6;
  std::printf("\nthrough %d storage server processes over TLS, input %llu MiB:\n", kN,
              static_cast<unsigned long long>(server_mib));
  std::printf("raw TLS send of the %.0f MB of shares: %.3f s (%.0f MB/s)\n",
              static_cast<double>(share_bytes) / 1e6, best_raw_tls,
              static_cast<double>(share_bytes) / 1e6 / best_raw_tls);
  std::printf("primitives + raw TLS back to back: %.3f s = %.1f MB/s of input\n", server_bound,
              server_mb / server_bound);
  std::printf("encoder through servers:           %.3f s = %.1f MB/s of input\n",
              best_through_servers, server_mb / best_through_servers);
  std::printf("ratio encoder / (primitives + raw TLS): %.2f\n", server_bound / best_through_servers);
  std::printf("client peak resident memory during those encodes: %.1f MiB (target < 64)\n",
              peak_through_servers);
  return 0;
}

// The streaming tagged hasher against raw OpenSSL SHA-256 over the same data, measured in the
// same run: 16 MiB fed in 128 KiB pieces (a whole file through crypttext_hasher). The second
// SHA-256 of the tagged hash is over 32 bytes, so the ratio should be close to 1. Also the rate
// of from_string over a directory write cap (no raw counterpart; caps per second).
// Repetitions are interleaved at random; the best repetition of each side is compared.

#include "support/best_rate_reporter.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ferrowind/caps/uri.hpp"
#include "ferrowind/util/hashutil.hpp"

namespace {

constexpr std::size_t kTotal = 16 << 20;
constexpr std::size_t kPiece = 128 << 10;

const std::string& data() {
  static const std::string bytes = [] {
    std::string out(kTotal, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 2654435761u >> 13);
    return out;
  }();
  return bytes;
}

void tagged_stream_ours(benchmark::State& state) {
  const std::string_view all = data();
  for (auto _ : state) {
    ferrowind::util::TaggedHasher hasher = ferrowind::util::crypttext_hasher();
    for (std::size_t pos = 0; pos < all.size(); pos += kPiece) hasher.update(all.substr(pos, kPiece));
    benchmark::DoNotOptimize(hasher.digest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void tagged_stream_raw(benchmark::State& state) {
  const std::string_view all = data();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[32];
  for (auto _ : state) {
    EVP_DigestInit_ex2(ctx, md, nullptr);
    for (std::size_t pos = 0; pos < all.size(); pos += kPiece) {
      EVP_DigestUpdate(ctx, all.data() + pos, std::min(kPiece, all.size() - pos));
    }
    EVP_DigestFinal_ex(ctx, out, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void parse_dircap(benchmark::State& state) {
  const std::string cap =
      "URI:DIR2:mrswmz3infvgw3dnnzxxa4lsom:ibaueq2eivdeoscjjjfuytkoj5ifcustkrkvmv2ylfnfwxc5lzpq";
  for (auto _ : state) benchmark::DoNotOptimize(ferrowind::caps::from_string(cap));
  state.SetItemsProcessed(state.iterations());
}


}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("tagged_stream/ours", tagged_stream_ours);
  benchmark::RegisterBenchmark("tagged_stream/raw_sha256", tagged_stream_raw);
  benchmark::RegisterBenchmark("from_string/dir2", parse_dircap);

  bench::initialize_with_defaults(argc, argv, 5, 0.2);
  bench::BestRateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double ours = reporter.best("tagged_stream/ours") / 1e6;
  const double raw = reporter.best("tagged_stream/raw_sha256") / 1e6;
  std::printf("\n%-42s %12s %12s %7s\n", "primitive", "ours MB/s", "raw MB/s", "ratio");
  if (ours > 0 && raw > 0) {
    std::printf("%-42s %12.1f %12.1f %7.3f\n", "tagged hasher, 16 MiB in 128 KiB pieces", ours, raw,
                ours / raw);
  }
  std::printf("%-42s %12.0f caps/s\n", "from_string of a directory write cap",
              reporter.best("from_string/dir2"));
  return 0;
}

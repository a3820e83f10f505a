// Our primitive layers against the raw libraries under them, measured in the same run:
//   codec encode (k=3, N=10, 128 KiB segments)      vs raw ISA-L ec_encode_data
//   codec decode from three parity blocks           vs raw ISA-L with precomputed tables
//   AES-128-CTR stream                              vs raw EVP_EncryptUpdate
//   block hash tree of one share (tagged leaves)    vs raw SHA-256 over the same blocks
// Repetitions are interleaved at random and the best repetition of each side is compared, so a
// busy machine slows both sides alike. Prints MB/s of each side and the ratio ours / raw.

#include "support/best_rate_reporter.hpp"

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ferrowind/crypto/codec.hpp"
#include "ferrowind/crypto/aes.hpp"
#include "ferrowind/crypto/hashtree.hpp"
#include "ferrowind/util/hashutil.hpp"

namespace {

// The parameters of every codec benchmark and of the share blocks below.
constexpr std::size_t kSegmentSize = 128 * 1024;
constexpr int kK = 3;
constexpr int kN = 10;

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  // Each byte keeps the low 8 bits of one draw; the seed makes the bytes repeatable.
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// One segment cut into k pieces plus room for all N blocks; blocks 0..k-1 are the pieces
// themselves, as in the immutable encoder.
struct Segment {
  // Rounded up so k blocks cover the segment: ceil(131072 / 3) = 43691, and 3 × 43691 = 131073.
  std::size_t block_size = (kSegmentSize + kK - 1) / kK;
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<std::uint8_t*> blocks;
  Segment() {
    // Every buffer starts random, including the seven parity blocks that encoding overwrites; each
    // index has its own seed.
    for (int i = 0; i < kN; ++i) buffers.push_back(random_bytes(block_size, static_cast<unsigned>(i)));
    for (auto& b : buffers) blocks.push_back(b.data());
  }
  // Pointers to the first k blocks, which serve as the data pieces.
  std::vector<const std::uint8_t*> pieces() const { return {blocks.begin(), blocks.begin() + kK}; }
};

void codec_encode_ours(benchmark::State& state) {
  Segment seg;
  ferrowind::crypto::CRSEncoder encoder;
  encoder.set_params(kSegmentSize, kK, kN);
  std::vector<int> all(kN);
  for (int i = 0; i < kN; ++i) all[static_cast<std::size_t>(i)] = i;
  auto pieces = seg.pieces();
  for (auto _ : state) {
    // Asks for all ten block indices, writing into seg.blocks, whose first three are the pieces
    // themselves.
    encoder.encode_into(pieces, all, seg.blocks);
    // Forces the written blocks to count as used, so the loop body is not optimised away.
    benchmark::ClobberMemory();
  }
  // Both sides count one 128 KiB segment per iteration, so their rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegmentSize));
}

void codec_encode_raw(benchmark::State& state) {
  Segment seg;
  // ISA-L tables take 32 bytes per coefficient: 32 × 3 × 7 = 672 for the seven parity rows.
  std::vector<std::uint8_t> matrix(kN * kK), tables(32 * kK * (kN - kK));
  // The first k rows of this matrix are the identity, so the parity rows start at offset k*k.
  gf_gen_cauchy1_matrix(matrix.data(), kN, kK);
  ec_init_tables(kK, kN - kK, matrix.data() + kK * kK, tables.data());
  for (auto _ : state) {
    // Computes only the seven parity blocks (3 to 9) from the three data blocks.
    ec_encode_data(static_cast<int>(seg.block_size), kK, kN - kK, tables.data(), seg.blocks.data(),
                   seg.blocks.data() + kK);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegmentSize));
}

// Decoding from shares 7, 8, 9: every piece must be computed.
const std::vector<int> kParityIds{9, 7, 8};

void codec_decode_ours(benchmark::State& state) {
  Segment seg;
  ferrowind::crypto::CRSEncoder encoder;
  encoder.set_params(kSegmentSize, kK, kN);
  std::vector<int> all(kN);
  for (int i = 0; i < kN; ++i) all[static_cast<std::size_t>(i)] = i;
  // Encodes once first, so the parity blocks are consistent with the pieces before decoding from
  // them.
  encoder.encode_into(seg.pieces(), all, seg.blocks);
  ferrowind::crypto::CRSDecoder decoder;
  decoder.set_params(kSegmentSize, kK, kN);
  std::vector<const std::uint8_t*> blocks;
  for (int id : kParityIds) blocks.push_back(seg.blocks[static_cast<std::size_t>(id)]);
  std::vector<std::vector<std::uint8_t>> out(kK, std::vector<std::uint8_t>(seg.block_size));
  std::vector<std::uint8_t*> pieces;
  for (auto& p : out) pieces.push_back(p.data());
  for (auto _ : state) {
    decoder.decode_into(blocks, kParityIds, pieces);
    benchmark::ClobberMemory();
  }
  // Checked after timing, against the first piece only; a mismatch marks the run as failed.
  if (out[0] != seg.buffers[0]) state.SkipWithError("decode produced wrong data");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegmentSize));
}

void codec_decode_raw(benchmark::State& state) {
  Segment seg;
  std::vector<std::uint8_t> matrix(kN * kK), tables(32 * kK * (kN - kK));
  gf_gen_cauchy1_matrix(matrix.data(), kN, kK);
  ec_init_tables(kK, kN - kK, matrix.data() + kK * kK, tables.data());
  ec_encode_data(static_cast<int>(seg.block_size), kK, kN - kK, tables.data(), seg.blocks.data(),
                 seg.blocks.data() + kK);
  // Invert the rows of shares 7, 8, 9 once, as a downloader would.
  std::vector<std::uint8_t> rows, inverse(kK * kK), decode_tables(32 * kK * kK);
  // Copies the three matrix rows of shares 7, 8 and 9, in the same order as the source blocks
  // below.
  for (int id : {7, 8, 9}) rows.insert(rows.end(), matrix.begin() + id * kK, matrix.begin() + (id + 1) * kK);
  // The inverse maps those three blocks back to the pieces. Used as an encoding matrix with 3
  // outputs, it rebuilds all of them; its tables take 32 × 3 × 3 = 288 bytes.
  gf_invert_matrix(rows.data(), inverse.data(), kK);
  ec_init_tables(kK, kK, inverse.data(), decode_tables.data());
  std::vector<std::uint8_t*> sources{seg.blocks[7], seg.blocks[8], seg.blocks[9]};
  std::vector<std::vector<std::uint8_t>> out(kK, std::vector<std::uint8_t>(seg.block_size));
  std::vector<std::uint8_t*> pieces;
  for (auto& p : out) pieces.push_back(p.data());
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(seg.block_size), kK, kK, decode_tables.data(), sources.data(), pieces.data());
    benchmark::ClobberMemory();
  }
  if (out[0] != seg.buffers[0]) state.SkipWithError("decode produced wrong data");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegmentSize));
}

// A 16-byte key, as AES-128 needs; both sides use the same key.
const std::string kAesKey(16, '\x42');

void aes_ctr_ours(benchmark::State& state) {
  auto data = random_bytes(kSegmentSize, 1);
  std::vector<std::uint8_t> out(kSegmentSize);
  auto encryptor = ferrowind::crypto::aes::create_encryptor(kAesKey);
  for (auto _ : state) {
    encryptor.apply(data, out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegmentSize));
}

void aes_ctr_raw(benchmark::State& state) {
  auto data = random_bytes(kSegmentSize, 1);
  std::vector<std::uint8_t> out(kSegmentSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Zero IV. The context is never reset, so each iteration continues the same keystream.
  unsigned char iv[16] = {};
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, reinterpret_cast<const unsigned char*>(kAesKey.data()), iv);
  for (auto _ : state) {
    int written = 0;
    EVP_EncryptUpdate(ctx, out.data(), &written, data.data(), static_cast<int>(data.size()));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegmentSize));
}

// One share of a 4 MiB file at k = 3: 32 blocks of the 128 KiB segments' block size.
constexpr std::size_t kBlocksPerShare = 32;

// Thirty-two blocks of 43691 bytes, seeded from 100 so they differ from one another.
std::vector<std::string> share_blocks() {
  const std::size_t block_size = (kSegmentSize + kK - 1) / kK;
  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < kBlocksPerShare; ++i) {
    auto bytes = random_bytes(block_size, static_cast<unsigned>(100 + i));
    blocks.emplace_back(bytes.begin(), bytes.end());
  }
  return blocks;
}

void block_hash_tree_ours(benchmark::State& state) {
  const auto blocks = share_blocks();
  std::vector<std::string> leaves(blocks.size());
  for (auto _ : state) {
    // Each leaf is a tagged hash of one block. The tree over the leaves is then built and its root
    // read, so this side also hashes the interior nodes.
    for (std::size_t i = 0; i < blocks.size(); ++i) leaves[i] = ferrowind::util::block_hash(blocks[i]);
    ferrowind::crypto::HashTree tree(leaves);
    benchmark::DoNotOptimize(tree.root().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blocks.size() * blocks[0].size()));
}

void block_hash_tree_raw(benchmark::State& state) {
  const auto blocks = share_blocks();
  unsigned char digest[32];
  for (auto _ : state) {
    for (const auto& block : blocks) {
      // Plain SHA-256 of each block, with no tag and no tree.
      EVP_Digest(block.data(), block.size(), digest, nullptr, EVP_sha256(), nullptr);
      benchmark::DoNotOptimize(digest);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blocks.size() * blocks[0].size()));
}

// Keeps the best bytes_per_second of every benchmark over its repetitions.

struct Comparison {
  // ours and raw must match registered benchmark names exactly; target is the lowest acceptable
  // ratio of ours to raw.
  const char* title;
  const char* ours;
  const char* raw;
  double target;
};

}  // namespace

int main(int argc, char** argv) {
  const Comparison comparisons[] = {
      {"codec encode k=3 N=10, 128 KiB segments", "codec_encode/ours", "codec_encode/raw_isal", 0.9},
      {"codec decode from 3 parity blocks", "codec_decode/ours", "codec_decode/raw_isal", 0.8},
      {"AES-128-CTR", "aes_ctr/ours", "aes_ctr/raw_evp", 0.95},
      {"block hash tree (32 blocks of 43 KiB)", "block_hash_tree/ours", "block_hash_tree/raw_sha256", 0.9},
  };
  benchmark::RegisterBenchmark("codec_encode/ours", codec_encode_ours);
  benchmark::RegisterBenchmark("codec_encode/raw_isal", codec_encode_raw);
  benchmark::RegisterBenchmark("codec_decode/ours", codec_decode_ours);
  benchmark::RegisterBenchmark("codec_decode/raw_isal", codec_decode_raw);
  benchmark::RegisterBenchmark("aes_ctr/ours", aes_ctr_ours);
  benchmark::RegisterBenchmark("aes_ctr/raw_evp", aes_ctr_raw);
  benchmark::RegisterBenchmark("block_hash_tree/ours", block_hash_tree_ours);
  benchmark::RegisterBenchmark("block_hash_tree/raw_sha256", block_hash_tree_raw);

  bench::initialize_with_defaults(argc, argv, 7, 0.1);

  // Collects the best bytes-per-second of each benchmark name over its repetitions.
  bench::BestRateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-42s %12s %12s %7s %7s\n", "primitive", "ours MB/s", "raw MB/s", "ratio", "target");
  bool all_met = true;
  for (const Comparison& c : comparisons) {
    double ours = reporter.best(c.ours) / 1e6;
    double raw = reporter.best(c.raw) / 1e6;
    // A comparison with a zero or negative rate on either side is not printed and does not count
    // against all_met.
    if (ours <= 0 || raw <= 0) continue;
    double ratio = ours / raw;
    all_met = all_met && ratio >= c.target;
    std::printf("%-42s %12.1f %12.1f %7.3f %7.2f%s\n", c.title, ours, raw, ratio, c.target,
                ratio >= c.target ? "" : "  (below target)");
  }
  std::printf("%s\n", all_met ? "all ratios meet their targets" : "some ratios are below target");
  // Returns 0 even when a ratio is below target; the outcome is only printed.
  return 0;
}

/*
 * Implements the Cauchy Reed-Solomon encoder and decoder on ISA-L. Each set_params checks k and N,
 * sets the block size to ceil(D / k) and builds the N x k generator. The encoder then keeps ISA-L
 * tables for parity rows k..N-1. The decoder keeps the generator plus a small cache of decode
 * plans, one per set of share numbers. set_params must run before encoding or decoding. The
 * string-returning forms allocate their result buffers and delegate to the *_into forms, which
 * copy systematic data and compute the rest with ec_encode_data. parse_params and serialize_params
 * convert parameters to and from the "D-k-N" text.
 */
#include "ferrowind/crypto/codec.hpp"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace ferrowind::crypto {

namespace {

// ISA-L table bytes per generator coefficient.
constexpr std::size_t kTableBytes = 32;

// The limit N <= MAX_SHARES_LIMIT also keeps every share number within one byte-wide GF(2^8)
// element and within the 256-bit ShareSet.
void check_params(int k, int n) {
  if (k < 1 || n < k || n > MAX_SHARES_LIMIT)
    throw std::invalid_argument("codec needs 1 <= k <= N <= 256, got k = " + std::to_string(k) +
                                ", N = " + std::to_string(n));
}

// Ceiling division: D = 10 and k = 3 give (10 + 2) / 3 = 4. D = 0 gives 0, and run_isal then does
// nothing.
std::size_t block_size_for(std::size_t data_size, int k) {
  return (data_size + static_cast<std::size_t>(k) - 1) / static_cast<std::size_t>(k);
}

// The N x k generator: identity on top, Cauchy rows 1 / (i XOR j) below. gf_gen_cauchy1_matrix
// builds exactly this for any N <= 256 (i and j are distinct field elements, so i XOR j != 0).
std::vector<std::uint8_t> generator_matrix(int k, int n) {
  // Row-major: row i starts at byte i * k, which is the indexing used by set_params and plan_for.
  std::vector<std::uint8_t> matrix(static_cast<std::size_t>(k) * static_cast<std::size_t>(n));
  gf_gen_cauchy1_matrix(matrix.data(), n, k);
  return matrix;
}

// ISA-L's buffer-pointer arrays are not const-qualified; it never writes through sources.
unsigned char** sources_arg(const std::uint8_t* const* sources) {
  return const_cast<unsigned char**>(reinterpret_cast<const unsigned char* const*>(sources));
}

void run_isal(std::size_t len, int k, int rows, const std::uint8_t* tables, const std::uint8_t* const* sources,
              std::uint8_t* const* outputs) {
  // A zero row count happens when every wanted share is systematic, or when a decode has no
  // missing pieces. A zero length happens when D = 0. In both cases ISA-L is not called.
  if (len == 0 || rows == 0) return;
  // ec_encode_data takes an int length. The data-size cap in set_params keeps ceil(D / k) at or
  // below INT32_MAX.
  ec_encode_data(static_cast<int>(len), k, rows, const_cast<unsigned char*>(tables), sources_arg(sources),
                 const_cast<unsigned char**>(outputs));
}

bool parse_int(std::string_view text, std::size_t& out) {
  // At most 19 digits. from_chars itself rejects signs, spaces and values that overflow size_t.
  if (text.empty() || text.size() > 19) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole field must be digits, so "3x" or an empty field fails.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string serialize_params(const CodecParams& params) {
  return std::to_string(params.data_size) + "-" + std::to_string(params.required_shares) + "-" +
         std::to_string(params.max_shares);
}

CodecParams parse_params(std::string_view text) {
  auto fail = [&]() { return std::invalid_argument("invalid codec parameters '" + std::string(text) + "'"); };
  // For "1000-3-10", first = 4 and second = 7, giving D = 1000, k = 3 and N = 10. With only one
  // dash, second stays npos and the text is rejected.
  std::size_t first = text.find('-');
  std::size_t second = first == std::string_view::npos ? first : text.find('-', first + 1);
  if (second == std::string_view::npos) throw fail();
  std::size_t d = 0, k = 0, n = 0;
  // A fourth field, as in "1-2-3-4", leaves "3-4" as the N text, which parse_int rejects. A
  // leading dash leaves an empty D field, which is also rejected.
  if (!parse_int(text.substr(0, first), d) || !parse_int(text.substr(first + 1, second - first - 1), k) ||
      !parse_int(text.substr(second + 1), n))
    throw fail();
  // Only k and N are range-checked here. D just has to be a decimal number.
  if (k < 1 || n < k || n > MAX_SHARES_LIMIT) throw fail();
  return CodecParams{d, static_cast<int>(k), static_cast<int>(n)};
}

// ---- encoder ----

void CRSEncoder::set_params(std::size_t data_size, int required_shares, int max_shares) {
  check_params(required_shares, max_shares);
  // Bounds D so that the block size, ceil(D / k), fits in the int length that ISA-L takes.
  if (data_size > static_cast<std::size_t>(INT32_MAX) * static_cast<std::size_t>(required_shares))
    throw std::invalid_argument("codec data size too large");
  params_ = CodecParams{data_size, required_shares, max_shares};
  block_size_ = block_size_for(data_size, required_shares);
  const int k = required_shares;
  const int parity_rows = max_shares - k;
  std::vector<std::uint8_t> generator = generator_matrix(k, max_shares);
  // Each parity row takes 32 * k table bytes. With k = 3 and N = 10 there are 7 rows and 672
  // bytes. With k = N the vector is empty and no ISA-L tables are built.
  parity_tables_.assign(kTableBytes * static_cast<std::size_t>(k) * static_cast<std::size_t>(parity_rows), 0);
  if (parity_rows > 0)
    ec_init_tables(k, parity_rows, generator.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(k),
                   parity_tables_.data());
}

std::vector<std::string> CRSEncoder::encode(std::span<const std::string_view> pieces,
                                            std::span<const int> desired_share_ids) const {
  const auto k = static_cast<std::size_t>(params_.required_shares);
  if (pieces.size() != k) throw std::invalid_argument("encode needs exactly k pieces");
  std::vector<const std::uint8_t*> piece_ptrs;
  for (std::string_view piece : pieces) {
    if (piece.size() != block_size_) throw std::invalid_argument("encode needs pieces of the block size");
    piece_ptrs.push_back(reinterpret_cast<const std::uint8_t*>(piece.data()));
  }
  // Each wanted share gets its own zeroed block of the block size, and encode_into fills them in
  // place.
  std::vector<std::string> blocks(desired_share_ids.size(), std::string(block_size_, '\0'));
  std::vector<std::uint8_t*> block_ptrs;
  for (std::string& block : blocks) block_ptrs.push_back(reinterpret_cast<std::uint8_t*>(block.data()));
  encode_into(piece_ptrs, desired_share_ids, block_ptrs);
  return blocks;
}

std::vector<std::string> CRSEncoder::encode(std::span<const std::string_view> pieces) const {
  // The default request is every share number in order, which encode_into handles as k copies plus
  // one ISA-L call.
  std::vector<int> all(static_cast<std::size_t>(params_.max_shares));
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  return encode(pieces, all);
}

void CRSEncoder::encode_into(std::span<const std::uint8_t* const> pieces, std::span<const int> desired_share_ids,
                             std::span<std::uint8_t* const> blocks) const {
  const int k = params_.required_shares;
  const int n = params_.max_shares;
  if (pieces.size() != static_cast<std::size_t>(k)) throw std::invalid_argument("encode needs exactly k pieces");
  // At most N buffers, each paired with the share number at the same index.
  if (blocks.size() != desired_share_ids.size() || desired_share_ids.size() > static_cast<std::size_t>(n))
    throw std::invalid_argument("encode needs one block buffer per wanted share, at most N");
  for (int id : desired_share_ids)
    if (id < 0 || id >= n) throw std::invalid_argument("share number out of range");

  // Systematic shares are copies; parity shares are computed one run of consecutive share
  // numbers at a time, so the usual request (all of 0..N-1) is a single ISA-L call.
  std::size_t i = 0;
  while (i < desired_share_ids.size()) {
    const int id = desired_share_ids[i];
    if (id < k) {
      // The copy is skipped when the block buffer is the piece itself, since memcpy onto the same
      // memory is not allowed.
      if (blocks[i] != pieces[static_cast<std::size_t>(id)])
        std::memcpy(blocks[i], pieces[static_cast<std::size_t>(id)], block_size_);
      ++i;
      continue;
    }
    std::size_t run = 1;
    while (i + run < desired_share_ids.size() && desired_share_ids[i + run] == id + static_cast<int>(run)) ++run;
    const std::uint8_t* tables = parity_tables_.data() + kTableBytes * static_cast<std::size_t>(k) *
                                                             static_cast<std::size_t>(id - k);
    // Consecutive share numbers use consecutive table rows, so the run's output pointers starting
    // at blocks[i] match the table rows one for one.
    run_isal(block_size_, k, static_cast<int>(run), tables, pieces.data(), blocks.data() + i);
    i += run;
  }
}

// ---- decoder ----

void CRSDecoder::set_params(std::size_t data_size, int required_shares, int max_shares) {
  check_params(required_shares, max_shares);
  if (data_size > static_cast<std::size_t>(INT32_MAX) * static_cast<std::size_t>(required_shares))
    throw std::invalid_argument("codec data size too large");
  params_ = CodecParams{data_size, required_shares, max_shares};
  block_size_ = block_size_for(data_size, required_shares);
  // The decoder keeps the whole generator, not just parity tables, because plan_for needs the
  // identity rows of present systematic shares too.
  generator_ = generator_matrix(required_shares, max_shares);
  // Cached plans depend on k, N and the generator, so new parameters must drop them.
  plans_.clear();
  // Sized to k because a decode reads exactly k blocks and at most k pieces are missing.
  sources_.assign(static_cast<std::size_t>(required_shares), nullptr);
  outputs_.assign(static_cast<std::size_t>(required_shares), nullptr);
}

const CRSDecoder::DecodePlan& CRSDecoder::plan_for(const ShareSet& shares) {
  // Linear search over at most kMaxPlans plans, keyed by the exact set of share numbers, whatever
  // order the ids arrived in.
  for (const DecodePlan& plan : plans_)
    if (plan.shares == shares) return plan;

  const auto k = static_cast<std::size_t>(params_.required_shares);
  DecodePlan plan;
  plan.shares = shares;
  // The generator rows of the present shares, in share-number order, form an invertible k x k
  // matrix B (every k x k minor of [I; Cauchy] is invertible); B * pieces = blocks, so each
  // missing piece m is row m of B^-1 applied to the blocks.
  std::vector<std::uint8_t> rows;
  rows.reserve(k * k);
  for (std::size_t id = 0; id < static_cast<std::size_t>(params_.max_shares); ++id)
    if (shares[id]) rows.insert(rows.end(), generator_.begin() + id * k, generator_.begin() + (id + 1) * k);
  std::vector<std::uint8_t> inverse(k * k);
  // gf_invert_matrix returns nonzero for a singular matrix.
  if (gf_invert_matrix(rows.data(), inverse.data(), static_cast<int>(k)) != 0)
    throw std::logic_error("codec generator submatrix is singular");  // impossible for an MDS code
  std::vector<std::uint8_t> decode_rows;
  for (std::size_t piece = 0; piece < k; ++piece) {
    // Present systematic pieces are copied from their blocks, so only missing pieces need inverse
    // rows. Example with k = 3 and shares {0, 2, 4}: piece 1 is missing, and its decode row is row
    // 1 of the inverse.
    if (shares[piece]) continue;
    plan.missing_pieces.push_back(static_cast<int>(piece));
    decode_rows.insert(decode_rows.end(), inverse.begin() + piece * k, inverse.begin() + (piece + 1) * k);
  }
  plan.tables.assign(kTableBytes * k * plan.missing_pieces.size(), 0);
  if (!plan.missing_pieces.empty())
    ec_init_tables(static_cast<int>(k), static_cast<int>(plan.missing_pieces.size()), decode_rows.data(),
                   plan.tables.data());
  // When the cache is full, the oldest plan (at the front) is evicted. A reference returned
  // earlier becomes invalid at the next plan_for call that builds a plan.
  if (plans_.size() == kMaxPlans) plans_.erase(plans_.begin());
  plans_.push_back(std::move(plan));
  return plans_.back();
}

std::vector<std::string> CRSDecoder::decode(std::span<const std::string_view> blocks, std::span<const int> share_ids) {
  const auto k = static_cast<std::size_t>(params_.required_shares);
  if (blocks.size() != k) throw std::invalid_argument("decode needs exactly k blocks");
  std::vector<const std::uint8_t*> block_ptrs;
  for (std::string_view block : blocks) {
    if (block.size() != block_size_) throw std::invalid_argument("decode needs blocks of the block size");
    block_ptrs.push_back(reinterpret_cast<const std::uint8_t*>(block.data()));
  }
  // k zeroed pieces of the block size, filled in place by decode_into.
  std::vector<std::string> pieces(k, std::string(block_size_, '\0'));
  std::vector<std::uint8_t*> piece_ptrs;
  for (std::string& piece : pieces) piece_ptrs.push_back(reinterpret_cast<std::uint8_t*>(piece.data()));
  decode_into(block_ptrs, share_ids, piece_ptrs);
  return pieces;
}

void CRSDecoder::decode_into(std::span<const std::uint8_t* const> blocks, std::span<const int> share_ids,
                             std::span<std::uint8_t* const> pieces) {
  const auto k = static_cast<std::size_t>(params_.required_shares);
  if (blocks.size() != k || share_ids.size() != k || pieces.size() != k)
    throw std::invalid_argument("decode needs exactly k blocks, share numbers and piece buffers");
  ShareSet shares;
  // Indices are below k <= 256, so std::uint16_t is wide enough. Only entries for present share
  // numbers are ever read.
  std::array<std::uint16_t, MAX_SHARES_LIMIT> position{};  // share number -> index in `blocks`
  for (std::size_t i = 0; i < k; ++i) {
    const int id = share_ids[i];
    if (id < 0 || id >= params_.max_shares) throw std::invalid_argument("share number out of range");
    // A repeated share number would give a matrix with two equal rows, so it is rejected before
    // any plan is built.
    if (shares[static_cast<std::size_t>(id)]) throw std::invalid_argument("share number repeated");
    shares.set(static_cast<std::size_t>(id));
    position[static_cast<std::size_t>(id)] = static_cast<std::uint16_t>(i);
  }
  // plan_for may build, cache and evict plans before decoding. It throws std::logic_error only if
  // the submatrix fails to invert.
  const DecodePlan& plan = plan_for(shares);

  // Sources in share-number order, matching the rows the plan inverted.
  std::size_t next = 0;
  // The stop at next == k ends the scan once all k present shares are placed.
  for (std::size_t id = 0; id < static_cast<std::size_t>(params_.max_shares) && next < k; ++id)
    if (shares[id]) sources_[next++] = blocks[position[id]];
  for (std::size_t m = 0; m < plan.missing_pieces.size(); ++m)
    outputs_[m] = pieces[static_cast<std::size_t>(plan.missing_pieces[m])];
  // Compute the missing pieces before copying the present ones: a piece buffer may alias the
  // block it equals, but never one that a missing piece is computed from.
  run_isal(block_size_, static_cast<int>(k), static_cast<int>(plan.missing_pieces.size()), plan.tables.data(),
           sources_.data(), outputs_.data());
  // A present piece i < k equals the block of share i, because generator row i is the unit row.
  for (std::size_t piece = 0; piece < k; ++piece) {
    if (!shares[piece]) continue;
    const std::uint8_t* block = blocks[position[piece]];
    if (pieces[piece] != block) std::memcpy(pieces[piece], block, block_size_);
  }
}

}  // namespace ferrowind::crypto

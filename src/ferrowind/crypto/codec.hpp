#pragma once
// The erasure codec: a systematic maximum-distance-separable code over GF(2^8) (Reed-Solomon
// with a Cauchy generator matrix, computed by Intel ISA-L) that turns k equal pieces of a
// segment into N blocks, any k of which give the pieces back, for 1 <= k <= N <= 256.
//
// Generator: row i of the N x k matrix is the unit row e_i for i < k (so block i is piece i),
// and 1 / (i XOR j) in GF(2^8) (polynomial 0x11d) in column j for i >= k. Stored shares can
// only be decoded by this exact matrix; it must never change.
//
// Encoding and decoding are synchronous, pure CPU work: a caller that must not block its
// event loop runs them on the worker pool. An encoder or decoder object serves every segment
// of one size and is used by one thread at a time. The *_into forms write into caller-owned
// buffers and allocate nothing once the share-number set has been seen (decode tables are
// computed once per set of share numbers and kept).
//
// Piece, block and share-number lists of the wrong length or size, share numbers out of range
// or repeated, are programming faults of the caller (the downloader validates what servers
// send before decoding); they throw std::invalid_argument rather than corrupt memory.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowind::crypto {

inline constexpr std::string_view ENCODER_TYPE = "crs";
inline constexpr int MAX_SHARES_LIMIT = 256;

struct CodecParams {
  std::size_t data_size = 0;  // D: the segment size as the codec sees it
  int required_shares = 0;    // k
  int max_shares = 0;         // N
  bool operator==(const CodecParams&) const = default;
};

// "D-k-N" in decimal, as stored in the URI extension block.
std::string serialize_params(const CodecParams& params);

// Parses "D-k-N". The text comes from stored data: anything but three decimal integers with
// 1 <= k <= N <= 256 throws std::invalid_argument "invalid codec parameters '<text>'".
CodecParams parse_params(std::string_view text);

class CRSEncoder {
 public:
  // Sets D, k and N; 1 <= k <= N <= 256 (else std::invalid_argument). Precomputes the
  // encoding tables of every parity row.
  void set_params(std::size_t data_size, int required_shares, int max_shares);

  CodecParams get_params() const { return params_; }
  std::string_view get_encoder_type() const { return ENCODER_TYPE; }
  std::string get_serialized_params() const { return serialize_params(params_); }
  // ceil(D / k): the size of every piece and block.
  std::size_t get_block_size() const { return block_size_; }

  // Encodes exactly k pieces of exactly the block size into one block per wanted share
  // number, in the order of `desired_share_ids` (default: 0 to N - 1).
  std::vector<std::string> encode(std::span<const std::string_view> pieces,
                                  std::span<const int> desired_share_ids) const;
  std::vector<std::string> encode(std::span<const std::string_view> pieces) const;

  // The allocation-free form: blocks[i] (block-size bytes each) receives the block of share
  // desired_share_ids[i]. A block buffer may be the very piece it equals (share i < k).
  void encode_into(std::span<const std::uint8_t* const> pieces, std::span<const int> desired_share_ids,
                   std::span<std::uint8_t* const> blocks) const;

 private:
  CodecParams params_;
  std::size_t block_size_ = 0;
  std::vector<std::uint8_t> parity_tables_;  // ISA-L tables of rows k..N-1, 32 * k bytes per row
};

class CRSDecoder {
 public:
  // Must equal the encoder's parameters. 1 <= k <= N <= 256 (else std::invalid_argument).
  void set_params(std::size_t data_size, int required_shares, int max_shares);

  int get_needed_shares() const { return params_.required_shares; }
  std::size_t get_block_size() const { return block_size_; }

  // Decodes exactly k blocks of the block size with their distinct share numbers, in any
  // order, into the k pieces in order; their concatenation is the padded segment.
  std::vector<std::string> decode(std::span<const std::string_view> blocks, std::span<const int> share_ids);

  // The allocation-free form (once the set of share numbers has been seen): pieces[i]
  // (block-size bytes each) receives piece i. Piece buffers must not overlap block buffers,
  // except that a piece buffer may be the very block it equals.
  void decode_into(std::span<const std::uint8_t* const> blocks, std::span<const int> share_ids,
                   std::span<std::uint8_t* const> pieces);

 private:
  using ShareSet = std::bitset<MAX_SHARES_LIMIT>;
  // How to rebuild the pieces from one set of share numbers.
  struct DecodePlan {
    ShareSet shares;
    std::vector<int> missing_pieces;     // piece numbers < k not among the shares
    std::vector<std::uint8_t> tables;    // ISA-L tables of the inverse rows of those pieces
  };
  // Downloads switch share sets rarely (a server lost); keep a few plans.
  static constexpr std::size_t kMaxPlans = 8;

  const DecodePlan& plan_for(const ShareSet& shares);

  CodecParams params_;
  std::size_t block_size_ = 0;
  std::vector<std::uint8_t> generator_;  // N x k
  std::vector<DecodePlan> plans_;        // most recently built last
  // Scratch sized at set_params so that decoding allocates nothing.
  std::vector<const std::uint8_t*> sources_;
  std::vector<std::uint8_t*> outputs_;
};

}  // namespace ferrowind::crypto

#pragma once
// The convergent key of a file, hashed incrementally: what it is hashed from besides the
// file's bytes (ConvergentKeyInput), the hasher, and a key hashed ahead of an upload with what
// it was hashed from (PrecomputedKey), which an Uploadable takes in place of its key pass.
//
// A key hashed ahead is only as good as the promise that it covers exactly the bytes the
// upload reads, with the parameters and secret the upload uses: the uploadable compares all
// of them (and the number of bytes) before it takes the key, and makes its own pass when any
// differs.

#include "ferrowind/util/hashutil.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace ferrowind::upload {

// What enters the convergence hasher besides the bytes: k, N, the segment size and the
// convergence secret (the secret is in memory only; never logged).
struct ConvergentKeyInput {
  int needed_shares = 0;
  int total_shares = 0;
  std::uint64_t segment_size = 0;
  std::string convergence;

  bool operator==(const ConvergentKeyInput&) const = default;
};

// A convergent key of `size` bytes hashed with `input`.
struct PrecomputedKey {
  ConvergentKeyInput input;
  std::uint64_t size = 0;
  std::string key;  // 16 bytes
};

// Hashes a file's bytes in order, in pieces of any size. Not thread-safe: one thread at a
// time (a worker job after another is fine).
class ConvergentKeyHasher {
 public:
  // Throws util::InvalidValueError for k or N out of range (the derivation's texts).
  explicit ConvergentKeyHasher(ConvergentKeyInput input);
  void update(std::span<const std::uint8_t> bytes);
  std::uint64_t hashed() const { return hashed_; }
  // The key of everything fed; once.
  PrecomputedKey finish();

 private:
  ConvergentKeyInput input_;
  util::TaggedHasher hasher_;
  std::uint64_t hashed_ = 0;
};

}  // namespace ferrowind::upload

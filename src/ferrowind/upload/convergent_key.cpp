/*
 * Feeds a file's bytes to a convergence hasher set up from k, N, segment size and secret, and
 * counts them, so that finish returns the 16-byte key together with the inputs and byte count an
 * uploadable compares.
 */
#include "ferrowind/upload/convergent_key.hpp"

#include "ferrowind/util/assert.hpp"

namespace ferrowind::upload {

ConvergentKeyHasher::ConvergentKeyHasher(ConvergentKeyInput input)
    : input_(std::move(input)),
      hasher_(util::convergence_hasher(input_.needed_shares, input_.total_shares,
                                       input_.segment_size, input_.convergence)) {}

void ConvergentKeyHasher::update(std::span<const std::uint8_t> bytes) {
  hasher_.update(bytes);
  hashed_ += bytes.size();
}

PrecomputedKey ConvergentKeyHasher::finish() {
  PrecomputedKey result{input_, hashed_, hasher_.digest()};
  FERROWIND_ASSERT(result.key.size() == 16);
  return result;
}

}  // namespace ferrowind::upload

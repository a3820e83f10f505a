// Arbitrary bytes as one share of a file (k = 2, N = 3, 100 bytes) served to the share
// reader (on servers with and without tolerance of reads past the end), every segment asked
// for in turn: each step ends in an outcome or asks for ranges
// inside what it bounded, never a crash, a hang or an unbounded request. The cap's UEB hash
// is taken from the bytes where the share says its UEB is, so that fuzzed shares get past
// the UEB check and reach the hash chains and blocks.

#include "ferrowind/download/share.hpp"
#include "ferrowind/util/hashutil.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace ferrowind::download;

std::uint64_t be(std::string_view b) {
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// The UEB bytes the share claims, or "".
std::string claimed_ueb(std::string_view share) {
  if (share.size() < 4) return {};
  const std::uint64_t version = be(share.substr(0, 4));
  const std::size_t width = version == 1 ? 4 : 8;
  const std::size_t at = version == 1 ? 32 : 60;
  if ((version != 1 && version != 2) || share.size() < at + width) return {};
  const std::uint64_t offset = be(share.substr(at, width));
  if (offset > share.size() || share.size() - offset < width) return {};
  const std::uint64_t length = be(share.substr(offset, width));
  if (length > share.size() - offset - width) return {};
  return std::string(share.substr(offset + width, length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view share(reinterpret_cast<const char*>(data), size);
  FileParams params{std::string(16, 's'), ferrowind::util::uri_extension_hash(claimed_ueb(share)), 2, 3, 100};
  auto file = std::make_shared<FileState>(params);
  // Odd sizes play a server that tolerates reads past the end (speculative first reads).
  Share reader(ShareSource{nullptr, "server", "s", (size & 1) != 0}, static_cast<int>(size % 3), file,
               std::make_shared<CommonShare>(), 0);
  for (std::uint64_t segnum = 0; segnum < 4; ++segnum) {
    for (int round = 0;; ++round) {
      if (round > 64) std::abort();  // every round must make progress
      Share::Step step = reader.satisfy(segnum, LookAhead{size % 4, size % 64});  // with and without look-ahead
      if (step.outcome) break;
      if (step.needed.empty()) std::abort();
      for (const Range& r : step.needed) {
        if (r.length > 4096) std::abort();  // no genuine share of this file needs more
        reader.got_data(r, r.start >= share.size() ? std::string_view() : share.substr(r.start, r.length));
      }
    }
  }
  return 0;
}

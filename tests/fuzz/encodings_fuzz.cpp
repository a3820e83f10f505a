// Base-32 and netstring decoding over arbitrary bytes: text that passes the validity checks
// decodes, canonical text round-trips, and malformed netstrings fail with a UtilError only.

#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/errors.hpp"
#include "ferrowind/util/netstring.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace ferrowind::util;

void require(bool condition) {
  if (!condition) std::abort();
}

void fuzz_base32(std::string_view input) {
  require(b2a(a2b(b2a(input))) == b2a(input));
  require(a2b(b2a(input)) == input);
  const std::optional<std::string> decoded = try_a2b(input);
  require(decoded.has_value() == could_be_base32_encoded(input));
  if (is_canonical_base32(input)) {
    require(decoded.has_value());
    require(b2a(*decoded) == input);
  }
  if (const auto si = try_si_a2b(input)) require(si->size() == 16 && si_b2a(*si) == input);
  // One accepted text per value: whatever the sized decoder accepts is what b2a writes.
  if (const auto key = try_a2b_of_size(input, 32)) require(key->size() == 32 && b2a(*key) == input);
}

// First byte: count of netstrings; second: trailer length taken from the end of the data.
void fuzz_netstring(std::string_view input) {
  if (input.size() < 2) return;
  const std::size_t count = static_cast<unsigned char>(input[0]) % 8;
  const std::size_t trailer_length = static_cast<unsigned char>(input[1]) % 4;
  const std::string_view data = input.substr(2);
  std::optional<std::string_view> trailer;
  if (trailer_length != 3 && trailer_length <= data.size()) {
    trailer = data.substr(data.size() - trailer_length);
  }
  try {
    const SplitNetstrings result = split_netstring(data, count, 0, trailer);
    require(result.position <= data.size());
    require(count == 0 || result.strings.size() == count);
    // Lengths may carry leading zeros ("00:," is the empty string), so the data is at least
    // as long as the canonical framing of what was read, and holds each body in order.
    std::string reframed;
    std::size_t at = 0;
    for (const std::string& s : result.strings) {
      append_netstring(reframed, s);
      at = data.find(':', at) + 1;
      require(data.substr(at, s.size()) == s && data[at + s.size()] == ',');
      at += s.size() + 1;
    }
    const std::size_t trailer_size = trailer ? trailer->size() : 0;
    require(reframed.size() + trailer_size <= result.position);
    require(at + trailer_size == result.position);
  } catch (const UtilError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz_base32(input);
  fuzz_netstring(input);
  return 0;
}

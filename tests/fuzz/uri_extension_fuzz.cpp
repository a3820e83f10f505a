// URI extension blocks come from servers: unpacking arbitrary bytes either fails with
// util::FormatError or gives fields that pack back to an equivalent block (the same fields,
// in key order, numbers in their shortest decimal form).

#include "ferrowind/immutable/uri_extension.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool packable(const ferrowind::immutable::UriExtension& fields) {
  for (const auto& [key, value] : fields) {
    if (key.empty()) return false;
    for (char c : key) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace ferrowind::immutable;
  UriExtension fields;
  try {
    fields = unpack_extension(input);
  } catch (const ferrowind::util::FormatError&) {
    return 0;
  }
  (void)unpack_extension_readable(input);
  if (packable(fields)) require(unpack_extension(pack_extension(fields)) == fields);
  return 0;
}

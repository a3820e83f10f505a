// A multipart/form-data body from an HTTP client: the first line of the input is the
// content-type header, the rest the body. Parsing answers parts that lie inside the body (with
// the inline value equal to those bytes) or refuses with a WebError.

#include "ferrowind/web/http_parsing.hpp"
#include "ferrowind/web/limits.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ferrowind::web;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view type = input.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  try {
    const auto boundary = multipart_boundary(type);
    if (!boundary) {
      (void)parse_urlencoded_form(body);
      return 0;
    }
    const MemoryBodySource source(body);
    const auto parts = parse_multipart(source, *boundary);
    require(parts.size() <= MAX_FORM_PARTS);
    for (const auto& part : parts) {
      require(part.offset <= body.size() && part.length <= body.size() - part.offset);
      if (part.value) require(*part.value == body.substr(part.offset, part.length));
      else require(part.length > MAX_INLINE_FIELD);
    }
  } catch (const WebError& e) {
    require(e.code() == 400);
  }
  return 0;
}

// What HTTP clients put in a request line and its headers: query strings and urlencoded forms,
// "Range" headers, and the URI the access log shows. The parsers answer or refuse with a
// WebError; a resolved range lies inside the file; a censored URI under /uri/, /cap/, /file/
// or /named/ keeps nothing of its path after the first segment, and a "uri=" argument keeps no
// value.

#include "ferrowind/web/http_parsing.hpp"
#include "ferrowind/web/limits.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace ferrowind::web;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_query(std::string_view text) {
  try {
    const ArgList args = parse_query(text);
    require(args.size() <= MAX_QUERY_ARGS);
  } catch (const WebError& e) {
    require(e.code() == 400);
  }
  require(percent_decode(percent_encode(text), false) == text);
}

void check_range(std::string_view text, std::uint64_t size) {
  const auto ranges = parse_range_header(text);
  if (!ranges) return;
  require(!ranges->empty() && ranges->size() <= MAX_RANGES);
  for (const auto& range : *ranges) {
    if (range.first && range.last) require(*range.first <= *range.last);
    const auto resolved = resolve_range(range, size);
    if (resolved) require(resolved->first <= resolved->last && resolved->last < size);
  }
}

void check_censor(std::string_view text) {
  const std::string out = censor_uri(text);
  const auto qmark = out.find('?');
  const std::string path = out.substr(0, qmark);
  for (const char* prefix : {"/uri/", "/cap/", "/file/", "/named/"}) {
    if (path.rfind(prefix, 0) == 0) require(path == std::string(prefix) + "[CENSORED]");
  }
  const auto input_qmark = text.find('?');
  if (input_qmark == std::string_view::npos) return;
  try {
    for (const auto& [name, value] : parse_query(text.substr(input_qmark + 1))) {
      if (name == "uri") {
        require(out.size() >= 14 && out.compare(out.size() - 14, 14, "uri=[CENSORED]") == 0);
        break;
      }
    }
  } catch (const WebError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_query(text);
  check_range(text, size);
  check_range(text, 0);
  check_censor(text);
  (void)html_escape(text);
  (void)attachment_disposition(text);
  return 0;
}

#pragma once
// Parsers of what HTTP clients send: query strings, form bodies (urlencoded and multipart),
// "Range" headers; and the text transformations of outside input: percent coding, HTML
// escaping, the censoring of capabilities in logged URIs, the download file name header.
//
// Every input here is untrusted. The parsers never read outside what they are given, meet
// the limits of limits.hpp before they size anything, and refuse malformed input with a
// WebError (400). Pure functions, any thread; the fuzz targets drive them directly.

#include "ferrowind/web/web_error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrowind::web {

// Arguments in order of appearance; a name may repeat. Blank values are kept.
using ArgList = std::vector<std::pair<std::string, std::string>>;

// "%41" -> "A"; a "%" not followed by two hex digits stays as it is; with `plus_is_space`,
// "+" becomes a blank (form and query coding).
std::string percent_decode(std::string_view text, bool plus_is_space);
// Every byte but letters, digits, "-._~" and those in `safe` as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view safe = "");

// "a=1&b=&c" -> (a, 1), (b, ""), (c, ""); names and values percent-decoded with "+" as blank;
// empty pieces ("a=1&&b=2") skipped. More than MAX_QUERY_ARGS pieces: WebError 400.
ArgList parse_query(std::string_view query);

// One range of a "Range: bytes=..." header: "a-b" (both), "a-" (first only), "-n" (suffix:
// the last n bytes).
struct ByteRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;
  std::optional<std::uint64_t> suffix;
  bool operator==(const ByteRange&) const = default;
};
// The ranges of a header whose unit is "bytes" and whose every range parses; none when the
// header must be ignored (another unit, a malformed range, an end before its start, more than
// MAX_RANGES ranges).
std::optional<std::vector<ByteRange>> parse_range_header(std::string_view value);

// The bytes [first, last] of a file of `size` bytes that `range` selects, start clamped to 0
// and end to the last byte; none when its first byte is at or beyond the end (416).
struct ResolvedRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const ResolvedRange&) const = default;
};
std::optional<ResolvedRange> resolve_range(const ByteRange& range, std::uint64_t size);

// The URI as the access log shows it: a path under "/uri/", "/cap/", "/file/" or "/named/"
// (the first segment compared after percent-decoding, as the resource tree compares it)
// becomes "/<segment>/[CENSORED]"; a query argument "uri=", wherever it appears, and
// everything after it becomes "uri=[CENSORED]".
std::string censor_uri(std::string_view uri);

// "&", "<", ">" and '"' as character references (attribute values are double-quoted).
std::string html_escape(std::string_view text);

// The "content-disposition" value of a download saved as `name`: attachment; filename="..."
// with '"' and '\' escaped by a backslash and control characters dropped.
std::string attachment_disposition(std::string_view name);

// Where multipart bodies are read from: memory or a spool file.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` from `offset`; precondition: offset + out.size() <= size().
  virtual void read(std::uint64_t offset, std::span<char> out) const = 0;
};

class MemoryBodySource final : public BodySource {
 public:
  explicit MemoryBodySource(std::string_view data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  void read(std::uint64_t offset, std::span<char> out) const override;

 private:
  std::string_view data_;
};

// One part of a form. Its content is [offset, offset + length) of the body; `value` holds it
// when it is at most MAX_INLINE_FIELD bytes.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::string> value;
};

// The "boundary" parameter of a "multipart/form-data" content type; none for another type.
// WebError 400 for a multipart type without a usable boundary (1 to 70 characters).
std::optional<std::string> multipart_boundary(std::string_view content_type);
// The parts of a multipart body. WebError 400 for a malformed body, more than
// MAX_FORM_PARTS parts or a part header block above MAX_PART_HEADER_BYTES.
std::vector<FormPart> parse_multipart(const BodySource& body, std::string_view boundary);
// The fields of an urlencoded body (as parse_query).
ArgList parse_urlencoded_form(std::string_view body);

// Lower-cases ASCII letters.
std::string ascii_lower(std::string_view text);
// Strips blanks, tabs and line ends at both ends.
std::string_view trim(std::string_view text);

}  // namespace ferrowind::web

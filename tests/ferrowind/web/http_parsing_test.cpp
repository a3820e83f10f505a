/*
 * Exercises request parsing: query strings, percent coding, and Range headers resolved against a
 * size. Also covers censoring capability strings in URIs, escaping for HTML and the
 * Content-Disposition header, and multipart/form-data bodies under the limits in limits.hpp. Many
 * cases pin what must be refused, so loosening any check shows up here as a failure.
 */
#include "ferrowind/web/http_parsing.hpp"
#include "ferrowind/web/limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrowind::web {
namespace {

TEST(QueryParsing, KeepsBlankValuesOrderAndRepeats) {
  // "b" with no equals sign gets an empty value and the empty segment from && is dropped. A plus
  // becomes a space, and names are percent-decoded as well as values, so %7a gives z.
  const ArgList args = parse_query("t=json&a=&b&a=2&&x=%41+b&%7a=1");
  const ArgList expected = {{"t", "json"}, {"a", ""}, {"b", ""}, {"a", "2"}, {"x", "A b"}, {"z", "1"}};
  EXPECT_EQ(args, expected);
  EXPECT_TRUE(parse_query("").empty());
}

TEST(QueryParsing, RefusesMoreThanTheArgumentLimit) {
  std::string query;
  // The loop writes MAX_QUERY_ARGS + 1 pairs, one over the limit.
  for (std::size_t i = 0; i <= MAX_QUERY_ARGS; ++i) query += "a=1&";
  EXPECT_THROW(parse_query(query), WebError);
}

TEST(PercentCoding, BadEscapesStayAndRoundTrip) {
  // Invalid or truncated escapes stay as written, and with the second argument false a plus stays
  // too.
  EXPECT_EQ(percent_decode("%zz%4", false), "%zz%4");
  EXPECT_EQ(percent_decode("a+b", false), "a+b");
  // Even with the second argument true, a lone percent sign is kept.
  EXPECT_EQ(percent_decode("%", true), "%");
  // Colons, spaces and slashes are all encoded.
  EXPECT_EQ(percent_encode("URI:CHK:a b/c"), "URI%3ACHK%3Aa%20b%2Fc");
  // The explicit length of 4 keeps the leading zero byte, and both it and 0xff survive the round
  // trip.
  EXPECT_EQ(percent_decode(percent_encode(std::string("\0\xff x", 4)), false), std::string("\0\xff x", 4));
}

// ignored means parse_range_header gives nothing. unsatisfiable means the range parses but
// resolve_range refuses it for that size. Otherwise first and last are inclusive byte offsets.
struct RangeCase {
  const char* header;
  std::uint64_t size;
  bool ignored;
  bool unsatisfiable;
  std::uint64_t first, last;
};

TEST(RangeHeader, CasesOfFirstRange) {
  // A suffix of 10 on a 5-byte file covers bytes 0 to 4. A start at or past the size, or a
  // zero-length suffix, is unsatisfiable. Bad syntax, a reversed range or an overflowing number
  // makes the whole header ignored instead.
  const std::vector<RangeCase> cases = {
      {"bytes=-10", 5, false, false, 0, 4},     // suffix longer than the file
      {"bytes=5-", 5, false, true, 0, 0},       // first byte at the end
      {"items=0-1", 5, true, false, 0, 0},      // another unit
      {"bytes=0-1", 5, false, false, 0, 1},
      {"bytes=2-100", 5, false, false, 2, 4},   // end clamped
      {"bytes=3-2", 5, true, false, 0, 0},      // end before start
      {"bytes=a-2", 5, true, false, 0, 0},
      {"bytes=1-2,x", 5, true, false, 0, 0},    // one bad range spoils the header
      {"bytes=1-2, 3-4", 5, false, false, 1, 2},  // only the first is served
      {"bytes=-0", 5, false, true, 0, 0},
      {"bytes=0-", 0, false, true, 0, 0},       // empty file
      {"bytes=", 5, true, false, 0, 0},
      {"bytes=99999999999999999999-", 5, true, false, 0, 0},
      {" Bytes = 1 - 3 ", 5, false, false, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto ranges = parse_range_header(c.header);
    if (c.ignored) {
      EXPECT_FALSE(ranges);
      continue;
    }
    ASSERT_TRUE(ranges);
    // Only the first range is resolved, matching the case where only the first is served.
    const auto resolved = resolve_range(ranges->front(), c.size);
    if (c.unsatisfiable) {
      EXPECT_FALSE(resolved);
    } else {
      ASSERT_TRUE(resolved);
      EXPECT_EQ(resolved->first, c.first);
      EXPECT_EQ(resolved->last, c.last);
    }
  }
}

TEST(RangeHeader, TooManyRangesAreIgnored) {
  std::string header = "bytes=0-0";
  // The initial range plus MAX_RANGES more is one over the limit, and the header is dropped whole.
  for (std::size_t i = 0; i < MAX_RANGES; ++i) header += ",0-0";
  EXPECT_FALSE(parse_range_header(header));
}

TEST(CensorUri, HidesCapabilitiesInPathsAndUriArguments) {
  // A path is decoded and doubled slashes are collapsed before matching. The segment after uri,
  // cap, file or named is then replaced along with the rest of the path, but the query is kept. In
  // the query, the uri argument's value is replaced and any arguments after it are dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/uri/URI:CHK:aaa:bbb:3:10:100", "/uri/[CENSORED]"},
      {"/uri/URI:CHK:aaa/sub?t=json", "/uri/[CENSORED]?t=json"},
      {"/cap/URI:LIT:abc", "/cap/[CENSORED]"},
      {"/file/URI:LIT:abc/name.txt", "/file/[CENSORED]"},
      {"/named/URI:LIT:abc/name.txt", "/named/[CENSORED]"},
      {"/%75ri/URI:LIT:abc", "/uri/[CENSORED]"},
      {"//uri/URI:LIT:abc", "/uri/[CENSORED]"},
      {"/uri?uri=URI:LIT:abc", "/uri?uri=[CENSORED]"},
      {"/uri?t=json&uri=URI:LIT:abc&x=1", "/uri?t=json&uri=[CENSORED]"},
      {"/uri?%75ri=URI:LIT:abc", "/uri?uri=[CENSORED]"},
      {"/uri", "/uri"},
      {"/status?t=json", "/status?t=json"},
      {"/", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(censor_uri(in), out) << in;
}

TEST(OutsideText, EscapedForHtmlAndTheDispositionHeader) {
  // The single quote is not escaped.
  EXPECT_EQ(html_escape("<a href=\"x\">&</a>'"), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;'");
  // Inside the filename, quote and backslash are escaped and CR, LF and DEL are removed. UTF-8
  // bytes pass through unchanged.
  EXPECT_EQ(attachment_disposition("a\"b\\c\r\nd\x7f.txt"), "attachment; filename=\"a\\\"b\\\\cd.txt\"");
  EXPECT_EQ(attachment_disposition("r\xc3\xa9sum\xc3\xa9.pdf"), "attachment; filename=\"r\xc3\xa9sum\xc3\xa9.pdf\"");
}

TEST(Multipart, PartsWithNamesFilenamesAndBinaryContent) {
  // The content holds a CRLF, a line that looks like a delimiter, a zero byte and 0xff; the length
  // of 24 keeps all of them.
  const std::string content("a\r\n--not-the-boundary\0\xff", 24);
  // The body has a preamble and an epilogue to skip, spaces after one delimiter, a lower-case
  // header name and an escaped quote in the filename.
  const std::string body =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nupload\r\n"
      "--XyZ  \r\ncontent-disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\".bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n--XyZ--\r\nepilogue";
  const auto boundary = multipart_boundary("multipart/form-data; boundary=XyZ");
  ASSERT_EQ(boundary, "XyZ");
  const auto parts = parse_multipart(MemoryBodySource(body), *boundary);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "t");
  EXPECT_EQ(parts[0].value, "upload");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "a \"q\".bin");
  EXPECT_EQ(parts[1].content_type, "application/octet-stream");
  EXPECT_EQ(parts[1].value, content);
  // offset and length locate the part's content within the original body.
  EXPECT_EQ(body.substr(parts[1].offset, parts[1].length), content);
}

TEST(Multipart, MalformedBodiesAreRefused) {
  // Refused in order: an empty body, no part, no closing delimiter, a header without a colon, no
  // disposition, an open quote, and characters after the boundary.
  const std::vector<std::string> bodies = {
      "",
      "--XyZ",
      "--XyZ\r\ncontent-disposition: form-data; name=\"a\"\r\n\r\nno end",
      "--XyZ\r\nno-colon-header\r\n\r\nx\r\n--XyZ--",
      "--XyZ\r\ncontent-type: text/plain\r\n\r\nx\r\n--XyZ--",  // no disposition
      "--XyZ\r\ncontent-disposition: form-data; name=\"a\r\n\r\nx\r\n--XyZ--",  // open quote
      "--XyZX\r\n",
      // The header block's end cannot double as the next delimiter's line break.
      "--XyZ\r\ncontent-disposition: form-data; name=\"t\"\r\n\r\n--XyZ--\r\n",
  };
  for (const auto& body : bodies) {
    EXPECT_THROW(parse_multipart(MemoryBodySource(body), "XyZ"), WebError) << body;
  }
  EXPECT_THROW(multipart_boundary("multipart/form-data"), WebError);
  // A boundary of 71 bytes is refused, while a type that is not multipart simply has no boundary.
  EXPECT_THROW(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'b')), WebError);
  EXPECT_FALSE(multipart_boundary("application/x-www-form-urlencoded"));
}

TEST(Multipart, PartCountAndHeaderSizeLimits) {
  std::string many;
  // Writes MAX_FORM_PARTS + 1 parts, one over the limit.
  for (std::size_t i = 0; i <= MAX_FORM_PARTS; ++i) {
    many += "--B\r\ncontent-disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
  }
  many += "--B--";
  EXPECT_THROW(parse_multipart(MemoryBodySource(many), "B"), WebError);
  const std::string big_header = "--B\r\ncontent-disposition: form-data; name=\"" +
                                 std::string(MAX_PART_HEADER_BYTES, 'n') + "\"\r\n\r\nv\r\n--B--";
  EXPECT_THROW(parse_multipart(MemoryBodySource(big_header), "B"), WebError);
}

TEST(Multipart, EmptyFieldHasNoContent) {
  // The CRLF before the closing delimiter belongs to the delimiter, so the part is empty rather
  // than two bytes long.
  const std::string body = "--B\r\ncontent-disposition: form-data; name=\"t\"\r\n\r\n\r\n--B--\r\n";
  const auto parts = parse_multipart(MemoryBodySource(body), "B");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].length, 0u);
  EXPECT_EQ(parts[0].value, "");
}

TEST(Multipart, LargePartsStayInTheBody) {
  const std::string content(MAX_INLINE_FIELD + 1000, 'z');
  const std::string body = "--B\r\ncontent-disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n" +
                           content + "\r\n--B--\r\n";
  const auto parts = parse_multipart(MemoryBodySource(body), "B");
  ASSERT_EQ(parts.size(), 1u);
  // A part longer than MAX_INLINE_FIELD gets no copied value; only its offset and length within
  // the body are set.
  EXPECT_FALSE(parts[0].value);
  EXPECT_EQ(parts[0].length, content.size());
}

}  // namespace
}  // namespace ferrowind::web

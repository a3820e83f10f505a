/*
 * Implements the request parsers and text transforms declared in the header over caller-supplied
 * strings or a BodySource. parse_multipart reads bodies only through BodySource::read. It locates
 * delimiters with find_in_body, which scans overlapping 256 KiB windows, so a spooled body is
 * never loaded whole. header_parameters serves both the boundary lookup and each part's
 * content-disposition. Counts and sizes taken from the input are compared with limits.hpp
 * constants before buffers are sized, and malformed multipart input ends in a WebError.
 */
#include "ferrowind/web/http_parsing.hpp"

#include "ferrowind/web/limits.hpp"

#include <algorithm>
#include <charconv>

namespace ferrowind::web {
namespace {

// Gives the value of one hex digit in either case; -1 lets percent_decode leave a malformed escape
// untouched.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Allowing at most 19 digits keeps any accepted value below 10^19, which fits in 64 bits.
// from_chars must also consume the whole text, so "12x" gives none.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

[[noreturn]] void malformed_multipart() {
  throw WebError("malformed multipart/form-data body");
}

// Finds `needle` in the body from `from` on, reading in chunks; npos when absent.
constexpr std::uint64_t NOT_FOUND = ~std::uint64_t{0};
// Each window spans CHUNK plus the needle length, and the next window starts needle.size() - 1
// bytes before the previous one ends, so a match straddling a chunk boundary is still seen. With a
// 4-byte needle the window is 262148 bytes and `from` advances 262145.
std::uint64_t find_in_body(const BodySource& body, std::string_view needle, std::uint64_t from) {
  constexpr std::uint64_t CHUNK = 256 * 1024;
  const std::uint64_t size = body.size();
  std::string window;
  while (from < size && size - from >= needle.size()) {
    const std::uint64_t length = std::min<std::uint64_t>(CHUNK + needle.size(), size - from);
    window.resize(length);
    body.read(from, window);
    const auto at = window.find(needle);
    if (at != std::string::npos) return from + at;
    // The last window reached the end of the body without a match, so sliding on would only rescan
    // it.
    if (from + length == size) break;
    from += length - needle.size() + 1;
  }
  return NOT_FOUND;
}

// The parameters of a header value such as `form-data; name="a"; filename="b"`.
std::vector<std::pair<std::string, std::string>> header_parameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const std::size_t eq = value.find_first_of("=;", i);
    // A parameter with no '=' is dropped, and scanning resumes at the next ';'.
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name = ascii_lower(trim(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    std::string parameter;
    // A quoted value drops the backslash before any escaped character and must end in a closing
    // quote; otherwise the whole body is refused.
    if (j < value.size() && value[j] == '"') {
      ++j;
      bool closed = false;
      while (j < value.size()) {
        const char c = value[j++];
        if (c == '\\' && j < value.size()) {
          parameter += value[j++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          parameter += c;
        }
      }
      if (!closed) malformed_multipart();
      i = value.find(';', j);
    } else {
      const std::size_t end = value.find(';', j);
      parameter = std::string(trim(value.substr(j, end == std::string_view::npos ? value.size() - j : end - j)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(parameter));
  }
  return out;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only a '%' followed by two hex digits is decoded, so "%zz" stays literal.
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string percent_encode(std::string_view text, std::string_view safe) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (is_unreserved(c) || safe.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // The cast to unsigned lets bytes from 0x80 upward index HEX correctly: the UTF-8 bytes C3
      // A9 become "%C3%A9".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    }
  }
  return out;
}

ArgList parse_query(std::string_view query) {
  ArgList args;
  std::size_t pieces = 0;
  std::size_t start = 0;
  // The <= lets the text after the last '&' form a piece. An empty query yields one empty piece,
  // which is skipped, so it produces no arguments.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      // Only non-empty pieces count toward MAX_QUERY_ARGS, so the 257th such piece throws.
      if (++pieces > MAX_QUERY_ARGS) throw WebError("too many query arguments");
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        args.emplace_back(percent_decode(piece, true), "");
      } else {
        args.emplace_back(percent_decode(piece.substr(0, eq), true),
                          percent_decode(piece.substr(eq + 1), true));
      }
    }
    start = end + 1;
  }
  return args;
}

ArgList parse_urlencoded_form(std::string_view body) { return parse_query(body); }

std::optional<std::vector<ByteRange>> parse_range_header(std::string_view value) {
  value = trim(value);
  const auto eq = value.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // The unit is compared case-insensitively; any other unit makes the whole header ignored.
  if (ascii_lower(trim(value.substr(0, eq))) != "bytes") return std::nullopt;
  std::vector<ByteRange> ranges;
  std::string_view rest = value.substr(eq + 1);
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view one_range = trim(rest.substr(0, comma));
    const auto dash = one_range.find('-');
    // A range without '-', including an empty one between two commas, voids the whole header.
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view a = trim(one_range.substr(0, dash));
    const std::string_view b = trim(one_range.substr(dash + 1));
    ByteRange range;
    if (a.empty()) {
      range.suffix = parse_decimal(b);
      if (!range.suffix) return std::nullopt;
    } else {
      range.first = parse_decimal(a);
      if (!range.first) return std::nullopt;
      if (!b.empty()) {
        range.last = parse_decimal(b);
        if (!range.last || *range.last < *range.first) return std::nullopt;
      }
    }
    // A 101st range voids the header rather than being cut off.
    if (ranges.size() == MAX_RANGES) return std::nullopt;
    ranges.push_back(range);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return ranges;
}

std::optional<ResolvedRange> resolve_range(const ByteRange& range, std::uint64_t size) {
  std::uint64_t first = 0;
  // Starts from the full file. For size 0, first is always >= size, so every range gives none.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (range.suffix) {
    // Suffix n selects the last n bytes. With 1000 bytes, n = 500 gives [500, 999] and n = 2000
    // clamps to [0, 999]. n = 0 puts first at the end, so it resolves to none.
    first = *range.suffix >= size ? 0 : size - *range.suffix;
    if (*range.suffix == 0) first = size;
  } else {
    first = range.first.value_or(0);
    // An end beyond the file is clamped: "10-5000" on 1000 bytes gives [10, 999].
    if (range.last) last = std::min(last, *range.last);
  }
  if (first >= size) return std::nullopt;
  return ResolvedRange{first, last};
}

std::string censor_uri(std::string_view uri) {
  const auto qmark = uri.find('?');
  std::string_view path = uri.substr(0, qmark);
  std::string out;
  // The first non-empty segment, as the resource tree reads it.
  std::size_t start = path.find_first_not_of('/');
  bool censored = false;
  if (start != std::string_view::npos) {
    const std::size_t end = path.find('/', start);
    if (end != std::string_view::npos) {
      const std::string segment = percent_decode(path.substr(start, end - start), false);
      if (segment == "uri" || segment == "cap" || segment == "file" || segment == "named") {
        out = "/" + segment + "/[CENSORED]";
        censored = true;
      }
    }
  }
  if (!censored) out = std::string(path);
  if (qmark != std::string_view::npos) {
    const std::string_view query = uri.substr(qmark + 1);
    out += '?';
    std::size_t start_piece = 0;
    while (start_piece <= query.size()) {
      std::size_t end = query.find('&', start_piece);
      if (end == std::string_view::npos) end = query.size();
      const std::string_view piece = query.substr(start_piece, end - start_piece);
      // Names are decoded the way parse_query decodes them, so a percent-encoded spelling of "uri"
      // is censored too.
      const std::string name = percent_decode(piece.substr(0, piece.find('=')), true);
      if (name == "uri") {
        // The query up to that argument is kept and everything from it on is replaced:
        // "t=json&uri=X&y=1" becomes "t=json&uri=[CENSORED]".
        out += query.substr(0, start_piece);
        out += "uri=[CENSORED]";
        return out;
      }
      start_piece = end + 1;
    }
    out += query;
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Bytes below 0x20 and the byte 0x7f are dropped. A double quote or backslash in the name is kept,
// preceded by a backslash.
std::string attachment_disposition(std::string_view name) {
  std::string out = "attachment; filename=\"";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

void MemoryBodySource::read(std::uint64_t offset, std::span<char> out) const {
  // There is no bounds check here; callers must keep offset + out.size() within the view, as the
  // BodySource contract requires.
  std::copy_n(data_.data() + offset, out.size(), out.data());
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const auto semi = content_type.find(';');
  if (ascii_lower(trim(content_type.substr(0, semi))) != "multipart/form-data") return std::nullopt;
  for (const auto& [name, value] : header_parameters(content_type)) {
    if (name == "boundary") {
      // The first boundary parameter decides. An empty one, one over 70 characters or a missing
      // one falls through to the throw.
      if (value.empty() || value.size() > 70) break;
      return value;
    }
  }
  throw WebError("malformed multipart/form-data body");
}

std::vector<FormPart> parse_multipart(const BodySource& body, std::string_view boundary) {
  if (boundary.empty() || boundary.size() > 70) malformed_multipart();
  const std::string delimiter = "--" + std::string(boundary);
  const std::string inner = "\r\n" + delimiter;
  std::vector<FormPart> parts;
  // The first delimiter may open the body or follow a preamble ending in a line break.
  std::uint64_t position;
  // The body may open with the delimiter itself; otherwise the first CRLF followed by the
  // delimiter is searched for, skipping any preamble.
  if (body.size() >= delimiter.size()) {
    std::string head(delimiter.size(), '\0');
    body.read(0, head);
    position = head == delimiter ? delimiter.size() : NOT_FOUND;
  } else {
    position = NOT_FOUND;
  }
  if (position == NOT_FOUND) {
    const auto at = find_in_body(body, inner, 0);
    if (at == NOT_FOUND) malformed_multipart();
    position = at + inner.size();
  }
  while (true) {
    // After a delimiter: "--" ends the body; else optional blanks, then a line break.
    std::string tail(2, '\0');
    // After each delimiter, two bytes must remain for either the closing "--" or the line break.
    if (body.size() - position < 2) malformed_multipart();
    body.read(position, tail);
    if (tail == "--") return parts;
    // Blanks and tabs between a delimiter and its line break are skipped.
    while (tail[0] == ' ' || tail[0] == '\t') {
      ++position;
      if (body.size() - position < 2) malformed_multipart();
      body.read(position, tail);
    }
    if (tail != "\r\n") malformed_multipart();
    position += 2;
    // This is checked before each new part is parsed, so a body's 65th part throws.
    if (parts.size() == MAX_FORM_PARTS) throw WebError("too many parts in a multipart/form-data body");

    // The part's header block.
    const auto header_end = find_in_body(body, "\r\n\r\n", position >= 2 ? position - 2 : 0);
    if (header_end == NOT_FOUND || header_end + 2 < position) malformed_multipart();
    if (header_end + 2 - position > MAX_PART_HEADER_BYTES) {
      throw WebError("multipart/form-data part header too large");
    }
    std::string headers(header_end + 2 - position, '\0');
    body.read(position, headers);
    FormPart part;
    bool has_disposition = false;
    std::size_t line_start = 0;
    // The block ends in CRLF, so every line, the last included, finds its line end.
    while (line_start < headers.size()) {
      const auto line_end = headers.find("\r\n", line_start);
      const std::string_view line(headers.data() + line_start, line_end - line_start);
      line_start = line_end + 2;
      if (line.empty()) continue;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) malformed_multipart();
      const std::string name = ascii_lower(trim(line.substr(0, colon)));
      const std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        has_disposition = true;
        for (const auto& [key, parameter] : header_parameters(value)) {
          if (key == "name") part.name = parameter;
          if (key == "filename") part.filename = parameter;
        }
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    if (!has_disposition) malformed_multipart();
    // The content starts after the blank line and stops before the CRLF that opens the next
    // delimiter, so that line break is not part of the value.
    part.offset = header_end + 4;
    const auto next = find_in_body(body, inner, part.offset);
    if (next == NOT_FOUND) malformed_multipart();
    part.length = next - part.offset;
    // Larger parts keep only their offset and length, and their content stays in the body.
    if (part.length <= MAX_INLINE_FIELD) {
      part.value = std::string(part.length, '\0');
      body.read(part.offset, *part.value);
    }
    parts.push_back(std::move(part));
    // Parsing resumes right after the delimiter, where either the closing "--" or the next part's
    // line break is expected.
    position = next + inner.size();
  }
}

}  // namespace ferrowind::web

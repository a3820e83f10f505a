/*
 * Quotes text for terminal display in one of three forms. Well-formed UTF-8 is first decoded into
 * code points. If all of them are printable, the text goes out unchanged in single quotes.
 * Otherwise it goes out in double quotes, with backslash escapes and code-point escapes. The first
 * invalid sequence instead switches the whole text to the b"..." byte form. decode_utf8 is the
 * single decoder behind validation and quoting, and quote_output decodes the text a second time in
 * step with its code points so that plain characters are copied as their original bytes.
 */
#include "ferrowind/quote_output.hpp"

#include <cstdio>

namespace ferrowind {

namespace {

// Characters shown as they are inside double quotes.
bool is_plain_in_double_quotes(char32_t c) {
  return c == ' ' || c == '!' || c == '#' || (c >= '%' && c <= '[') || (c >= ']' && c <= '~') ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFC);
}

// Characters that let a text be shown unchanged inside single quotes.
bool is_printable(char32_t c) {
  // The apostrophe is the one printable ASCII character excluded here, so a text holding ' always
  // falls through to the double-quoted form.
  if (c >= ' ' && c <= '~') return c != '\'';
  return (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFC);
}

bool needs_backslash(char32_t c) { return c == '"' || c == '$' || c == '`' || c == '\\'; }

std::string escape_code_point(char32_t c) {
  char buffer[16];
  if (c <= 0xFF) {
    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
  } else if (c <= 0xFFFF) {
    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(c));
  }
  return buffer;
}

std::string quote_bytes(std::string_view bytes) {
  std::string out = "b\"";
  for (unsigned char byte : bytes) {
    if (needs_backslash(byte)) {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (is_plain_in_double_quotes(byte) && byte < 0x80) {
      out += static_cast<char>(byte);
    } else {
      out += escape_code_point(byte);
    }
  }
  return out + "\"";
}

}  // namespace

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Precondition: pos < text.size(), since the lead byte is read unchecked. Both callers loop only
  // while pos is inside the text.
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  char32_t c;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is rejected before any continuation byte is read.
  // pos is left unchanged on every failure path.
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  // This rejects overlong forms (C0 80 decodes to 0, below the 2-byte minimum 0x80), values above
  // U+10FFFF, and UTF-16 surrogates encoded directly.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  pos += length;
  return c;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!decode_utf8(text, pos)) return false;
  }
  return true;
}

std::string quote_output(std::string_view text) {
  std::u32string code_points;
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = decode_utf8(text, pos);
    // One bad sequence anywhere makes the whole text use the byte form, even if everything before
    // it was valid.
    if (!c) return quote_bytes(text);
    code_points.push_back(*c);
  }
  bool all_printable = true;
  for (char32_t c : code_points) all_printable = all_printable && is_printable(c);
  if (all_printable) return "'" + std::string(text) + "'";

  std::string out = "\"";
  std::size_t pos = 0;
  for (char32_t c : code_points) {
    std::size_t start = pos;
    // Re-decoding advances pos over exactly the bytes of c, so [start, pos) is the original
    // encoding that the plain case appends.
    decode_utf8(text, pos);
    if (needs_backslash(c)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (is_plain_in_double_quotes(c)) {
      out.append(text.substr(start, pos - start));
    } else {
      out += escape_code_point(c);
    }
  }
  return out + "\"";
}

}  // namespace ferrowind

/*
 * Renders a byte string for the terminal in one of three forms. Invalid UTF-8 goes to quote_bytes
 * as b"..." with \xNN escapes. Valid text made only of printable characters is returned as is or
 * in single quotes. Other valid text is rebuilt in double quotes, with backslashes before four
 * shell-special characters and hex escapes for the rest. decode_one is the single decoder beneath
 * all three validity functions, so they agree on what counts as valid.
 */
#include "ferrowind/util/quote_output.hpp"

#include <cstdio>

namespace ferrowind::util {

namespace {

// The ASCII characters shown as they are inside quotes: blank to "~" without the double
// quote, "$", backslash and backquote (which a shell would interpret inside double quotes).
bool is_plain_ascii(char32_t c) {
  return c >= 0x20 && c <= 0x7e && c != '"' && c != '$' && c != '\\' && c != '`';
}

// Excludes the C1 controls below U+00A0, the surrogates, U+FDD0 to U+FDEF and everything above
// U+FFFC, so quote_output hex-escapes all of these.
bool is_printable_non_ascii(char32_t c) {
  return (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFC);
}

bool needs_backslash(char32_t c) { return c == '"' || c == '$' || c == '\\' || c == '`'; }

std::string hex_escape(char32_t c) {
  char buf[16];
  if (c < 0x100) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  }
  return buf;
}

// This is the standard UTF-8 encoding of one code point; for U+00E9 the two-byte branch writes
// 0xC3 (0xC0 | 0xE9 >> 6) and then 0xA9 (0x80 | 0xE9 & 0x3F).
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string quote_bytes(std::string_view bytes) {
  std::string out = "b\"";
  // Each byte is read as unsigned char, so every byte of 0x80 and up becomes one \xNN escape; byte
  // 0xFF gives "\xff".
  for (unsigned char b : bytes) {
    if (needs_backslash(b)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (is_plain_ascii(b)) {
      out.push_back(static_cast<char>(b));
    } else {
      out += hex_escape(b);
    }
  }
  return out + "\"";
}

}  // namespace

namespace {

// Decodes the sequence at bytes[pos] and advances pos past it; nullopt (pos unchanged) for an
// invalid, overlong, surrogate, out-of-range or truncated sequence.
std::optional<char32_t> decode_one(std::string_view bytes, std::size_t& pos) {
  auto b0 = static_cast<unsigned char>(bytes[pos]);
  std::size_t extra;
  char32_t c;
  char32_t min;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // The bytes pos+1 through pos+extra must exist; when they don't, pos stays unchanged.
  if (pos + extra >= bytes.size()) return std::nullopt;
  for (std::size_t k = 1; k <= extra; ++k) {
    auto b = static_cast<unsigned char>(bytes[pos + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms fail the per-length minimum: C0 80 decodes to 0, which is below 0x80, while C3
  // A9 gives 0xE9 and passes.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  pos += extra + 1;
  return c;
}

}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto c = decode_one(bytes, pos);
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

std::size_t valid_utf8_prefix_length(std::string_view bytes) {
  std::size_t pos = 0;
  // decode_one leaves pos at the start of the sequence it rejects, so the loop ends on the offset
  // of the first bad byte.
  while (pos < bytes.size() && decode_one(bytes, pos)) {
  }
  return pos;
}

bool is_valid_utf8(std::string_view bytes) {
  return valid_utf8_prefix_length(bytes) == bytes.size();
}

std::string quote_output(std::string_view text, bool quotemarks,
                         std::optional<bool> quote_newlines) {
  bool quote_nl = quote_newlines.value_or(quotemarks);
  auto decoded = decode_utf8(text);
  if (!decoded) return quote_bytes(text);

  bool plain = true;
  for (char32_t c : *decoded) {
    // The apostrophe is excluded because plain text may be wrapped in single quotes; the double
    // quote, "$", backslash and backquote count as plain here.
    bool printable = (c >= 0x20 && c <= 0x7e && c != '\'') || is_printable_non_ascii(c) ||
                     (c == '\n' && !quote_nl);
    if (!printable) {
      plain = false;
      break;
    }
  }
  if (plain) {
    // A leading double quote forces single quotes even when quotemarks is false; empty text gives
    // '' or the empty string.
    if (quotemarks || (!decoded->empty() && decoded->front() == '"')) {
      return "'" + std::string(text) + "'";
    }
    return std::string(text);
  }

  std::string out = "\"";
  for (char32_t c : *decoded) {
    if (needs_backslash(c)) {
      out.push_back('\\');
      append_utf8(out, c);
    } else if (is_plain_ascii(c) || is_printable_non_ascii(c) || (c == '\n' && !quote_nl)) {
      append_utf8(out, c);
    } else {
      out += hex_escape(c);
    }
  }
  return out + "\"";
}

}  // namespace ferrowind::util

/*
 * Builds the quoted, escaped forms declared in the header. repr_text and repr_bytes share one
 * quoting routine, and repr_bytes only adds the leading b.
 */
#include "ferrowind/storage/repr.hpp"

namespace ferrowind::storage {

namespace {

std::string quote(std::string_view value) {
  const bool has_single = value.find('\'') != std::string_view::npos;
  const bool has_double = value.find('"') != std::string_view::npos;
  // Double quotes are chosen only when they avoid escaping: it's becomes "it's", while a value
  // holding both kinds of quote keeps single quotes and escapes each one.
  const char q = (has_single && !has_double) ? '"' : '\'';
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() + 2);
  out += q;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += ch;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += ch;
    }
  }
  out += q;
  return out;
}

}  // namespace

std::string repr_text(std::string_view text) { return quote(text); }

std::string repr_bytes(std::string_view bytes) {
  std::string out = "b";
  out += quote(bytes);
  return out;
}

}  // namespace ferrowind::storage

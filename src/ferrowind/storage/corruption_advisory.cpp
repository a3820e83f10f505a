/*
 * Renders corruption reports as text and names the files they are stored in. escape_untrusted_text
 * passes printable ASCII, newline, tab and well-formed UTF-8 through unchanged, and turns every
 * other byte into a \xNN escape. render_corruption_report applies that escaping to the share type
 * and the reason. corruption_report_file_name builds a UTC timestamp with an optional microsecond
 * fraction, followed by the storage index and share number.
 */
#include "ferrowind/storage/corruption_advisory.hpp"

#include <cmath>
#include <algorithm>
#include <ctime>

namespace ferrowind::storage {

namespace {

void append_escaped_byte(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\x";
  // High nibble first: byte 0x1b becomes \x1b.
  out += hex[c >> 4];
  out += hex[c & 0xf];
}

// The length of the well-formed UTF-8 sequence starting at `i` (overlong forms, surrogates and
// values above U+10FFFF excluded), or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;
  // 0xc0 and 0xc1 are not accepted as lead bytes, since every two-byte form starting with them is
  // overlong.
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    // After 0xe0 the second byte must be at least 0xa0, ruling out overlong forms; after 0xed it
    // must be at most 0x9f, ruling out surrogates.
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    // After 0xf0 the second byte must be at least 0x90 (overlong); after 0xf4 it must be at most
    // 0x8f (above U+10FFFF).
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is not well formed, so its lead byte is escaped on
  // its own.
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

std::string escape_untrusted_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // Doubling the backslash keeps a literal "\x41" in the input from reading as an escape.
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f)) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t n = c >= 0x80 ? utf8_sequence_length(bytes, i) : 0; n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      append_escaped_byte(out, c);
      ++i;
    }
  }
  return out;
}

std::string render_corruption_report(std::string_view share_type, std::string_view si_b32,
                                     std::uint32_t shnum, std::string_view reason) {
  // Appended piece by piece: GCC 12 reports a false -Wrestrict for literal + string chains.
  std::string text = "report: Share Corruption\n";
  text += "type: ";
  text += escape_untrusted_text(share_type);
  text += "\nstorage_index: ";
  // The storage index is added without escaping, unlike the type and the reason.
  text += si_b32;
  text += "\nshare_number: ";
  text += std::to_string(shnum);
  text += "\n\n";
  text += escape_untrusted_text(reason);
  text += "\n\n";
  return text;
}

std::string corruption_report_file_name(double now, std::string_view si_b32,
                                        std::uint32_t shnum) {
  const double whole = std::floor(now);
  const auto seconds = static_cast<std::time_t>(whole);
  // Within [0, 999999]: the fraction is in [0, 1).
  const long micros = std::min(999999L, std::max(0L, std::lround((now - whole) * 1e6)));
  std::tm tm{};
  // UTC is used, so names do not depend on the server's time zone.
  gmtime_r(&seconds, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H%M%S", &tm);
  std::string name = stamp;
  // A whole second gets no fraction; otherwise the fraction is zero-padded to six digits, so 0.05
  // s gives micros 50000 and ".050000".
  if (micros != 0) {
    const std::string digits = std::to_string(micros);
    name += '.';
    name.append(6 - digits.size(), '0');
    name += digits;
  }
  name += "--";
  name += si_b32;
  name += '-';
  name += std::to_string(shnum);
  return name;
}

}  // namespace ferrowind::storage

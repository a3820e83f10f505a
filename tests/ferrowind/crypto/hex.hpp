/*
 * Converts between byte strings and lowercase hex for the crypto tests' known-answer vectors.
 * unhex reads each pair of digits as one byte and drops an odd last digit, and hex writes two
 * digits per byte.
 */
#pragma once
// Hex helpers for known-answer vectors in the crypto tests.

#include <cstdint>
#include <string>
#include <string_view>

namespace ferrowind::crypto::testing {

inline std::string unhex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    return c - 'a' + 10;
  };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace ferrowind::crypto::testing

#include "ferrowind/util/base32.hpp"

#include "ferrowind/util/assert.hpp"

#include <array>
#include <cstdint>

namespace ferrowind::util {

namespace {

// Characters of the tail for a remainder of 0..4 bytes; 0 marks a remainder that cannot
// occur as a tail length (1, 3 and 6 characters modulo 8 are never produced).
constexpr std::array<std::size_t, 5> kTailChars = {0, 2, 4, 5, 7};

// For a tail of n characters (n = length modulo 8), how many bits its last character carries
// in canonical output, or 0 when no encoding ends with such a tail.
int significant_bits_of_last(std::size_t tail_length) {
  switch (tail_length) {
    case 0: return 5;
    case 2: return 3;
    case 4: return 1;
    case 5: return 4;
    case 7: return 2;
    default: return 0;
  }
}

bool all_alphabet(std::string_view text) {
  for (char c : text) {
    if (base32_value(c) < 0) return false;
  }
  return true;
}

}  // namespace

int base32_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

bool is_base32_char_with_bits(char c, int significant_bits) {
  FERROWIND_ASSERT(significant_bits >= 1 && significant_bits <= 5);
  const int value = base32_value(c);
  if (value < 0) return false;
  const int zero_bits = 5 - significant_bits;
  return (value & ((1 << zero_bits) - 1)) == 0;
}

std::size_t base32_encoded_length(std::size_t nbytes) {
  return nbytes / 5 * 8 + kTailChars[nbytes % 5];
}

std::string b2a(std::string_view data) {
  std::string out;
  out.reserve(base32_encoded_length(data.size()));
  std::uint32_t buffer = 0;  // holds fewer than 5 pending bits between bytes
  int bits = 0;
  for (unsigned char byte : data) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(BASE32_ALPHABET[(buffer >> bits) & 31]);
    }
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(BASE32_ALPHABET[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<std::string> b2a_or_none(const std::optional<std::string>& data) {
  if (!data) return std::nullopt;
  return b2a(*data);
}

bool could_be_base32_encoded(std::string_view text) {
  if (text.empty()) return true;
  if (!all_alphabet(text)) return false;
  const int last = base32_value(text.back());
  switch (text.size() % 8) {
    case 0:
    case 5: return true;
    case 2: return last % 2 == 0;
    case 4: return last % 8 == 0;
    case 7: return last % 4 == 0;
    default: return false;
  }
}

std::string a2b(std::string_view text) {
  FERROWIND_ASSERT_MSG(could_be_base32_encoded(text), "not base-32 text");
  std::string out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    buffer = (buffer << 5) | static_cast<std::uint32_t>(base32_value(c));
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
    buffer &= (1u << bits) - 1;
  }
  // Whatever is left in `buffer` is the unused low bits of the last character.
  return out;
}

std::optional<std::string> try_a2b(std::string_view text) {
  if (!could_be_base32_encoded(text)) return std::nullopt;
  return a2b(text);
}

std::optional<std::string> try_a2b_of_size(std::string_view text, std::size_t nbytes) {
  if (!is_canonical_base32_of_size(text, nbytes)) return std::nullopt;
  return a2b(text);
}

std::string si_b2a(std::string_view storage_index) {
  FERROWIND_ASSERT_MSG(storage_index.size() == 16, "a storage index is 16 bytes");
  return b2a(storage_index);
}

std::string si_a2b(std::string_view text) {
  FERROWIND_ASSERT_MSG(is_canonical_base32_of_size(text, 16), "not a storage index");
  return a2b(text);
}

std::optional<std::string> try_si_a2b(std::string_view text) { return try_a2b_of_size(text, 16); }

bool is_canonical_base32(std::string_view text) {
  if (text.empty()) return true;
  const int bits = significant_bits_of_last(text.size() % 8);
  return bits != 0 && all_alphabet(text) && is_base32_char_with_bits(text.back(), bits);
}

bool is_canonical_base32_of_size(std::string_view text, std::size_t nbytes) {
  return text.size() == base32_encoded_length(nbytes) && is_canonical_base32(text);
}

}  // namespace ferrowind::util

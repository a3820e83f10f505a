#pragma once
// Big-endian integers inside byte strings, as every container field is stored.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferrowind::storage {

// Precondition (callers check sizes first): the field lies inside `bytes`.
inline std::uint64_t get_be(std::string_view bytes, std::size_t pos, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[pos + i]);
  }
  return value;
}
inline std::uint32_t get_u32(std::string_view bytes, std::size_t pos) {
  return static_cast<std::uint32_t>(get_be(bytes, pos, 4));
}
inline std::uint64_t get_u64(std::string_view bytes, std::size_t pos) { return get_be(bytes, pos, 8); }

inline void append_be(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) {
    out += static_cast<char>((value >> (8 * i)) & 0xff);
  }
}
inline std::string be32(std::uint32_t value) {
  std::string out;
  append_be(out, value, 4);
  return out;
}
inline std::string be64(std::uint64_t value) {
  std::string out;
  append_be(out, value, 8);
  return out;
}

}  // namespace ferrowind::storage

/*
 * Turns a four-byte big-endian frame header into a body length, throwing DecodeError for zero or
 * over-limit lengths.
 */
#include "remote/frame.hpp"

namespace remote {

std::size_t decode_frame_header(std::span<const std::uint8_t, frame_header_size> header,
                                std::size_t max) {
  // Example: header bytes 00 00 01 00 decode to 256.
  std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                       (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (length == 0) throw DecodeError("empty frame");
  if (length > max) {
    throw DecodeError("frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                      std::to_string(max));
  }
  return length;
}

}  // namespace remote

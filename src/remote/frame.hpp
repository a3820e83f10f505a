#pragma once
// Frames: the unit of the wire. A frame is a 4-byte big-endian length N followed by N
// bytes holding exactly one CBOR data item (a message). 1 <= N <= the connection's frame
// size limit; anything else closes the connection.

#include "remote/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace remote {

// A peer sent bytes that are not a well-formed frame or message. The text describes the
// fault, never the content.
class DecodeError : public std::runtime_error {
 public:
  explicit DecodeError(const std::string& why) : std::runtime_error(why) {}
};

constexpr std::size_t frame_header_size = 4;
// The default frame size limit: bulk calls carry one segment's blocks, far below it.
constexpr std::size_t default_max_frame_size = 16u << 20;

// The body length a frame header announces; DecodeError when it is 0 or above `max`.
std::size_t decode_frame_header(std::span<const std::uint8_t, frame_header_size> header,
                                std::size_t max);

// An encoded frame, header included, as a list of pieces written in order. Bulk byte
// strings are pieces of their own that share the caller's storage.
struct OutgoingFrame {
  std::vector<Bytes> pieces;
  std::size_t size = 0;  // header + body
};

}  // namespace remote

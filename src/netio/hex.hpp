#pragma once
// Hexadecimal text of bytes, as the local-service protocols carry them (control-port
// challenges, relay message bodies).

#include <optional>
#include <string>
#include <string_view>

namespace netio {

enum class HexCase { lower, upper };

std::string to_hex(std::string_view bytes, HexCase letters = HexCase::lower);

// The bytes of `hex` (digits of either case), or nothing when its length is odd or it holds
// anything but hex digits: the caller reports the peer's fault in its own terms.
std::optional<std::string> from_hex(std::string_view hex);

}  // namespace netio

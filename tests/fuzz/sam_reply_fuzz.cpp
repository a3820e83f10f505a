// SAM bridge replies and the key material they carry.
#include "i2p/sam.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    auto reply = i2p::parse_sam_reply(input);
    // Each value has its own try, so one that fails does not stop the rest; when
    // public_destination refuses a value, b32_address is not tried on it.
    for (const auto& [key, value] : reply.values) {
      try {
        i2p::public_destination(value);
        i2p::b32_address(value);
      } catch (const netio::ProtocolError&) {
      }
    }
  } catch (const netio::ProtocolError&) {
  }
  return 0;
}

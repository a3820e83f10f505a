// Relay messages of the wormhole mailbox, and the sealed boxes they carry.
#include "wormhole/mailbox.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    wormhole::parse_server_message(input, 64 * 1024);
  } catch (const wormhole::MailboxError&) {
  }
  try {
    wormhole::open_box(std::string(32, 'k'), input);
  } catch (const wormhole::WrongCodeError&) {
  }
  try {
    wormhole::code_nameplate(input);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}

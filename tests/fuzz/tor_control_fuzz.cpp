// Control-port replies: lines fed to the reply parser, then the readers of the fields the
// client uses (keywords, PROTOCOLINFO, the listener list).
#include "netio/stream.hpp"
#include "tor/control_reply.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  tor::ReplyLimits limits;
  limits.max_lines = 64;
  limits.max_reply_bytes = 4096;
  tor::ReplyParser parser(limits);
  try {
    while (!input.empty()) {
      auto newline = input.find('\n');
      std::string_view line = input.substr(0, newline);
      input = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
      if (parser.feed(line)) {
        auto reply = parser.take();
        for (const auto& text : reply.lines) {
          try {
            tor::parse_keywords(text);
            tor::parse_listener_list(text);
          } catch (const netio::ProtocolError&) {
          }
        }
        try {
          tor::parse_protocol_info(reply);
        } catch (const netio::ProtocolError&) {
        }
      }
    }
  } catch (const netio::ProtocolError&) {
  }
  return 0;
}

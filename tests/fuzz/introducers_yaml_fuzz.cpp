// Arbitrary bytes as "private/introducers.yaml": a list of introducers or a ConfigError,
// never a crash, a hang or another kind of exception.

#include "ferrowind/config/config_errors.hpp"
#include "ferrowind/config/introducer_configuration.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& [petname, furl] : ferrowind::config::parse_introducers_yaml(text, "introducers.yaml")) {
      if (petname.find('/') != std::string::npos) __builtin_trap();
    }
  } catch (const ferrowind::config::ConfigError&) {
  }
  return 0;
}

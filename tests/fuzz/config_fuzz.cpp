// Arbitrary bytes as "varno.cfg": parsing, validation and a read of every known key in every
// form, the listener and connection settings and a rewrite must end in a ConfigError or a
// value, never in a crash, a hang or another kind of exception.

#include "ferrowind/config/config.hpp"
#include "ferrowind/config/config_values.hpp"
#include "ferrowind/config/connection_handlers.hpp"
#include "ferrowind/config/i2p_config.hpp"
#include "ferrowind/config/tor_config.hpp"
#include "ferrowind/config/tub_options.hpp"
#include "ferrowind/config/tub_portlocation.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace ferrowind::config;

// The node directory does not exist, so reads of files find nothing and writes fail.
constexpr const char* NODE_DIR = "/nonexistent-varno-fuzz-node";

template <class F>
void ignoring_config_errors(F&& action) {
  try {
    action();
  } catch (const ConfigError&) {
  }
}

std::string without_line_blanks(std::string_view value) {
  std::string out;
  while (true) {
    std::size_t end = value.find('\n');
    out += strip_blanks(value.substr(0, end));
    if (end == std::string_view::npos) break;
    out += '\n';
    value.remove_prefix(end + 1);
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

void read_every_key(const Config& config) {
  static const ValidConfiguration client = client_valid_config();
  for (const auto& entry : client.table()) {
    const std::string& section = entry.first;
    const auto& keys = entry.second;
    ignoring_config_errors([&] { config.items(section, {}); });
    for (const std::string& key : keys) {
      ignoring_config_errors([&] {
        std::optional<std::string> value = config.try_get_config(section, key);
        if (!value) return;
        ignoring_config_errors([&] { config.get_config_bool(section, key); });
        ignoring_config_errors([&] { parse_integer(*value); });
        ignoring_config_errors([&] { parse_abbreviated_size(*value); });
        ignoring_config_errors([&] { parse_duration(*value); });
        ignoring_config_errors([&] { parse_date(*value); });
        for (auto items : {CommaItems::kept, CommaItems::nonempty, CommaItems::stripped_nonempty,
                           CommaItems::nonempty_stripped}) {
          split_comma_list(*value, items);
        }
      });
    }
  }
}

void read_connection_settings(const Config& config) {
  ignoring_config_errors([&] {
    tub_portlocation(
        config, [] { return std::vector<std::string>{"127.0.0.1", "192.0.2.1"}; },
        [] { return std::uint16_t{4567}; });
  });
  ignoring_config_errors([&] { create_default_connection_handlers(config, {"tcp", "tor", "i2p"}); });
  ignoring_config_errors([&] { create_tub_options(config); });
  for (bool supported : {false, true}) {
    ignoring_config_errors([&] { tor_client_plan(config, supported); });
    ignoring_config_errors([&] { check_onion_config(config, supported); });
    ignoring_config_errors([&] { i2p_client_plan(config, supported); });
    ignoring_config_errors([&] { check_dest_config(config, supported); });
  }
  ignoring_config_errors([&] { tor_listener_description(config); });
  ignoring_config_errors([&] { i2p_listener_description(config); });
  ignoring_config_errors([&] { config.get_introducer_configuration(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const ValidConfiguration& valid : {client_valid_config(), ValidConfiguration::everything()}) {
    ignoring_config_errors([&] {
      Config config = config_from_string(NODE_DIR, "client.port", text, valid);
      read_every_key(config);
      read_connection_settings(config);
      // A rewrite keeps every value as it was read, but for blanks around its lines (which
      // only interpolation can produce, and which no read of INI text keeps).
      std::optional<std::string> nickname;
      ignoring_config_errors([&] { nickname = config.try_get_config("node", "nickname"); });
      config.set_config("client", "shares.needed", "%(x)s 5%");
      if (config.get_config("client", "shares.needed") != "%(x)s 5%") __builtin_trap();
      if (nickname && config.nickname() != without_line_blanks(*nickname)) __builtin_trap();
    });
  }
  return 0;
}

/*
 * Works out the node's listener ports and advertised connection hints from [node]tub.port and
 * tub.location. tub_portlocation reads and strips both settings and handles "disabled". It takes
 * the port from the setting, or from the port-number file, allocating and saving a port on first
 * start. It then rejects port 0, expands AUTO into one TCP hint per local address, and applies
 * reveal-IP-address to each hint. The address probe and the port allocator are passed in, so only
 * AUTO touches the network interfaces and only a missing port file allocates a port.
 */
#include "ferrowind/config/tub_portlocation.hpp"

#include "ferrowind/config/config.hpp"
#include "ferrowind/config/config_values.hpp"
#include "ferrowind/util/durable_file.hpp"
#include "ferrowind/util/quote_output.hpp"

#include <algorithm>

namespace ferrowind::config {

using util::quote_output;

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads a present setting, blank-stripped; an empty one is refused.
std::optional<std::string> read_stripped(const Config& config, std::string_view key) {
  std::optional<std::string> value = config.try_get_config("node", key);
  if (!value) return std::nullopt;
  std::string stripped(strip_blanks(*value));
  if (stripped.empty()) throw ConfigValueError(std::string(key) + " must not be empty");
  return stripped;
}

std::string port_from_file_or_new(const Config& config,
                                  const std::function<std::uint16_t()>& allocate_port) {
  const std::filesystem::path& file = config.portnum_fname();
  std::optional<std::string> content;
  try {
    content = util::read_file_if_exists(file);
  } catch (const std::filesystem::filesystem_error& error) {
    throw ConfigError("Unable to read " + quote_output(file.string()) + ": " +
                      error.code().message());
  }
  // A saved port is stripped and converted like a configured one, so a file holding "3456\n"
  // yields "tcp:3456".
  if (content) return convert_tub_port(strip_blanks(*content));
  // The new port is written before it is returned, so the next start reads the same value instead
  // of allocating again.
  std::string port = "tcp:" + std::to_string(allocate_port());
  try {
    util::write_file_durably(file, port + "\n");
  } catch (const std::filesystem::filesystem_error& error) {
    throw ConfigError("Unable to write " + quote_output(file.string()) + ": " +
                      error.code().message());
  }
  return port;
}

// The port number that AUTO hints advertise: the second ":" field of the port, that of its
// first entry when there are several ("tcp:3456:interface=...,tcp:4567" gives 3456).
std::int64_t advertised_port_number(const std::string& port) {
  std::size_t colon = port.find(':');
  if (colon != std::string::npos) {
    std::string_view field = std::string_view(port).substr(colon + 1);
    field = field.substr(0, field.find_first_of(":,"));
    try {
      return parse_integer(field);
    } catch (const ConfigValueError&) {
    }
  }
  throw ConfigValueError("tub.location uses AUTO, but tub.port " + quote_output(port) +
                         " has no TCP port number to advertise");
}

}  // namespace

std::string convert_tub_port(std::string_view port) {
  if (!all_digits(port)) return std::string(port);
  // Leading zeros are skipped but the last digit is kept: "0042" gives "tcp:42" and "000" gives
  // "tcp:0".
  std::size_t first = std::min(port.find_first_not_of('0'), port.size() - 1);
  return "tcp:" + std::string(port.substr(first));
}

std::string convert_legacy_hint(std::string_view hint) {
  std::size_t colon = hint.find(':');
  // No colon, or a leading one as in ":80", means this is not a legacy hint. "tcp:h:1" also stays
  // as it is, because "h:1" is not all digits.
  if (colon == std::string_view::npos || colon == 0) return std::string(hint);
  std::string_view port = hint.substr(colon + 1);
  if (!all_digits(port)) return std::string(hint);
  return "tcp:" + std::string(hint);
}

std::optional<TubPortLocation> tub_portlocation(
    const Config& config, const std::function<std::vector<std::string>()>& local_addresses,
    const std::function<std::uint16_t()>& allocate_port) {
  std::optional<std::string> cfg_port = read_stripped(config, "tub.port");
  std::optional<std::string> cfg_location = read_stripped(config, "tub.location");
  bool reveal_ip = config.get_config_bool("node", "reveal-IP-address", true);

  // An absent setting compares unequal to "disabled"; the match is exact after stripping, so
  // "Disabled" is taken as a port.
  bool port_disabled = cfg_port == "disabled";
  bool location_disabled = cfg_location == "disabled";
  if (port_disabled && location_disabled) return std::nullopt;
  if (port_disabled) throw ConfigValueError("tub.port is disabled, but not tub.location");
  if (location_disabled) throw ConfigValueError("tub.location is disabled, but not tub.port");

  std::string port = cfg_port ? convert_tub_port(*cfg_port) : port_from_file_or_new(config, allocate_port);
  TubPortLocation result;
  // Every later use (the checks here, the listener, the furls) sees these stripped items: a
  // check on the raw text would miss " tcp:..." and the listener would still advertise it.
  result.ports = split_comma_list(port, CommaItems::stripped_nonempty);
  for (const std::string& entry : result.ports) {
    if (entry == "0" || entry == "tcp:0" || entry == "tcp:port=0" ||
        entry == "tcp:0:interface=127.0.0.1") {
      throw PortAssignmentRequired();
    }
  }

  std::vector<std::string> hints =
      split_comma_list(cfg_location.value_or("AUTO"), CommaItems::stripped_nonempty);
  std::vector<std::string> addresses;
  std::int64_t port_number = 0;
  // port_number stays 0 only when there is no AUTO hint, and then it is never used.
  if (std::find(hints.begin(), hints.end(), "AUTO") != hints.end()) {
    if (!reveal_ip) throw PrivacyError("tub.location uses AUTO");
    addresses = local_addresses();  // probed only when needed
    port_number = advertised_port_number(port);
  }
  for (const std::string& hint : hints) {
    if (hint == "AUTO") {
      for (const std::string& address : addresses) {
        result.hints.push_back("tcp:" + address + ":" + std::to_string(port_number));
      }
      continue;
    }
    if (!reveal_ip) {
      // Legacy hints are "host:port"; test the converted form for TCP but advertise the
      // hint as the operator wrote it.
      std::string converted = convert_legacy_hint(hint);
      // The scheme is the text before the first ':'. So "example.net:3456" (converted to
      // "tcp:example.net:3456") and "tcp:h:1" are refused, while "tor:a.onion:1" passes.
      if (converted.substr(0, converted.find(':')) == "tcp") {
        throw PrivacyError("tub.location includes tcp: hint");
      }
    }
    result.hints.push_back(hint);
  }
  return result;
}

}  // namespace ferrowind::config

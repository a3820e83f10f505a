/*
 * Builds the map from connection-hint type to the handler that makes outgoing connections for it.
 * Each type starts out handled by the handler of its own name, only the [connections]tcp setting
 * can change that, and a direct TCP handler is refused when the node must not reveal its IP
 * address.
 */
#include "ferrowind/config/connection_handlers.hpp"

#include "ferrowind/config/config.hpp"

namespace ferrowind::config {

std::map<std::string, std::string> create_default_connection_handlers(
    const Config& config, const std::set<std::string>& available) {
  bool reveal_ip = config.get_config_bool("node", "reveal-IP-address", true);
  std::map<std::string, std::string> handlers{{"tcp", "tcp"}, {"tor", "tor"}, {"i2p", "i2p"}};
  // Lower-cased, so "TOR" and "tor" select the same handler; when the key is absent the default
  // keeps "tcp" handled directly.
  std::string tcp_handler = lower_ascii(config.get_config("connections", "tcp", "tcp"));
  if (tcp_handler == "disabled") {
    handlers.erase("tcp");
  } else {
    if (tcp_handler != "tcp" && tcp_handler != "tor" && tcp_handler != "i2p") {
      throw ConfigValueError("'varno.cfg [connections] tcp=' uses unknown handler type '" +
                             tcp_handler + "'");
    }
    // A known name still fails when its type is not in `available`. The "tor" and "i2p" entries
    // are kept without this check.
    if (!available.contains(tcp_handler)) {
      throw ConfigValueError(
          "'varno.cfg [connections] tcp=' uses unavailable/disabled handler type '" +
          tcp_handler + "'");
    }
    handlers["tcp"] = tcp_handler;
  }
  // Only direct TCP conflicts with reveal-IP-address false; "tcp = tor", "tcp = i2p" and
  // "disabled" all pass.
  if (!reveal_ip && handlers.contains("tcp") && handlers["tcp"] == "tcp") {
    throw PrivacyError(
        "Privacy requested with `reveal-IP-address = false` but `tcp = tcp` conflicts with "
        "this.");
  }
  return handlers;
}

}  // namespace ferrowind::config

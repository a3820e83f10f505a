#pragma once
// Which connection handler the node's listener uses for each type of connection hint.

#include <map>
#include <set>
#include <string>

namespace ferrowind::config {

class Config;

// Hint type to handler name for outgoing connections. Each hint type goes to the handler of
// its own name ("tcp", "tor", "i2p"); [connections]tcp (any case) then replaces the entry
// for "tcp": "disabled" removes it, "tcp", "tor" or "i2p" names the handler. `available`
// holds the handler types that can make connections here (direct TCP always; Tor and I2P
// when their providers offer a client endpoint). Throws ConfigValueError
// "'varno.cfg [connections] tcp=' uses unknown handler type '<name>'" or
// "'varno.cfg [connections] tcp=' uses unavailable/disabled handler type '<name>'", and
// PrivacyError when reveal-IP-address is false but "tcp" hints still go out directly.
std::map<std::string, std::string> create_default_connection_handlers(
    const Config& config, const std::set<std::string>& available);

}  // namespace ferrowind::config

#pragma once
// The one place where the configuration code logs (old configuration files found, the
// introducer list read, deprecated keys, a configuration file that could not be written).

#include <string_view>

namespace ferrowind {

// Records `message` for the operator. Never pass a secret or a reference (furl) in it.
// TODO(logging): send this to the node's facility log ("varno.config") once the runtime
// logging channels are in place; until then it goes to standard error.
void log_config_message(std::string_view message);

}  // namespace ferrowind

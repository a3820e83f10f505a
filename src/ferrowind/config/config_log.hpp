#pragma once
// The one place where the configuration code logs (old configuration files found, the
// introducer list read, deprecated keys, a configuration file that could not be written),
// on the facility log under "varno.node".

#include "runtime/log.hpp"

#include <string_view>

namespace ferrowind::config {

// Never pass a secret or a reference (furl) in `message`.
void log_config_message(std::string_view message, runtime::Level level = runtime::Level::OPERATIONAL);

}  // namespace ferrowind::config

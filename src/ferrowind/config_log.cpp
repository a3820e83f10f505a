/*
 * Writes each configuration message to standard error, tagged with a fixed prefix.
 */
#include "ferrowind/config_log.hpp"

#include <iostream>

namespace ferrowind {

void log_config_message(std::string_view message) {
  std::cerr << "[varno.config] " << message << '\n';
}

}  // namespace ferrowind

/*
 * Passes each message and level unchanged to runtime::log_msg, under "varno.node".
 */
#include "ferrowind/config/config_log.hpp"

namespace ferrowind::config {

void log_config_message(std::string_view message, runtime::Level level) {
  runtime::log_msg(message, level, "varno.node");
}

}  // namespace ferrowind::config

/*
 * Reads the two [node] time-outs as whole seconds into TubOptions and leaves the other fields at
 * their defaults; an empty or missing value gives no time-out.
 */
#include "ferrowind/config/tub_options.hpp"

#include "ferrowind/config/config.hpp"
#include "ferrowind/config/config_values.hpp"

namespace ferrowind::config {

namespace {

std::optional<std::int64_t> seconds(const Config& config, std::string_view key) {
  std::string value = config.get_config("node", key, "");
  if (value.empty()) return std::nullopt;
  return parse_integer(value);
}

}  // namespace

TubOptions create_tub_options(const Config& config) {
  TubOptions options;
  options.keepalive_timeout = seconds(config, "timeout.keepalive");
  options.disconnect_timeout = seconds(config, "timeout.disconnect");
  return options;
}

}  // namespace ferrowind::config

/*
 * Turns the [tor] settings into plans. The client plan takes the first applicable way to reach
 * Tor, the onion check validates the onion-service keys, and the listener description builds a
 * loopback TCP endpoint from onion.local_port.
 */
#include "ferrowind/config/tor_config.hpp"

#include "ferrowind/config/config.hpp"
#include "ferrowind/config/config_values.hpp"

namespace ferrowind::config {

namespace {

std::string tor_value(const Config& config, std::string_view key) {
  return config.get_config("tor", key, "");
}

}  // namespace

TorClientPlan tor_client_plan(const Config& config, bool tor_supported) {
  // With Tor disabled or unsupported the plan is none, even when launch or ports are set.
  if (!config.get_config_bool("tor", "enabled", true) || !tor_supported) return {};
  if (config.get_config_bool("tor", "launch", false)) {
    return {TorClientPlan::Kind::launch, "", config.try_get_config("tor", "tor.executable")};
  }
  // A missing key and an empty value both read as "", so an empty socks.port falls through to
  // control.port, then to the default SOCKS port.
  if (std::string socks = tor_value(config, "socks.port"); !socks.empty()) {
    return {TorClientPlan::Kind::socks_port, socks, std::nullopt};
  }
  if (std::string control = tor_value(config, "control.port"); !control.empty()) {
    return {TorClientPlan::Kind::control_port, control, std::nullopt};
  }
  return {TorClientPlan::Kind::default_socks, "", std::nullopt};
}

std::optional<OnionServicePlan> check_onion_config(const Config& config, bool tor_supported) {
  if (!config.get_config_bool("tor", "onion", false)) return std::nullopt;
  if (!tor_supported) {
    throw ConfigValueError("[tor] onion = true, but this build has no Tor support");
  }
  if (!config.get_config_bool("tor", "launch", false) && tor_value(config, "control.port").empty()) {
    throw ConfigValueError("[tor] onion = true, but we have neither launch=true nor control.port=");
  }
  OnionServicePlan plan;
  // Each pair holds a pointer into plan, so writing through field fills the plan; the first
  // missing key in this order is the one reported.
  for (auto [name, field] : {std::pair{"local_port", &plan.local_port},
                             std::pair{"external_port", &plan.external_port},
                             std::pair{"private_key_file", &plan.private_key_file}}) {
    *field = tor_value(config, std::string("onion.") + name);
    if (field->empty()) {
      throw ConfigValueError(std::string("[tor] onion = true, but onion.") + name + "= is missing");
    }
  }
  return plan;
}

std::string tor_listener_description(const Config& config) {
  std::int64_t local_port = parse_integer(config.get_config("tor", "onion.local_port"));
  return "tcp:" + std::to_string(local_port) + ":interface=127.0.0.1";
}

}  // namespace ferrowind::config

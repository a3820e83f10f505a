/*
 * Reads the [i2p] section into three things the I2P provider needs: the plan for reaching a router
 * for outgoing connections, a check of the listener destination settings, and the listener
 * description string. All three only read the Config. i2p_client_plan and check_dest_config also
 * take, as a flag, whether this build supports I2P.
 */
#include "ferrowind/config/i2p_config.hpp"

#include "ferrowind/config/config.hpp"

namespace ferrowind::config {

namespace {

// Absent keys read as empty, so callers test for emptiness rather than presence.
std::string i2p_value(const Config& config, std::string_view key) {
  return config.get_config("i2p", key, "");
}

std::optional<std::string> nonempty(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

I2pClientPlan i2p_client_plan(const Config& config, bool i2p_supported) {
  // enabled defaults to true. When it is off, or support is missing, the result is a default plan
  // of Kind::none with empty fields.
  if (!config.get_config_bool("i2p", "enabled", true) || !i2p_supported) return {};
  I2pClientPlan plan;
  plan.sam_port = i2p_value(config, "sam.port");
  bool launch = config.get_config_bool("i2p", "launch", false);
  plan.configdir = i2p_value(config, "i2p.configdir");
  plan.dest_private_key_file = nonempty(i2p_value(config, "dest.private_key_file"));
  // sam.port comes first and must not be combined with launch; launch comes before configdir; with
  // none of the three the default router is used. For example, configdir set with launch false
  // gives Kind::configdir.
  if (!plan.sam_port.empty()) {
    if (launch) throw ConfigValueError("varno.cfg [i2p] must not set both sam.port and launch");
    plan.kind = I2pClientPlan::Kind::sam_port;
  } else if (launch) {
    plan.kind = I2pClientPlan::Kind::launch;
    plan.i2p_executable = config.try_get_config("i2p", "i2p.executable");
  } else if (!plan.configdir.empty()) {
    plan.kind = I2pClientPlan::Kind::configdir;
  } else {
    plan.kind = I2pClientPlan::Kind::default_router;
  }
  return plan;
}

void check_dest_config(const Config& config, bool i2p_supported) {
  // There is nothing to check unless dest is true.
  if (!config.get_config_bool("i2p", "dest", false)) return;
  if (!i2p_supported) {
    throw ConfigValueError("[i2p] dest = true, but this build has no I2P support");
  }
  bool launch = config.get_config_bool("i2p", "launch", false);
  if (i2p_value(config, "sam.port").empty() && !launch &&
      i2p_value(config, "i2p.configdir").empty()) {
    throw ConfigValueError(
        "[i2p] dest = true, but we have neither sam.port= nor launch=true nor configdir=");
  }
  // launch=true alone satisfies the check above, so every launch=true with dest ends here.
  if (launch) throw ConfigValueError("[i2p] launch is under development.");
  // dest.port and dest.private_key_file must both be non-empty; the first missing one is named in
  // the failure.
  for (const char* key : {"port", "private_key_file"}) {
    if (i2p_value(config, std::string("dest.") + key).empty()) {
      throw ConfigValueError(std::string("[i2p] dest = true, but dest.") + key + "= is missing");
    }
  }
}

std::string i2p_listener_description(const Config& config) {
  std::string key_file = config.get_config("i2p", "dest.private_key_file");
  std::string port = config.get_config("i2p", "dest.port");
  std::string escaped_sam_port;
  // ':' separates the fields of the description, so each ':' in sam.port gets a backslash before
  // it; for example "a:b" becomes "a\:b".
  for (char c : config.get_config("i2p", "sam.port")) {
    if (c == ':') escaped_sam_port += '\\';
    escaped_sam_port += c;
  }
  return "i2p:" + key_file + ":" + port + ":api=SAM:apiEndpoint=" + escaped_sam_port;
}

}  // namespace ferrowind::config

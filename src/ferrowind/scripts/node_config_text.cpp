/*
 * Renders the text of a new node's varno.cfg in two pieces. node_config_text writes the header,
 * [connections], [node] and any [tor]/[i2p] sections; client_config_text writes [client],
 * [storage] and [helper]. Operator-given values pass through config_value. plain_decimal
 * normalises count text, and refuse_unwritable_values is the parse-time check on the option
 * values.
 */
#include "ferrowind/scripts/node_config_text.hpp"

#include "ferrowind/scripts/option_level.hpp"
#include "ferrowind/util/quote_output.hpp"

#include <sstream>

namespace ferrowind::scripts {

namespace {

// Joins with commas and no spaces: {"tcp:3457", "tcp:3458"} gives "tcp:3457,tcp:3458", and an
// empty list gives the empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

void write_settings_section(std::ostringstream& out, const char* name,
                            const std::vector<std::pair<std::string, std::string>>& settings) {
  // An empty list writes nothing, so no bare "[tor]" or "[i2p]" header appears. Keys are written
  // as they are; only the values are escaped.
  if (settings.empty()) return;
  out << "[" << name << "]\n";
  for (const auto& [key, value] : settings) out << key << " = " << config_value(value) << "\n";
  out << "\n";
}

}  // namespace

// Copies each character and adds a second one after every '%': "50%" becomes "50%%", and "a%b%"
// becomes "a%%b%%".
std::string config_value(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string plain_decimal(const std::string& digits) {
  // When every character is '0' (as in "000"), find_first_not_of gives npos and the result is "0"
  // rather than an empty string.
  std::size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : digits.substr(first);
}

std::string node_config_text(const NodeSectionSettings& settings) {
  std::ostringstream out;
  out << "# -*- mode: conf; coding: utf-8 -*-\n"
         "\n"
         "# This file configures the varno node that lives in this directory.\n"
         "# The node reads it only when it starts: restart the node after a change.\n"
         "# Every section and key that a node understands is listed in the\n"
         "# configuration documentation that comes with varno; keys that a node\n"
         "# does not know stop it from starting, so that a typing error is noticed.\n"
         "\n"
         "\n";
  // With hide_ip, the tcp line either goes through tor or turns tcp off. Without hide_ip, no
  // [connections] section is written at all.
  if (settings.hide_ip) {
    out << "[connections]\n"
        << "tcp = " << (settings.tor_support ? "tor" : "disabled") << "\n"
        << "\n";
  }
  out << "[node]\n"
      << "nickname = " << config_value(settings.nickname) << "\n"
      << "reveal-IP-address = " << (settings.hide_ip ? "false" : "true") << "\n"
      << "web.port = " << config_value(settings.web_port) << "\n"
      << "web.static = public_html\n";
  // disabled takes precedence over any ports or locations the plan still holds; those lists are
  // then not written.
  if (settings.listeners.disabled) {
    out << "tub.port = disabled\n"
        << "tub.location = disabled\n";
  } else {
    out << "tub.port = " << config_value(joined(settings.listeners.ports)) << "\n"
        << "tub.location = " << config_value(joined(settings.listeners.locations)) << "\n";
  }
  out << "\n"
         "#log_gatherer.furl =\n"
         "#timeout.keepalive =\n"
         "#timeout.disconnect =\n"
         "#ssh.port = 8022\n"
         "#ssh.authorized_keys_file = ~/.ssh/authorized_keys\n"
         "\n";
  write_settings_section(out, "tor", settings.listeners.tor_settings);
  write_settings_section(out, "i2p", settings.listeners.i2p_settings);
  return out.str();
}

std::string client_config_text(const ClientSectionSettings& settings) {
  std::ostringstream out;
  out << "[client]\n"
         "helper.furl =\n"
         "\n"
         "# Encoding parameters this node uses for newly uploaded files.\n"
         "# They may be changed at any time: the encoding of each file is\n"
         "# stored in its file capability, so files uploaded with other\n"
         "# parameters can still be downloaded.\n"
      << "shares.needed = " << settings.shares_needed << "\n"
      << "shares.happy = " << settings.shares_happy << "\n"
      << "shares.total = " << settings.shares_total << "\n"
      << "\n";
  out << "[storage]\n"
         "# Shall this node provide storage service to the grid?\n"
      << "enabled = " << (settings.storage_enabled ? "true" : "false") << "\n"
      << "#readonly =\n"
         "reserved_space = 1G\n";
  // storage_dir is written only when given; otherwise a commented placeholder keeps the key
  // visible in the file.
  if (settings.storage_dir) {
    out << "storage_dir = " << config_value(*settings.storage_dir) << "\n";
  } else {
    out << "#storage_dir =\n";
  }
  out << "#expire.enabled =\n"
         "#expire.mode =\n"
         "\n";
  out << "[helper]\n"
         "# Shall this node run a helper service that clients can use?\n"
      << "enabled = " << (settings.helper ? "true" : "false") << "\n"
      << "\n";
  return out.str();
}

void refuse_unwritable_values(const OptionLevel& options, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::optional<std::string> value = options.param(name);
    // Options that were not given are skipped. The explicit length 3 below is needed because a
    // std::string_view built from the literal alone would stop at the NUL and never search for it.
    if (!value) continue;
    // A line break would end the entry early and let the rest of the value stand as lines of
    // its own (a section header, another key); NUL cannot be written to the file at all.
    if (value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw UsageError("--" + name + " must not contain a line break or NUL character");
    }
    // Line breaks and NUL are checked first, so a value that fails both checks gets the line-break
    // message.
    if (!util::is_valid_utf8(*value)) throw UsageError("--" + name + " must be UTF-8 text");
  }
}

}  // namespace ferrowind::scripts

#pragma once
// The first "varno.cfg" of a new node directory, as text.
//
// The creation commands gather everything first (option values already checked while
// parsing, listener ports allocated, onion services or I2P destinations made), render the
// whole file with these functions and only then write it durably, so a failure at any step
// never leaves a half-written configuration behind.
//
// Values are written as the operator gave them, except that every "%" is doubled: the
// configuration reader interpolates "%(name)s" and refuses any other "%", and "%%" reads
// back as one "%". Values that cannot be written at all (a line break, NUL, text that is not
// UTF-8) are refused while parsing (see `refuse_unwritable_values`).

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferrowind::scripts {

class OptionLevel;

// Where the node listens and what it advertises, gathered before the text is written.
struct ListenerPlan {
  // "tub.port = disabled" and "tub.location = disabled" (`--listen=none`).
  bool disabled = false;
  std::vector<std::string> ports;      // joined by "," for tub.port
  std::vector<std::string> locations;  // joined by "," for tub.location
  // Settings of an onion service / I2P destination made for the node, in the order made;
  // each becomes a "key = value" line of "[tor]" / "[i2p]" when not empty.
  std::vector<std::pair<std::string, std::string>> tor_settings;
  std::vector<std::pair<std::string, std::string>> i2p_settings;
};

// What the node section says, taken from the options of a creation command.
struct NodeSectionSettings {
  std::string nickname;          // empty when none
  std::string web_port;          // empty for "none" (no web server)
  bool hide_ip = false;          // [connections] and reveal-IP-address = false
  bool tor_support = false;      // with hide_ip: "tcp = tor", else "tcp = disabled"
  ListenerPlan listeners;
};

// What the client section says.
struct ClientSectionSettings {
  std::string shares_needed;  // plain decimal text
  std::string shares_happy;
  std::string shares_total;
  bool storage_enabled = true;
  std::optional<std::string> storage_dir;  // absolute, as given
  bool helper = false;
};

// The configuration file's header, the optional [connections] section, [node] with its
// listener lines and placeholders, then [tor] / [i2p] when settings were made.
std::string node_config_text(const NodeSectionSettings& settings);

// [client], [storage] and [helper].
std::string client_config_text(const ClientSectionSettings& settings);

// A count option's value as plain decimal text: the digits without leading zeros ("007" ->
// "7", "0" stays). Precondition: `digits` is one or more ASCII digits (checked while parsing).
std::string plain_decimal(const std::string& digits);

// The value as it must appear after "key = ": every "%" doubled.
std::string config_value(const std::string& value);

// Refuses, as a UsageError "--<name> must not contain a line break or NUL character" or
// "--<name> must be UTF-8 text", any of the named value options of `options` (those given)
// whose value could not be written to "varno.cfg" or "private/introducers.yaml" and read
// back as given.
void refuse_unwritable_values(const OptionLevel& options, const std::vector<std::string>& names);

}  // namespace ferrowind::scripts

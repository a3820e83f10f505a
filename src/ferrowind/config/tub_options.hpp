#pragma once
// Options of the node's remote-object listeners.

#include <cstdint>
#include <optional>

namespace ferrowind::config {

class Config;

struct TubOptions {
  bool log_local_failures = true;
  bool log_remote_failures = true;
  // Callers see a remote failure's text, not its type: a peer cannot make us raise ours.
  bool expose_remote_exception_types = false;
  // References that a peer passes on to third parties are refused.
  bool accept_gifts = false;
  std::optional<std::int64_t> keepalive_timeout;   // seconds, [node]timeout.keepalive
  std::optional<std::int64_t> disconnect_timeout;  // seconds, [node]timeout.disconnect

  bool operator==(const TubOptions&) const = default;
};

// The listener options of the node of `config`; empty time-outs count as absent. Throws
// ConfigValueError for a time-out that is not an integer.
TubOptions create_tub_options(const Config& config);

}  // namespace ferrowind::config

#pragma once
// The connection status record shown on status pages for one introducer or storage server
// connection, built from the reconnector's state.

#include "remote/reconnector.hpp"

#include <map>
#include <optional>
#include <string>

namespace ferrowind::grid {

struct ConnectionStatus {
  bool connected = false;
  std::optional<std::string> summary;
  // "<hint> via <handler>" (or the hint alone when no handler took it) to that attempt's
  // status text, for every hint but the winning one.
  std::map<std::string, std::string> non_connected_statuses;
  std::optional<double> last_connection_time;  // seconds since the epoch
  std::optional<double> last_received_time;

  // (false, "unstarted", {}, none, none).
  static ConnectionStatus unstarted();

  bool operator==(const ConnectionStatus&) const = default;
};

// The record for a reconnector in `status` at time `now`:
//   "unstarted"  -> ConnectionStatus::unstarted()
//   "connected"  -> "Connected to <hint> via <handler>", or "Connected via listener
//                   (inbound connection)" when the peer had connected to us, or "Connected
//                   via an existing connection" when the listener reused one it had made
//   "connecting" -> "Trying to connect"
//   "waiting"    -> "Reconnecting in <n> seconds (last attempt <m>s ago)" (both truncated)
// `last_received` is when data last arrived on the current reference, if there is one.
ConnectionStatus connection_status_from(const remote::ReconnectorStatus& status,
                                        std::optional<double> last_received, double now);

}  // namespace ferrowind::grid

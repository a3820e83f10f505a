/*
 * Turns a reconnector's status snapshot into the ConnectionStatus record for status pages. The
 * state string picks the summary. Every hint attempt goes into non_connected_statuses except the
 * winning hint of a connected reconnector, and times are either passed through or used for the
 * countdown text.
 */
#include "ferrowind/grid/connection_status.hpp"

#include <cmath>

namespace ferrowind::grid {

ConnectionStatus ConnectionStatus::unstarted() {
  ConnectionStatus status;
  status.connected = false;
  status.summary = "unstarted";
  return status;
}

namespace {

// Truncates toward zero: 12.9 gives 12 and -2.7 gives -2.
long long truncated(double seconds) { return static_cast<long long>(std::trunc(seconds)); }

}  // namespace

ConnectionStatus connection_status_from(const remote::ReconnectorStatus& status,
                                        std::optional<double> last_received, double now) {
  // Returns at once, so last_received is not reported for an unstarted reconnector.
  if (status.state == "unstarted") return ConnectionStatus::unstarted();
  ConnectionStatus result;
  result.last_received_time = last_received;
  for (const auto& [hint, text] : status.hint_statuses) {
    // The winner is skipped only while connected; in any other state the winning hint's old text
    // stays listed.
    if (status.state == "connected" && status.winning_hint == hint) continue;
    auto handler = status.hint_handlers.find(hint);
    std::string description =
        handler == status.hint_handlers.end() ? hint : hint + " via " + handler->second;
    result.non_connected_statuses[description] = text;
  }
  if (status.state == "connected") {
    result.connected = true;
    result.last_connection_time = status.established_at;
    if (status.via_listener) {
      result.summary = "Connected via listener (inbound connection)";
    } else if (!status.winning_hint) {
      // The tub reused a connection that another request had made or was making.
      result.summary = "Connected via an existing connection";
    } else {
      auto handler = status.hint_handlers.find(*status.winning_hint);
      // When the winning hint has no handler entry the text ends "via ?".
      result.summary = "Connected to " + *status.winning_hint + " via " +
                       (handler == status.hint_handlers.end() ? "?" : handler->second);
    }
  } else if (status.state == "connecting") {
    result.summary = "Trying to connect";
  } else {
    // A missing next or last attempt time defaults to now, so that part reads 0. With next = now +
    // 12.6 and last = now - 3.2 the summary is "Reconnecting in 12 seconds (last attempt 3s ago)".
    double next = status.next_attempt.value_or(now);
    double last = status.last_attempt.value_or(now);
    result.summary = "Reconnecting in " + std::to_string(truncated(next - now)) +
                     " seconds (last attempt " + std::to_string(truncated(now - last)) + "s ago)";
  }
  return result;
}

}  // namespace ferrowind::grid

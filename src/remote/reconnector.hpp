#pragma once
// Reconnector: keeps a reference to a furl alive for ever.
//
// It tries to get the reference; on success it calls `on_connected` with it and waits for
// the connection to be lost; after a failure or a loss it waits (exponential back-off,
// capped, with jitter; back to the initial delay once a connection has stayed up for
// `stable_after`, or by reset()) and tries again.
// Times come from the tub's injectable clock. The status record is what status pages
// show: the state, the outcome of each hint, the winning hint and the relevant times.
//
// Runs on the tub's event loop thread. Destroying the reconnector stops it; an attempt in
// flight then finishes without calling `on_connected`.

#include "remote/remote_reference.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace remote {

class Tub;
class InterfaceSchema;

struct BackoffPolicy {
  double initial_delay = 1.0;
  double factor = 2.0;
  double max_delay = 600.0;
  // Each wait is drawn from [delay * (1 - jitter), delay], so that the clients of a server
  // that went away do not all come back at the same moment.
  double jitter = 0.25;
  // Seconds (monotonic) a connection must stay up before the delay goes back to its initial
  // value: a peer that accepts and drops at once is retried with growing delays.
  double stable_after = 60.0;
};

struct ReconnectorStatus {
  // "unstarted", "connecting", "connected" or "waiting".
  std::string state = "unstarted";
  std::map<std::string, std::string> hint_statuses;
  std::map<std::string, std::string> hint_handlers;
  std::optional<std::string> winning_hint;
  bool via_listener = false;
  std::optional<double> established_at;
  std::optional<double> last_attempt;
  std::optional<double> next_attempt;
  // The last failure, for display.
  std::string last_failure;
};

class Reconnector {
 public:
  // `tub` and `expected` must outlive the reconnector.
  Reconnector(Tub& tub, std::string furl, const InterfaceSchema* expected,
              std::function<void(RemoteReference)> on_connected, BackoffPolicy policy = {});
  ~Reconnector();
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  void start();
  void stop();
  // When waiting, tries again now, with the delay back at its initial value.
  void reset();
  const ReconnectorStatus& status() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace remote

#pragma once
// Reconnector: keeps a reference to a furl alive for ever.
//
// It tries to get the reference; on success it calls `on_connected` with it and waits for
// the connection to be lost; after a failure or a loss it waits (exponential back-off,
// capped, reset to the initial delay after every success or by reset()) and tries again.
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

#pragma once
// The one place where the remote-object protocol logs (facility "varno.remote"). Callers
// never pass swissnums, furls or argument values here: only method names, object ids,
// short tub ids and failure descriptions. Text a peer chose (method names, interface names,
// failure texts) goes through printable() first, and lines a peer can provoke at will go
// through a LogBudget, so that a peer can neither forge log lines nor flood the log.

#include "runtime/log.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace remote {

void log(std::string_view message, runtime::Level level = runtime::Level::OPERATIONAL);

// `text` with every control character, DEL and non-ASCII byte written as \xNN.
std::string printable(std::string_view text);

// Lets at most `burst` lines through in each window of `window` seconds (monotonic time);
// the lines held back are counted and reported with the next line let through.
class LogBudget {
 public:
  LogBudget(std::size_t burst, double window) : burst_(burst), window_(window) {}

  // Whether a line may be logged at `now`. When it may, `suppressed` receives the number of
  // lines held back since the last one let through.
  bool allow(double now, std::size_t& suppressed);

  // " (N similar lines suppressed)" for N > 0, else "".
  static std::string suppressed_note(std::size_t suppressed);

 private:
  std::size_t burst_;
  double window_;
  double window_start_ = 0;
  bool started_ = false;
  std::size_t used_ = 0;
  std::size_t suppressed_ = 0;
};

}  // namespace remote

/*
 * Routes remote-protocol log lines to the runtime logger, escapes bytes a peer chose, and
 * rate-limits lines with a fixed-window budget.
 */
#include "remote/log.hpp"

namespace remote {

void log(std::string_view message, runtime::Level level) {
  runtime::log_msg(message, level, "varno.remote");
}

std::string printable(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // Example: a newline (0x0a) becomes \x0a and the byte 0xe9 becomes \xe9.
    if (byte < 0x20 || byte >= 0x7f) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

bool LogBudget::allow(double now, std::size_t& suppressed) {
  // A clock that goes backwards also restarts the window, so a jump cannot freeze the budget.
  if (!started_ || now - window_start_ >= window_ || now < window_start_) {
    started_ = true;
    window_start_ = now;
    used_ = 0;
  }
  if (used_ >= burst_) {
    ++suppressed_;
    return false;
  }
  ++used_;
  suppressed = suppressed_;
  suppressed_ = 0;
  return true;
}

std::string LogBudget::suppressed_note(std::size_t suppressed) {
  if (suppressed == 0) return "";
  return " (" + std::to_string(suppressed) + " similar lines suppressed)";
}

}  // namespace remote

#pragma once
// Checks of internal preconditions. A failed check is a programming fault (a caller broke a
// contract), never a reaction to outside input: outside input is validated at the boundary
// and refused with a named failure before it can reach one of these. The checks stay on in
// every build and abort the process with the location, so a broken contract is never
// silently carried on into stored data or wire messages.

#include <string>

namespace ferrowind::util {

[[noreturn]] void assertion_failed(const char* expression, const char* file, int line,
                                   const std::string& detail = {});

}  // namespace ferrowind::util

#define FERROWIND_ASSERT(cond) \
  ((cond) ? (void)0 : ::ferrowind::util::assertion_failed(#cond, __FILE__, __LINE__))

// As FERROWIND_ASSERT, with a detail text (an expression evaluated only on failure).
#define FERROWIND_ASSERT_MSG(cond, detail) \
  ((cond) ? (void)0 : ::ferrowind::util::assertion_failed(#cond, __FILE__, __LINE__, (detail)))

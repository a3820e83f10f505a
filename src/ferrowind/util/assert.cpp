/*
 * Prints the failed check's file, line, expression and any detail to standard error, flushes it,
 * then aborts the process.
 */
#include "ferrowind/util/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace ferrowind::util {

void assertion_failed(const char* expression, const char* file, int line,
                      const std::string& detail) {
  std::fprintf(stderr, "%s:%d: programming fault: %s%s%s\n", file, line, expression,
               detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ferrowind::util

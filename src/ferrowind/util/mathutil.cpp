/*
 * Integer rounding, power and logarithm helpers, plus a mean and a rounding of doubles;
 * next_multiple builds on div_ceil, pad_size on next_multiple, and assertions check preconditions
 * and 64-bit overflow.
 */
#include "ferrowind/util/mathutil.hpp"

#include "ferrowind/util/assert.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>

namespace ferrowind::util {

std::uint64_t div_ceil(std::uint64_t n, std::uint64_t d) {
  FERROWIND_ASSERT(d > 0);
  // Example: n = 10, d = 4 gives 2 + 1 = 3, without the overflow that n + d - 1 could cause.
  return n / d + (n % d != 0 ? 1 : 0);
}

std::uint64_t next_multiple(std::uint64_t n, std::uint64_t k) {
  FERROWIND_ASSERT(k > 0);
  const std::uint64_t quotient = div_ceil(n, k);
  // Asserting before multiplying stops quotient * k from wrapping past 2^64.
  FERROWIND_ASSERT(quotient <= std::numeric_limits<std::uint64_t>::max() / k);
  return quotient * k;
}

std::uint64_t pad_size(std::uint64_t n, std::uint64_t k) { return next_multiple(n, k) - n; }

std::uint64_t next_power_of_k(std::uint64_t n, std::uint64_t k) {
  FERROWIND_ASSERT(k >= 2);
  std::uint64_t power = 1;
  while (power < n) {
    FERROWIND_ASSERT(power <= std::numeric_limits<std::uint64_t>::max() / k);
    power *= k;
  }
  return power;
}

bool is_power_of_k(std::uint64_t n, std::uint64_t k) {
  FERROWIND_ASSERT(k >= 2);
  // Zero must return early, since 0 % k is always 0 and the loop below would never end.
  if (n == 0) return false;
  while (n % k == 0) n /= k;
  return n == 1;
}

unsigned log_ceil(std::uint64_t n, std::uint64_t b) {
  FERROWIND_ASSERT(b >= 2);
  unsigned p = 0;
  std::uint64_t power = 1;
  while (power < n) {
    ++p;
    if (power > std::numeric_limits<std::uint64_t>::max() / b) break;  // b^p already exceeds n
    power *= b;
  }
  return p;
}

unsigned log_floor(std::uint64_t n, std::uint64_t b) {
  FERROWIND_ASSERT(n >= 1 && b >= 2);
  unsigned p = 0;
  // Example: n = 100, b = 10 divides twice, giving 2.
  while (n >= b) {
    n /= b;
    ++p;
  }
  return p;
}

double ave(const std::vector<double>& values) {
  FERROWIND_ASSERT(!values.empty());
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

double round_sigfigs(double f, int n) {
  FERROWIND_ASSERT(n >= 1 && n <= 40);
  char text[64];
  // Example: f = 1234.5, n = 2 formats as 1.2e+03, which reads back as 1200.
  std::snprintf(text, sizeof text, "%.*e", n - 1, f);
  return std::strtod(text, nullptr);
}

}  // namespace ferrowind::util

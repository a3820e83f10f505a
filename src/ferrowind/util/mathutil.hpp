#pragma once
// Integer helpers for segment, block and tree sizes. Preconditions (divisors and bases that
// make no sense, results that do not fit in 64 bits) are programming faults.

#include <cstdint>
#include <vector>

namespace ferrowind::util {

// The smallest integer not below n / d. Precondition: d > 0.
std::uint64_t div_ceil(std::uint64_t n, std::uint64_t d);

// The smallest multiple of k not below n (n itself when it is a multiple). Precondition: k > 0.
std::uint64_t next_multiple(std::uint64_t n, std::uint64_t k);

// next_multiple(n, k) - n.
std::uint64_t pad_size(std::uint64_t n, std::uint64_t k);

// The smallest power of k not below n (1 for n <= 1). Precondition: k >= 2.
std::uint64_t next_power_of_k(std::uint64_t n, std::uint64_t k);

// Whether n is a power of k (1 is k to the power 0). Precondition: k >= 2.
bool is_power_of_k(std::uint64_t n, std::uint64_t k);

// The smallest p with b to the power p not below n. Precondition: b >= 2.
unsigned log_ceil(std::uint64_t n, std::uint64_t b);

// The largest p with b to the power p not above n. Precondition: n >= 1, b >= 2.
unsigned log_floor(std::uint64_t n, std::uint64_t b);

// The arithmetic mean. Precondition: values is not empty.
double ave(const std::vector<double>& values);

// f rounded to n significant figures: formatted in exponent notation with n - 1 digits after
// the point and read back. Precondition: n >= 1.
double round_sigfigs(double f, int n);

}  // namespace ferrowind::util

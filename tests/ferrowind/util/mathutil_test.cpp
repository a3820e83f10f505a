/*
 * Checks the integer rounding, power and logarithm helpers, plus the averaging and
 * significant-figure rounding helpers, against small worked values and at the 64-bit limit.
 */
#include "ferrowind/util/mathutil.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ferrowind::util {
namespace {

TEST(Mathutil, DivCeilAndMultiples) {
  EXPECT_EQ(div_ceil(0, 3), 0u);
  EXPECT_EQ(div_ceil(9, 3), 3u);
  EXPECT_EQ(div_ceil(10, 3), 4u);
  // The 64-bit maximum is odd, so half of it rounds up to exactly 2^63.
  EXPECT_EQ(div_ceil(std::numeric_limits<std::uint64_t>::max(), 2),
            std::uint64_t{1} << 63);  // no overflow from n + d - 1
  EXPECT_EQ(next_multiple(9, 3), 9u);
  EXPECT_EQ(next_multiple(10, 3), 12u);
  EXPECT_EQ(next_multiple(0, 5), 0u);
  // pad_size is the gap to the next multiple: 10 rounds up to 12 for a multiple of 3, which leaves
  // 2.
  EXPECT_EQ(pad_size(10, 3), 2u);
  EXPECT_EQ(pad_size(12, 3), 0u);
}

TEST(Mathutil, PowersAndLogarithms) {
  // Zero and one both give k^0 = 1, the smallest power.
  EXPECT_EQ(next_power_of_k(0, 2), 1u);
  EXPECT_EQ(next_power_of_k(1, 2), 1u);
  EXPECT_EQ(next_power_of_k(5, 2), 8u);
  EXPECT_EQ(next_power_of_k(8, 2), 8u);
  EXPECT_EQ(next_power_of_k(10, 3), 27u);
  EXPECT_TRUE(is_power_of_k(1, 2));
  EXPECT_TRUE(is_power_of_k(81, 3));
  EXPECT_FALSE(is_power_of_k(0, 2));
  EXPECT_FALSE(is_power_of_k(12, 2));
  EXPECT_EQ(log_ceil(1, 2), 0u);
  EXPECT_EQ(log_ceil(8, 2), 3u);
  EXPECT_EQ(log_ceil(9, 2), 4u);
  // The result is 64 even though 2^64 itself does not fit in the type.
  EXPECT_EQ(log_ceil(std::numeric_limits<std::uint64_t>::max(), 2), 64u);
  EXPECT_EQ(log_floor(1, 2), 0u);
  EXPECT_EQ(log_floor(8, 2), 3u);
  EXPECT_EQ(log_floor(9, 2), 3u);
  EXPECT_EQ(log_floor(26, 3), 2u);
}

TEST(Mathutil, AverageAndSignificantFigures) {
  EXPECT_DOUBLE_EQ(ave({1.0, 2.0, 6.0}), 3.0);
  EXPECT_DOUBLE_EQ(round_sigfigs(123456.0, 2), 120000.0);
  EXPECT_DOUBLE_EQ(round_sigfigs(0.0012345, 3), 0.00123);
  // Rounding -9.96 to two figures carries into a new leading digit.
  EXPECT_DOUBLE_EQ(round_sigfigs(-9.96, 2), -10.0);
}

}  // namespace
}  // namespace ferrowind::util

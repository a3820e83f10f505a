/*
 * Only checks that the config header compiles and links into a test.
 */
#include "ferrowind/config.hpp"
#include <gtest/gtest.h>
TEST(Config, Builds) {}

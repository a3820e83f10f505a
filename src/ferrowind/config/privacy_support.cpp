/*
 * Holds one process-wide PrivacySupport in a function-local static, both flags true until a test
 * replaces it.
 */
#include "ferrowind/config/privacy_support.hpp"

namespace ferrowind::config {

namespace {

PrivacySupport& current() {
  static PrivacySupport support;
  return support;
}

}  // namespace

PrivacySupport privacy_support() { return current(); }

void set_privacy_support_for_testing(PrivacySupport support) { current() = support; }

}  // namespace ferrowind::config

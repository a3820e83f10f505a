#pragma once
// Whether this build can reach Tor and I2P. Our own Tor and I2P layers are always built
// in, so both are supported; tests switch support off to see how a build without it
// refuses the settings and options that need it.

namespace ferrowind::config {

struct PrivacySupport {
  bool tor = true;
  bool i2p = true;
};

PrivacySupport privacy_support();

// For tests only: what privacy_support() answers from now on (process-wide).
void set_privacy_support_for_testing(PrivacySupport support);

}  // namespace ferrowind::config

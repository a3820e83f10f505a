#pragma once
// What an upload reports while it runs: a status text and progress values by phase
// (0 hashing the plaintext for the key, 1 placing shares, 2 encoding and pushing). The
// upload's status object implements it; all calls come from the event loop.

#include <string>

namespace ferrowind::immutable {

class IUploadStatus {
 public:
  virtual ~IUploadStatus() = default;
  virtual void set_status(std::string text) = 0;
  // `value` runs from 0.0 to 1.0 within the phase.
  virtual void set_progress(int phase, double value) = 0;
};

}  // namespace ferrowind::immutable

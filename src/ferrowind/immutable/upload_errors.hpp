#pragma once
// Named failures of an immutable upload.

#include <stdexcept>
#include <string>

namespace ferrowind::immutable {

// Too few servers hold shares for the upload to count: the text is the placement failure
// message, for an encoder that lost shareholders followed by ": " and the last failure.
class UploadUnhappinessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The upload was aborted by its owner.
class UploadAborted : public std::runtime_error {
 public:
  UploadAborted() : std::runtime_error("UploadAborted") {}
};

}  // namespace ferrowind::immutable

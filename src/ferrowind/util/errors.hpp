#pragma once
// Failure kinds of the shared primitives. Callers that receive outside data catch these;
// their message texts are the ones the rest of the system shows and tests for.

#include <stdexcept>

namespace ferrowind::util {

// Base of every failure raised by ferrowind::util.
class UtilError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value that is well-formed but not acceptable (encoding parameters out of range, a count
// of netstrings not met, leftover bytes where none may be).
class InvalidValueError : public UtilError {
 public:
  using UtilError::UtilError;
};

// Bytes that do not have the framing they claim (a malformed netstring).
class FormatError : public UtilError {
 public:
  using UtilError::UtilError;
};

}  // namespace ferrowind::util

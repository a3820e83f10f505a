#pragma once
// A reader for the binary serialisation in which older releases kept crawler state: the
// Python "pickle" stream format, protocols 0 to 5, restricted to plain data (None, booleans,
// integers, floats, byte and text strings, lists, tuples, sets and dictionaries, with the
// memo that lets one value appear several times). Opcodes that name classes or call
// functions are refused: a state file never needs them, and honouring them would let a file
// decide what code runs.
//
// The input is untrusted: every length is checked against the bytes left, nesting and the
// total number of values are bounded, and malformed input raises PickleFormatError.

#include "ferrowind/storage/common.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowind::storage {

class PickleFormatError : public StorageError {
 public:
  using StorageError::StorageError;
};

// One value of a pickle. Lists, tuples, sets and dictionaries share their element nodes with
// the memo, as the format means them to; a reader converts them to a tree (see
// crawler_migration.hpp), which bounds the size of what it builds.
struct PickleValue {
  enum class Kind { none, boolean, integer, floating, bytes, text, list, tuple, set, dict };
  Kind kind = Kind::none;
  bool boolean = false;
  std::int64_t integer = 0;
  double floating = 0;
  std::string string;  // bytes, or text as UTF-8
  // Elements of a list, tuple or set; for a dict, keys and values alternate.
  std::vector<std::shared_ptr<PickleValue>> items;
};
using PicklePtr = std::shared_ptr<PickleValue>;

// Reads one pickle that must fill `data` exactly (up to its STOP opcode).
// PickleFormatError for malformed, truncated or unsupported input; integers beyond 64 bits
// are refused too.
PicklePtr read_pickle(std::string_view data);

}  // namespace ferrowind::storage

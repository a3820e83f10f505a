#pragma once
// Small helpers shared by the key-string parsers.

#include <string_view>

namespace ferrowind::crypto {

// Returns `text` without its leading `prefix`. Throws BadPrefixError when `text` does not
// begin with `prefix`. The result views into `text`.
std::string_view remove_prefix(std::string_view text, std::string_view prefix);

}  // namespace ferrowind::crypto

#pragma once
// Quoted representations of values inside failure texts: the texts of this library quote file
// names as '...' and byte strings as b'...', with every byte that is not printable ASCII
// escaped, so that a hostile file name or header can never put control characters into a log.

#include <string>
#include <string_view>

namespace ferrowind::storage {

// 'text' (or "text" when it holds a single quote and no double quote); bytes outside printable
// ASCII become \t, \n, \r or \xNN, and the chosen quote and backslash are escaped.
std::string repr_text(std::string_view text);

// The same form with a leading b, for binary values.
std::string repr_bytes(std::string_view bytes);

}  // namespace ferrowind::storage

#pragma once
// Netstrings: the decimal length of a byte string in ASCII, ":", the bytes, ",". They frame
// the tag and values of tagged hashes and the entries of packed directories and the backup
// database. Byte strings are std::string / std::string_view (see base32.hpp).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowind::util {

// netstring("") is the three bytes "0:,".
std::string netstring(std::string_view s);

// Appends netstring(s) to `out` (no temporary).
void append_netstring(std::string& out, std::string_view s);

struct SplitNetstrings {
  std::vector<std::string> strings;
  std::size_t position = 0;  // the first byte not consumed (after the trailer, if one was required)
};

// Reads netstrings from `data` starting at byte `position` until `numstrings` have been read
// or the data is used up; numstrings == 0 reads to the end of the data (or, with a required
// trailer, until exactly the trailer is left). With a required trailer, the bytes after the
// last netstring must equal it exactly.
//
// Failures (nothing is returned): FormatError for malformed framing (no ":" after the length,
// a length that is not decimal digits, a body shorter than its length, no "," after it);
// InvalidValueError "ran out of netstrings" when fewer than `numstrings` were found, and
// "leftover data in netstrings" when the bytes left differ from the required trailer.
// Precondition: position <= data.size().
SplitNetstrings split_netstring(std::string_view data, std::size_t numstrings,
                                std::size_t position = 0,
                                std::optional<std::string_view> required_trailer = std::nullopt);

}  // namespace ferrowind::util

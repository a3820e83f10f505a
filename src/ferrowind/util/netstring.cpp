#include "ferrowind/util/netstring.hpp"

#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/errors.hpp"

namespace ferrowind::util {

namespace {

// Parses the decimal length that starts at `position`; returns the length and moves
// `position` past the ":". A length that cannot fit in the remaining data is refused while
// it is read, so no digit string can overflow.
std::size_t read_length(std::string_view data, std::size_t& position) {
  const std::size_t colon = data.find(':', position);
  if (colon == std::string_view::npos) throw FormatError("netstring has no ':' after its length");
  if (colon == position) throw FormatError("netstring has an empty length");
  const std::size_t remaining = data.size() - colon - 1;
  std::size_t length = 0;
  for (std::size_t i = position; i < colon; ++i) {
    const char c = data[i];
    if (c < '0' || c > '9') throw FormatError("netstring length is not a decimal number");
    length = length * 10 + static_cast<std::size_t>(c - '0');
    if (length > remaining) throw FormatError("netstring body is shorter than its length");
  }
  position = colon + 1;
  return length;
}

}  // namespace

void append_netstring(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
  out += ',';
}

std::string netstring(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 24);
  append_netstring(out, s);
  return out;
}

SplitNetstrings split_netstring(std::string_view data, std::size_t numstrings, std::size_t position,
                                std::optional<std::string_view> required_trailer) {
  FERROWIND_ASSERT(position <= data.size());
  SplitNetstrings result;
  const auto at_trailer = [&] {
    return required_trailer && data.substr(position) == *required_trailer;
  };
  while (position < data.size()) {
    if (numstrings != 0 && result.strings.size() == numstrings) break;
    if (numstrings == 0 && at_trailer()) break;
    const std::size_t length = read_length(data, position);
    // read_length guaranteed `length` bytes after the colon; the comma needs one more.
    if (data.size() - position < length + 1) {
      throw FormatError("netstring body is shorter than its length");
    }
    result.strings.emplace_back(data.substr(position, length));
    position += length;
    if (data[position] != ',') throw FormatError("netstring is not followed by ','");
    position += 1;
  }
  if (numstrings != 0 && result.strings.size() < numstrings) {
    throw InvalidValueError("ran out of netstrings");
  }
  if (required_trailer) {
    if (data.substr(position) != *required_trailer) {
      throw InvalidValueError("leftover data in netstrings");
    }
    position = data.size();
  }
  result.position = position;
  return result;
}

}  // namespace ferrowind::util

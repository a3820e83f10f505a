/*
 * Packs and parses the UEB's key:netstring layout. pack_extension walks the map in key order and
 * writes each key, a colon and the netstring of the value, turning numbers into decimal text
 * first. unpack_extension undoes this by hand, checks every length against the bytes left before
 * slicing, and types a value as a number only when its key is one of NUMERIC_KEYS. The readable
 * variant and the ueb_number and ueb_bytes accessors build on that parse.
 */
#include "ferrowind/immutable/uri_extension.hpp"

#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "ferrowind/util/netstring.hpp"

#include <array>
#include <charconv>

namespace ferrowind::immutable {

namespace {

// Only these keys are parsed as numbers; any other key keeps its bytes even if they are all
// digits.
constexpr std::array<std::string_view, 5> NUMERIC_KEYS = {
    "size", "segment_size", "num_segments", "needed_shares", "total_shares"};

// The alphabet has no ':', so the first colon after a key's start always ends that key.
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

bool is_numeric_key(std::string_view key) {
  for (auto numeric : NUMERIC_KEYS) {
    if (key == numeric) return true;
  }
  return false;
}

// A decimal number below 2^64 made only of ASCII digits, or nullopt.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The digit check rejects signs and spaces up front; from_chars then fails with
  // result_out_of_range at 2^64 or more. Leading zeros pass: "007" gives 7.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string pack_extension(const UriExtension& data) {
  std::string out;
  for (const auto& [key, value] : data) {
    FERROWIND_ASSERT_MSG(!key.empty(), "URI extension keys are not empty");
    for (char c : key) FERROWIND_ASSERT_MSG(is_key_char(c), "URI extension key alphabet");
    out += key;
    out += ':';
    if (const auto* number = std::get_if<std::uint64_t>(&value)) {
      // E.g. segment_size 131072 packs as segment_size:6:131072, with the length counting the
      // decimal digits.
      util::append_netstring(out, std::to_string(*number));
    } else {
      util::append_netstring(out, std::get<std::string>(value));
    }
  }
  return out;
}

UriExtension unpack_extension(std::string_view data) {
  UriExtension fields;
  std::size_t position = 0;
  while (position < data.size()) {
    std::size_t colon = data.find(':', position);
    if (colon == std::string_view::npos) {
      throw util::FormatError("URI extension block: a key without ':'");
    }
    // The key is not checked against the alphabet here; any bytes before the colon, even none,
    // form a key.
    std::string key(data.substr(position, colon - position));
    std::size_t length_end = data.find(':', colon + 1);
    if (length_end == std::string_view::npos) {
      throw util::FormatError("URI extension block: a length without ':'");
    }
    auto length = parse_decimal(data.substr(colon + 1, length_end - colon - 1));
    if (!length) throw util::FormatError("URI extension block: a length that is not a number");
    std::size_t value_start = length_end + 1;
    // The length is compared with the bytes left rather than added to value_start, so a huge
    // length cannot wrap around; value_start is at most data.size() because length_end was found
    // inside data.
    if (*length > data.size() - value_start) {
      throw util::FormatError("URI extension block: a value runs past the end");
    }
    std::size_t value_end = value_start + *length;
    // value_end equal to data.size() means the closing ',' is missing.
    if (value_end >= data.size() || data[value_end] != ',') {
      throw util::FormatError("URI extension block: a value not followed by ','");
    }
    std::string_view value = data.substr(value_start, *length);
    if (is_numeric_key(key)) {
      auto number = parse_decimal(value);
      if (!number) throw util::FormatError("URI extension block: '" + key + "' is not a number");
      // insert_or_assign makes a repeated key keep its last value.
      fields.insert_or_assign(std::move(key), *number);
    } else {
      fields.insert_or_assign(std::move(key), std::string(value));
    }
    // Trace of "size:2:42,": colon 4, length_end 6, length 2, value_start 7, value "42", ',' at 9,
    // so position becomes 10, the end.
    position = value_end + 1;
  }
  return fields;
}

UriExtension unpack_extension_readable(std::string_view data) {
  UriExtension fields = unpack_extension(data);
  for (auto& [key, value] : fields) {
    // Substring match on the key; the numeric keys contain no "hash", so they stay numbers.
    if (key.find("hash") == std::string::npos) continue;
    if (auto* bytes = std::get_if<std::string>(&value)) *bytes = util::b2a(*bytes);
  }
  // The hash is taken over the packed input bytes exactly as given, not over a repacking of the
  // parsed fields.
  fields.insert_or_assign("UEB_hash", util::b2a(util::uri_extension_hash(data)));
  return fields;
}

std::uint64_t ueb_number(const UriExtension& data, std::string_view key) {
  auto it = data.find(key);
  // A field of the wrong kind fails the same way as a missing one.
  if (it == data.end() || !std::holds_alternative<std::uint64_t>(it->second)) {
    throw util::FormatError("URI extension block: no number '" + std::string(key) + "'");
  }
  return std::get<std::uint64_t>(it->second);
}

const std::string& ueb_bytes(const UriExtension& data, std::string_view key) {
  auto it = data.find(key);
  if (it == data.end() || !std::holds_alternative<std::string>(it->second)) {
    throw util::FormatError("URI extension block: no value '" + std::string(key) + "'");
  }
  return std::get<std::string>(it->second);
}

}  // namespace ferrowind::immutable

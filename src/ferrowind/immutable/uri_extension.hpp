#pragma once
// The URI extension block (UEB): the small record at the end of every share of an immutable
// file that ties its shares to the capability. The cap carries the UEB's hash; a downloader
// fetches the UEB from any share, checks it against that hash and learns the encoding
// parameters, the size and the roots of the hash trees from it.
//
// Packed form: for each field in ascending byte order of the keys, the key, ":", and the
// netstring of the value; whole numbers are written in decimal ASCII first; nothing between
// entries. Keys are made of ASCII letters, "_" and "-" only.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "ferrowind/util/errors.hpp"

namespace ferrowind::immutable {

// A field value: a whole number or a byte string.
using UebValue = std::variant<std::uint64_t, std::string>;
// Ordered by key, which is the packing order.
using UriExtension = std::map<std::string, UebValue, std::less<>>;

// Packs the fields. Keys outside the key alphabet are a programming fault.
std::string pack_extension(const UriExtension& data);

// Parses a packed UEB (bytes from a server: checked, never trusted). The values of "size",
// "segment_size", "num_segments", "needed_shares" and "total_shares" become whole numbers,
// every other value stays bytes; unknown keys are kept; a key given twice keeps its last
// value. Throws util::FormatError for a key without ":", a length that is not decimal
// digits, a value that runs past the end, a value not followed by ",", or one of the numeric
// fields that is not a decimal number below 2^64.
UriExtension unpack_extension(std::string_view data);

// For debug commands and log lines: unpack_extension plus "UEB_hash" (the UEB hash of
// `data`), with every field whose key contains "hash" shown in base-32.
UriExtension unpack_extension_readable(std::string_view data);

// The value of a field that must be present, of the right kind. Throws util::FormatError
// naming the key when it is missing or of the other kind.
std::uint64_t ueb_number(const UriExtension& data, std::string_view key);
const std::string& ueb_bytes(const UriExtension& data, std::string_view key);

}  // namespace ferrowind::immutable

#pragma once
// The value forms of "varno.cfg" keys: booleans, integers, sizes, durations, dates and
// comma lists. Each parser takes the interpolated value text and throws ConfigValueError
// with a text that quotes the value when it does not have the form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowind::config {

// "1", "yes", "true", "on" and "0", "no", "false", "off", in any case; else
// "Not a boolean: <value>".
bool parse_boolean(std::string_view value);

// A decimal integer with optional surrounding blanks and sign ("invalid integer value
// '<value>'" otherwise, also when it does not fit in 64 bits).
std::int64_t parse_integer(std::string_view value);

// Digits, then with no blank an optional unit and an optional "B", case-insensitive: none
// or "I" = 1, "K" = 1000, "M" = 10^6, ..., "E" = 10^18, "KI" = 1024, ..., "EI" = 2^60
// ("1G" is 10^9, "1GiB" 2^30). Empty gives no value. Anything else, or a size beyond 64
// bits, fails with "unparseable value <value>".
std::optional<std::uint64_t> parse_abbreviated_size(std::string_view value);

// Seconds of "<number> <unit>": an optional plural "s" is dropped first; units "day",
// "month" or "mo" (31 days), "year" (365 days); blanks between number and unit allowed
// ("60 days"). No unit: "no unit (like day, month, or year) in '<value>'".
std::int64_t parse_duration(std::string_view value);

// "YYYY-MM-DD" as midnight UTC of that day in whole seconds since the epoch.
std::int64_t parse_date(std::string_view value);

// How the items of a comma list are cleaned; each key's rule is given beside it.
enum class CommaItems {
  kept,               // every item exactly as written ([node]tub.port, tub.location)
  nonempty,           // items as written, empty ones dropped ([storage]plugins)
  stripped_nonempty,  // items blank-stripped, then empty ones dropped ([client]storage.plugins)
  nonempty_stripped,  // empty items dropped, then the others blank-stripped
                      // ([client]peers.preferred: an item of blanks stays, as "")
};

// Splits `value` at ",". An empty value is one empty item when `items` is `kept`.
std::vector<std::string> split_comma_list(std::string_view value, CommaItems items);

}  // namespace ferrowind::config

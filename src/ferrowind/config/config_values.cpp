/*
 * Turns interpolated "varno.cfg" value text into booleans, signed integers, byte sizes, durations,
 * dates in seconds and comma lists. parse_digits is the shared digit accumulator with an overflow
 * check. parse_duration builds on parse_integer. The size and date parsers call parse_digits only
 * on runs of characters already checked to be digits.
 */
#include "ferrowind/config/config_values.hpp"

#include "ferrowind/config/config_errors.hpp"
#include "ferrowind/config/ini_document.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace ferrowind::config {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accumulates decimal digits; no value on overflow.
std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  std::uint64_t number = 0;
  for (char c : digits) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The test keeps number*10+digit within 64 bits: from 1844674407370955161, digit 5 gives the
    // maximum 18446744073709551615, and digit 6 is refused.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

// The unit is looked up after upper-casing and after the "B" is removed; "" and "I" both mean
// bytes, and an unknown unit gives no value.
std::optional<std::uint64_t> size_multiplier(std::string_view unit) {
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 14> units{{
      {"", 1},
      {"I", 1},
      {"K", 1000ULL},
      {"M", 1000ULL * 1000},
      {"G", 1000ULL * 1000 * 1000},
      {"T", 1000ULL * 1000 * 1000 * 1000},
      {"P", 1000ULL * 1000 * 1000 * 1000 * 1000},
      {"E", 1000ULL * 1000 * 1000 * 1000 * 1000 * 1000},
      {"KI", 1ULL << 10},
      {"MI", 1ULL << 20},
      {"GI", 1ULL << 30},
      {"TI", 1ULL << 40},
      {"PI", 1ULL << 50},
      {"EI", 1ULL << 60},
  }};
  for (const auto& [name, multiplier] : units) {
    if (name == unit) return multiplier;
  }
  return std::nullopt;
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Howard Hinnant's algorithm: days since 1970-01-01 of a proleptic Gregorian date.
  year -= month <= 2;
  // January and February count as the previous year, so any leap day is last. For 1970-01-01: year
  // 1969, era 4, day_of_era 135080, and 4*146097+135080-719468 = 0.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 has a 29 February and 1900 does not; month must be 1..12.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

bool parse_boolean(std::string_view value) {
  std::string lower = lower_ascii(value);
  if (lower == "1" || lower == "yes" || lower == "true" || lower == "on") return true;
  if (lower == "0" || lower == "no" || lower == "false" || lower == "off") return false;
  throw ConfigValueError("Not a boolean: " + std::string(value));
}

std::int64_t parse_integer(std::string_view value) {
  // Blanks are stripped before the sign, so " -5 " is -5, but "- 5" fails the digit check below.
  std::string_view text = strip_blanks(value);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::optional<std::uint64_t> magnitude;
  if (!text.empty() && std::all_of(text.begin(), text.end(), is_digit)) magnitude = parse_digits(text);
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side allows one more than the int64 maximum, so "-9223372036854775808" passes and
  // "9223372036854775808" throws.
  if (!magnitude || *magnitude > max + (negative ? 1 : 0)) {
    throw ConfigValueError("invalid integer value '" + std::string(value) + "'");
  }
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint64_t> parse_abbreviated_size(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string upper(value);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view text = upper;
  std::size_t digits = 0;
  while (digits < text.size() && is_digit(text[digits])) ++digits;
  std::string_view unit = text.substr(digits);
  // Only one trailing "B" is removed: "1GIB" leaves unit "GI", and "1B" leaves the empty unit, 1
  // byte. A blank or a sign prevents digits or spoils the unit.
  if (unit.ends_with('B')) unit.remove_suffix(1);
  std::optional<std::uint64_t> number = digits > 0 ? parse_digits(text.substr(0, digits)) : std::nullopt;
  std::optional<std::uint64_t> multiplier = size_multiplier(unit);
  // "16EiB" is refused because 2^64-1 divided by 16 is below 2^60; a zero number skips the
  // division, so "0K" is 0.
  if (!number || !multiplier ||
      (*number != 0 && *multiplier > std::numeric_limits<std::uint64_t>::max() / *number)) {
    throw ConfigValueError("unparseable value " + std::string(value));
  }
  return *number * *multiplier;
}

std::int64_t parse_duration(std::string_view value) {
  constexpr std::int64_t DAY = 24 * 60 * 60;
  constexpr std::int64_t MONTH = 31 * DAY;
  constexpr std::int64_t YEAR = 365 * DAY;
  std::string_view text = value;
  // One plural "s" is dropped before the unit match, so "60 days" is matched as "60 day"; "1s" is
  // left without a unit and throws.
  if (text.ends_with('s')) text.remove_suffix(1);
  std::int64_t unit;
  if (text.ends_with("day")) {
    unit = DAY, text.remove_suffix(3);
  } else if (text.ends_with("month")) {
    unit = MONTH, text.remove_suffix(5);
  } else if (text.ends_with("mo")) {
    unit = MONTH, text.remove_suffix(2);
  } else if (text.ends_with("year")) {
    unit = YEAR, text.remove_suffix(4);
  } else {
    throw ConfigValueError("no unit (like day, month, or year) in '" + std::string(value) + "'");
  }
  // parse_integer strips the blank left before the unit ("60 " gives 60, so 5184000 seconds) and
  // accepts a sign ("-1 day" is -86400).
  std::int64_t count = parse_integer(text);
  if (count > std::numeric_limits<std::int64_t>::max() / unit ||
      count < std::numeric_limits<std::int64_t>::min() / unit) {
    throw ConfigValueError("duration out of range: '" + std::string(value) + "'");
  }
  return count * unit;
}

std::int64_t parse_date(std::string_view value) {
  auto all_digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), is_digit);
  };
  // The shape test makes the dereferences below safe: each part is digits, at most four of them,
  // so none can overflow.
  bool shaped = value.size() == 10 && value[4] == '-' && value[7] == '-' &&
                all_digits(value.substr(0, 4)) && all_digits(value.substr(5, 2)) &&
                all_digits(value.substr(8, 2));
  if (shaped) {
    auto year = static_cast<std::int64_t>(*parse_digits(value.substr(0, 4)));
    auto month = static_cast<unsigned>(*parse_digits(value.substr(5, 2)));
    auto day = static_cast<unsigned>(*parse_digits(value.substr(8, 2)));
    // The month range is checked before days_in_month is called. "0000-01-01", "2023-02-29" and
    // "2023-13-01" all fall through to the throw; "1970-01-02" gives 86400.
    if (year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month)) {
      return days_from_civil(year, month, day) * 24 * 60 * 60;
    }
  }
  throw ConfigValueError("invalid date '" + std::string(value) + "' (expected YYYY-MM-DD)");
}

std::vector<std::string> split_comma_list(std::string_view value, CommaItems items) {
  std::vector<std::string> out;
  // A trailing comma adds a final empty item. For "a, ,b": kept and nonempty give "a", " ", "b";
  // stripped_nonempty gives "a", "b"; nonempty_stripped gives "a", "", "b".
  while (true) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    switch (items) {
      case CommaItems::kept:
        out.emplace_back(item);
        break;
      case CommaItems::nonempty:
        if (!item.empty()) out.emplace_back(item);
        break;
      case CommaItems::stripped_nonempty:
        if (!strip_blanks(item).empty()) out.emplace_back(strip_blanks(item));
        break;
      case CommaItems::nonempty_stripped:
        if (!item.empty()) out.emplace_back(strip_blanks(item));
        break;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace ferrowind::config

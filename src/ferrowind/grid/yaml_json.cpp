/*
 * Turns announcements (JSON values) into YAML and back. emit_json writes a value, double-quoting
 * every key and text so that they read back as text. yaml_to_json reads a parsed node through
 * to_json, which charges every node it visits to the caller's budget and bounds nesting. Quoted
 * scalars stay text; plain ones go through plain_scalar. load_yaml parses only the first document
 * of a text.
 */
#include "ferrowind/grid/yaml_json.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace ferrowind::grid {

namespace {

constexpr std::string_view STR_TAG = "tag:yaml.org,2002:str";

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A plain scalar as emit_json would have produced it: null, a boolean, an integer
// or a float; anything else is text (a hand-edited file may hold unquoted text).
Announcement plain_scalar(const std::string& text) {
  static constexpr std::string_view NULLS[] = {"~", "null", "Null", "NULL"};
  for (std::string_view word : NULLS) {
    if (text == word) return nullptr;
  }
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // At most 20 digits, as many as the largest 64-bit unsigned value has. A magnitude beyond that
  // range sets errno (ERANGE), so it falls through to the float check, and from there to text
  // since it has no point.
  if (all_digits(digits) && digits.size() <= 20) {
    errno = 0;
    std::string owned(digits);
    unsigned long long magnitude = std::strtoull(owned.c_str(), nullptr, 10);
    if (errno == 0) {
      if (!negative) return static_cast<std::uint64_t>(magnitude);
      // A magnitude up to 2^63 fits a negative int64. The value is built as -(m - 1) - 1 so that m
      // = 9223372036854775808 never negates an out-of-range positive: it yields INT64_MIN. "-0"
      // gives 0.
      if (magnitude <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1) {
        return magnitude == 0 ? std::int64_t{0}
                              : static_cast<std::int64_t>(-static_cast<std::int64_t>(magnitude - 1) - 1);
      }
    }
  }
  // A float: digits, one point, digits, an optional exponent.
  std::size_t point = digits.find('.');
  // The shape is checked on the unsigned digits, but strtod reads the whole text, sign included.
  // "1.5e3" gives 1500 and "1." is a float, while ".5" (nothing before the point) and "1.2.3" stay
  // text.
  if (point != std::string_view::npos && point > 0 && all_digits(digits.substr(0, point))) {
    std::string_view rest = digits.substr(point + 1);
    std::size_t e = rest.find_first_of("eE");
    std::string_view fraction = rest.substr(0, e);
    bool ok = fraction.empty() || all_digits(fraction);
    if (ok && e != std::string_view::npos) {
      std::string_view exponent = rest.substr(e + 1);
      if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) {
        exponent.remove_prefix(1);
      }
      // The sign is optional, then one to four digits. "1e" or "1.0e12345" stays text.
      ok = all_digits(exponent) && exponent.size() <= 4;
    }
    if (ok) return std::strtod(text.c_str(), nullptr);
  }
  return text;
}

Announcement to_json(const YAML::Node& node, std::size_t depth, std::size_t& budget) {
  // Every visit costs one unit, nulls included, so an aliased subtree is paid for each time it is
  // reached.
  if (budget == 0) throw YamlValueError{"it holds too many values"};
  --budget;
  if (!node.IsDefined() || node.IsNull()) return nullptr;
  if (node.IsScalar()) {
    const std::string& tag = node.Tag();
    // yaml-cpp tags quoted scalars "!" and plain ones "?". Any other explicit tag keeps the scalar
    // as text.
    if (tag == "!" || tag == STR_TAG) return node.Scalar();
    if (tag == "?") return plain_scalar(node.Scalar());
    return node.Scalar();
  }
  // Only sequences and maps are checked against the depth limit, so a scalar may sit one level
  // deeper than a collection can.
  if (depth >= MAX_ANNOUNCEMENT_DEPTH) throw YamlValueError{"it nests too deeply"};
  if (node.IsSequence()) {
    Announcement list = Announcement::array();
    for (const auto& item : node) list.push_back(to_json(item, depth + 1, budget));
    return list;
  }
  if (node.IsMap()) {
    Announcement map = Announcement::object();
    for (const auto& entry : node) {
      if (!entry.first.IsScalar()) throw YamlValueError{"a key is not text"};
      // A repeated key keeps the last value read.
      map[entry.first.Scalar()] = to_json(entry.second, depth + 1, budget);
    }
    return map;
  }
  throw YamlValueError{"it holds an unknown kind of value"};
}

}  // namespace

void emit_json(YAML::Emitter& out, const Announcement& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [key, item] : value.items()) {
        out << YAML::Key << YAML::DoubleQuoted << key << YAML::Value;
        emit_json(out, item);
      }
      out << YAML::EndMap;
      return;
    case nlohmann::json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : value) emit_json(out, item);
      out << YAML::EndSeq;
      return;
    case nlohmann::json::value_t::string:
      out << YAML::DoubleQuoted << value.get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::number_integer:
      out << value.get<std::int64_t>();
      return;
    case nlohmann::json::value_t::number_unsigned:
      out << value.get<std::uint64_t>();
      return;
    case nlohmann::json::value_t::number_float:
      out << value.get<double>();
      return;
    case nlohmann::json::value_t::boolean:
      out << value.get<bool>();
      return;
    default:
      out << YAML::Null;
      return;
  }
}

Announcement yaml_to_json(const YAML::Node& node, std::size_t& budget) {
  return to_json(node, 0, budget);
}

YAML::Node load_yaml(std::string_view text) {
  // YAML::Load reads the first document only: on some malformed input the parser reports a
  // new empty document on every call without ever ending, so later ones are never asked for.
  return YAML::Load(std::string(text));
}

}  // namespace ferrowind::grid

/*
 * Converts a parsed older-format crawler value into JSON and replaces the older file with a .json
 * file. convert_dict first measures how large the value would become as a tree. Converter then
 * walks it recursively, mapping each value kind to JSON and each dictionary key to text.
 * upgrade_pickle_to_json reads the file, parses it with read_pickle, applies the chosen converter
 * and writes the result.
 */
#include "ferrowind/storage/crawler_migration.hpp"

#include "ferrowind/storage/crawler_state.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <fstream>
#include <iterator>

namespace ferrowind::storage {

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = PickleValue::Kind;

namespace {

// Both the size measure and the conversion enforce these limits, and exceeding either throws
// CrawlerMigrationError.
constexpr int MAX_DEPTH = 64;
constexpr std::size_t MAX_NODES = 5'000'000;

// The number of nodes `v` expands to as a tree, counting each shared value once per use;
// stops counting past MAX_NODES. `sizes` remembers values already measured, so a value that
// is shared over and over costs one visit. A cycle ends at the depth limit.
std::size_t expanded_size(const PickleValue& v, int depth,
                          std::map<const PickleValue*, std::size_t>& sizes) {
  if (depth > MAX_DEPTH) throw CrawlerMigrationError("cannot convert crawler state: nested too deeply");
  if (auto it = sizes.find(&v); it != sizes.end()) return it->second;
  // Memoising by address makes a value shared many times cost one walk; capping the total at
  // MAX_NODES + 1 keeps sums over shared values from overflowing.
  std::size_t total = 1;
  for (const auto& item : v.items) {
    total += expanded_size(*item, depth + 1, sizes);
    if (total > MAX_NODES) break;
  }
  total = std::min(total, MAX_NODES + 1);
  sizes[&v] = total;
  return total;
}

class Converter {
 public:
  json value(const PickleValue& v, int depth) {
    if (depth > MAX_DEPTH) fail("nested too deeply");
    // Counts every node converted, a second guard beside the size measured beforehand.
    if (++nodes_ > MAX_NODES) fail("too large");
    switch (v.kind) {
      case Kind::none: return nullptr;
      case Kind::boolean: return v.boolean;
      case Kind::integer: return v.integer;
      // JSON has no NaN or infinity, so such floats become null.
      case Kind::floating: return std::isfinite(v.floating) ? json(v.floating) : json(nullptr);
      case Kind::bytes:
      case Kind::text: return v.string;
      case Kind::list:
      case Kind::tuple:
      case Kind::set: {
        json out = json::array();
        for (const auto& item : v.items) out.push_back(value(*item, depth + 1));
        return out;
      }
      case Kind::dict: {
        json out = json::object();
        // Items alternate key and value, and a trailing odd item is ignored; keys that convert to
        // the same text, such as integer 1 and text "1", keep the later value.
        for (std::size_t i = 0; i + 1 < v.items.size(); i += 2)
          out[key(*v.items[i], depth + 1)] = value(*v.items[i + 1], depth + 1);
        return out;
      }
    }
    fail("unknown value");
  }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    throw CrawlerMigrationError("cannot convert crawler state: " + what);
  }

  std::string key(const PickleValue& k, int depth) {
    if (depth > MAX_DEPTH) fail("nested too deeply");
    switch (k.kind) {
      case Kind::bytes:
      case Kind::text: return k.string;
      case Kind::integer: return std::to_string(k.integer);
      case Kind::boolean: return k.boolean ? "true" : "false";
      case Kind::none: return "null";
      case Kind::floating: {
        // Interval bounds written as floats are whole seconds.
        double whole = 0;
        // A whole float below 9e18 in magnitude fits in int64, so 86400.0 becomes "86400"; other
        // floats keep their JSON number text, such as "1.5".
        if (std::isfinite(k.floating) && std::modf(k.floating, &whole) == 0 &&
            std::fabs(whole) < 9e18)
          return std::to_string(static_cast<std::int64_t>(whole));
        return json(k.floating).dump();
      }
      // Elements are joined by ",", so (0, 86400) becomes "0,86400"; a nested tuple flattens into
      // the same list.
      case Kind::tuple: {
        std::string out;
        for (std::size_t i = 0; i < k.items.size(); ++i) {
          if (i > 0) out += ",";
          out += key(*k.items[i], depth + 1);
        }
        return out;
      }
      // Lists, sets and dictionaries have no key text and stop the conversion.
      default: fail("a dictionary key that has no text form");
    }
  }

  std::size_t nodes_ = 0;
};

json convert_dict(const PickleValue& v) {
  if (v.kind != Kind::dict) throw CrawlerMigrationError("crawler state is not a dictionary");
  std::map<const PickleValue*, std::size_t> sizes;
  // Measuring first rejects a value whose shared parts would expand too far before any JSON is
  // built.
  if (expanded_size(v, 0, sizes) > MAX_NODES)
    throw CrawlerMigrationError("cannot convert crawler state: too large");
  return Converter().value(v, 0);
}

}  // namespace

json convert_pickle_state_to_json(const PickleValue& state) { return convert_dict(state); }

json convert_pickle_history_to_json(const PickleValue& history) { return convert_dict(history); }

fs::path upgrade_pickle_to_json(const fs::path& old_file, const PickleConverter& converter) {
  fs::path new_file = old_file;
  new_file += ".json";
  std::error_code ec;
  // symlink_status counts a dangling symbolic link as existing; a status error counts as no file.
  if (!fs::exists(fs::symlink_status(old_file, ec))) return new_file;
  std::ifstream in(old_file, std::ios::binary);
  if (!in) throw CrawlerMigrationError("cannot read " + old_file.string());
  const std::string data(std::istreambuf_iterator<char>(in), {});
  json converted;
  // Format errors from read_pickle become CrawlerMigrationError, and the older file is left in
  // place.
  try {
    converted = converter(*read_pickle(data));
  } catch (const PickleFormatError& e) {
    throw CrawlerMigrationError(e.what());
  }
  // The new file is written before the old one is removed, so a failure in between leaves the
  // older file, and crawler_json_path still refuses it.
  write_json_atomically(new_file, converted);
  fs::remove(old_file);
  return new_file;
}

}  // namespace ferrowind::storage

/*
 * Reads request arguments, turns them into typed values, and formats sizes, rates, times and dates
 * for the pages. Lookups search the query arguments before the in-memory form fields, so a query
 * value wins over a posted one. get_t, get_boolean_arg and get_format all build on get_arg and
 * share that order. Parse failures raise WebError with the offending value in single quotes.
 */
#include "ferrowind/web/common.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace ferrowind::web {
namespace {

std::string format(const char* pattern, double value) {
  char buffer[64];
  // snprintf cuts off anything past 63 characters rather than writing beyond buffer.
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

std::string abbreviate_duration(double seconds) {
  // From 10 seconds on: the largest whole unit with one decimal.
  if (seconds < 120) return format("%.0f seconds", seconds);
  if (seconds < 3 * 3600) return format("%.0f minutes", seconds / 60);
  if (seconds < 2 * 86400) return format("%.0f hours", seconds / 3600);
  if (seconds < 2 * 365 * 86400) return format("%.0f days", seconds / 86400);
  return format("%.0f years", seconds / (365 * 86400));
}

}  // namespace

std::string quote_value(std::string_view value) { return "'" + std::string(value) + "'"; }

std::optional<std::string> get_arg(const Request& req, std::string_view name) {
  for (const auto& [key, value] : req.args) {
    if (key == name) return value;
  }
  if (req.has_fields) {
    for (const auto& part : req.fields) {
      // Parts with no value held in memory are skipped here, though get_field still returns them.
      if (part.name == name && part.value) return part.value;
    }
  }
  return std::nullopt;
}

std::vector<std::string> get_args(const Request& req, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [key, value] : req.args) {
    if (key == name) out.push_back(value);
  }
  if (req.has_fields) {
    for (const auto& part : req.fields) {
      if (part.name == name && part.value) out.push_back(*part.value);
    }
  }
  return out;
}

std::string get_t(const Request& req) { return std::string(trim(get_arg(req, "t").value_or(""))); }

const FormPart* get_field(const Request& req, std::string_view name) {
  if (!req.has_fields) return nullptr;
  for (const auto& part : req.fields) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

bool boolean_of_arg(std::string_view value) {
  const std::string lower = ascii_lower(value);
  if (lower == "true" || lower == "t" || lower == "1" || lower == "on") return true;
  if (lower == "false" || lower == "f" || lower == "0" || lower == "off") return false;
  // Any other text, including the empty string, is rejected rather than given a default.
  throw WebError("invalid boolean argument: " + quote_value(value));
}

bool get_boolean_arg(const Request& req, std::string_view name, bool default_value) {
  const auto value = get_arg(req, name);
  return value ? boolean_of_arg(*value) : default_value;
}

ReplaceMode parse_replace_arg(std::string_view value) {
  if (ascii_lower(value) == "only-files") return ReplaceMode::only_files;
  try {
    return boolean_of_arg(value) ? ReplaceMode::yes : ReplaceMode::no;
  } catch (const WebError&) {
    throw WebError("invalid replace= argument: " + quote_value(value));
  }
}

std::string get_format(const Request& req, std::string_view default_format) {
  const std::string value = get_arg(req, "format").value_or("");
  if (value.empty()) {
    // An empty format= counts as absent, so "mutable=true" still selects SDMF.
    return get_boolean_arg(req, "mutable", false) ? "SDMF" : std::string(default_format);
  }
  std::string upper = value;
  for (auto& c : upper) {
    // Only ASCII letters are uppercased, so "mdmf" becomes "MDMF"; the error text shows the value
    // as it was given.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CHK" || upper == "SDMF" || upper == "MDMF") return upper;
  throw WebError("Unknown format: " + value + ", I know CHK, SDMF, MDMF");
}

bool is_mutable_format(std::string_view format) { return format == "SDMF" || format == "MDMF"; }

std::optional<std::int64_t> parse_offset_arg(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::int64_t offset = 0;
  const char* begin = value->data();
  const char* end = begin + value->size();
  const auto [at, ec] = std::from_chars(begin, end, offset);
  // from_chars accepts an optional leading minus but no plus sign or blanks, so "-5" gives -5,
  // while "+5", "5x" and values beyond int64 all throw.
  if (value->empty() || ec != std::errc{} || at != end) {
    throw WebError("invalid offset= argument: " + quote_value(*value));
  }
  return offset;
}

std::string get_root(const Request& req) {
  std::string root;
  // Three segments give "../../..".
  for (std::size_t i = 0; i < req.segments.size(); ++i) {
    if (i) root += '/';
    root += "..";
  }
  return root;
}

bool should_create_intermediate_directories(const Request& req) {
  if (req.method != "PUT" && req.method != "POST") return false;
  const std::string t = get_t(req);
  return t != "delete" && t != "rename" && t != "rename-form" && t != "check";
}

std::string url_for_string(const Request& req, std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  const std::string host = req.header("host").value_or("127.0.0.1");
  std::string out = req.scheme + "://" + host;
  if (url.empty() || url.front() != '/') out += '/';
  out += url;
  return out;
}

std::string abbreviate_size(std::optional<double> bytes) {
  if (!bytes) return "";
  const double b = *bytes;
  // Units are decimal: 999 gives "999B", 1500 gives "1.5kB" and 2500000 gives "2.50MB".
  if (b < 1000) return format("%.0fB", b);
  if (b < 1000000) return format("%.1fkB", b / 1000);
  if (b < 1000000000) return format("%1.2fMB", b / 1000000);
  return format("%1.2fGB", b / 1000000000);
}

std::string abbreviate_rate(std::optional<double> rate) {
  if (!rate) return "";
  const double r = *rate;
  if (r < 1000) return format("%.0fBps", r);
  if (r < 1000000) return format("%.1fkBps", r / 1000);
  return format("%1.2fMBps", r / 1000000);
}

std::string abbreviate_time(std::optional<double> seconds) {
  if (!seconds) return "";
  const double s = *seconds;
  // There are four bands: 0.0005 gives "500us", 0.005 gives "5.0ms", 0.25 gives "250ms" and 5
  // gives "5.00s"; from 10 seconds on, abbreviate_duration takes over.
  if (s < 0.001) return format("%.0fus", s * 1000000);
  if (s < 0.01) return format("%.1fms", s * 1000);
  if (s < 1) return format("%.0fms", s * 1000);
  if (s < 10) return format("%.2fs", s);
  return abbreviate_duration(s);
}

// Zero and negative counts also get the plural "s".
std::string plural(std::int64_t count) { return count == 1 ? "" : "s"; }

std::string render_time(double seconds_since_epoch) {
  const std::time_t t = static_cast<std::time_t>(seconds_since_epoch);
  std::tm local{};
  // localtime_r is the POSIX reentrant form, so concurrent calls do not share std::localtime's
  // static result.
  localtime_r(&t, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  return std::string(buffer) + "\u00a0" + clock;
}

}  // namespace ferrowind::web

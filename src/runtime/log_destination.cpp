/*
 * Turns a command-line description into a structured-log destination. The scheme must be "file",
 * and the rest is split on commas into a path and key=value options, each of them checked. The
 * result is standard output for "-" or a rotating file. RotatingFileDestination counts bytes in
 * size_, which open sets, write adds to and checks, and rotate resets by reopening.
 */
#include "runtime/log_destination.hpp"

#include <charconv>
#include <iostream>
#include <system_error>
#include <vector>

namespace runtime {

namespace fs = std::filesystem;

std::string log_destinations_help() {
  return "Available destinations:\n"
         "\tfile:<path>[,rotate_length=<bytes>][,max_rotated_files=<count>]\n"
         "\tSensible defaults are supplied for rotate_length and max_rotated_files\n"
         "\tif they are not given.\n";
}

namespace {

std::uint64_t parse_count(std::string_view key, std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end check rejects trailing text: "12k" stops
  // after "12" and fails. A sign or a leading space fails at once.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw BadLogDestination("Bad value for " + std::string(key) + ": '" + std::string(text) +
                            "' (expected a whole number)");
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    // Always yields at least one part, and an empty one for each doubled or trailing separator:
    // "a,,b" gives "a", "", "b".
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::shared_ptr<LogDestination> open_log_destination(std::string_view description) {
  std::size_t colon = description.find(':');
  if (colon == std::string_view::npos || description.substr(0, colon) != "file") {
    throw BadLogDestination("Unknown destination description: '" + std::string(description) +
                            "'\n" + log_destinations_help());
  }
  auto parts = split(description.substr(colon + 1), ',');
  // For "file:log.json,rotate_length=1000" this is "log.json".
  std::string_view path = parts.front();
  if (path.empty()) throw BadLogDestination("Missing path in destination '" + std::string(description) + "'");
  std::uint64_t rotate_length = DEFAULT_ROTATE_LENGTH;
  std::uint64_t max_rotated = DEFAULT_MAX_ROTATED_FILES;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::size_t eq = parts[i].find('=');
    std::string_view key = parts[i].substr(0, eq);
    // An option without '=' gets an empty value, which parse_count rejects. A repeated key keeps
    // its last value.
    std::string_view value = eq == std::string_view::npos ? "" : parts[i].substr(eq + 1);
    if (key == "rotate_length") {
      rotate_length = parse_count(key, value);
      if (rotate_length == 0) throw BadLogDestination("rotate_length must be positive");
    } else if (key == "max_rotated_files") {
      max_rotated = parse_count(key, value);
      // The bound keeps the count within unsigned for the cast below and limits the renaming loop
      // in rotate().
      if (max_rotated > 100000) throw BadLogDestination("max_rotated_files is too large");
    } else {
      throw BadLogDestination("Unknown argument '" + std::string(key) + "' in destination '" +
                              std::string(description) + "'");
    }
  }
  // For "-" the options are still checked, but standard output ignores them.
  if (path == "-") return std::make_shared<StreamDestination>(std::cout);
  return std::make_shared<RotatingFileDestination>(fs::absolute(fs::path(path)), rotate_length,
                                                   static_cast<unsigned>(max_rotated));
}

void StreamDestination::write(std::string_view record) {
  out_ << record << '\n';
  out_.flush();
}

RotatingFileDestination::RotatingFileDestination(fs::path path, std::uint64_t rotate_length,
                                                 unsigned max_rotated_files)
    : path_(std::move(path)), rotate_length_(rotate_length), max_rotated_files_(max_rotated_files) {
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
  open();
}

void RotatingFileDestination::open() {
  file_.close();
  file_.clear();
  // Opened for appending, so an existing log is continued. clear() first drops error flags left by
  // an earlier failed open.
  file_.open(path_, std::ios::binary | std::ios::app);
  if (!file_) throw std::runtime_error("cannot open log file " + path_.string());
  std::error_code ec;
  auto size = fs::file_size(path_, ec);
  // Starting from the file's existing size makes a restart count toward the same rotate_length. A
  // size that cannot be read counts as 0.
  size_ = ec ? 0 : size;
}

void RotatingFileDestination::rotate() {
  file_.close();
  std::error_code ec;
  auto numbered = [&](unsigned n) { return fs::path(path_.string() + "." + std::to_string(n)); };
  if (max_rotated_files_ == 0) {
    fs::remove(path_, ec);
  } else {
    // Shifts from the top: with a limit of 3, ".3" is removed, ".2" becomes ".3", ".1" becomes
    // ".2" and the live file becomes ".1". Filesystem errors go to ec and are not thrown.
    fs::remove(numbered(max_rotated_files_), ec);
    for (unsigned n = max_rotated_files_; n > 1; --n) {
      if (fs::exists(numbered(n - 1), ec)) fs::rename(numbered(n - 1), numbered(n), ec);
    }
    fs::rename(path_, numbered(1), ec);
  }
  open();
}

void RotatingFileDestination::write(std::string_view record) {
  // The check comes before writing, so a file can pass the limit by one record. With limit 100 and
  // size 95, a 20-byte record leaves 116 and the next write rotates.
  if (size_ >= rotate_length_) rotate();
  file_ << record << '\n';
  file_.flush();
  size_ += record.size() + 1;
}

}  // namespace runtime

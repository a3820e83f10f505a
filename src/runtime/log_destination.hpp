#pragma once
// Structured-log destinations named on the command line.
//
// A description is "file:<path>[,rotate_length=<bytes>][,max_rotated_files=<count>]"; the
// path "-" means standard output. A file destination writes one JSON object a line and,
// when the file has reached rotate_length bytes, renames it to "<path>.1" (shifting older
// ones to ".2", ".3", ...) keeping at most max_rotated_files rotated files.

#include "runtime/structured_log.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace runtime {

inline constexpr std::uint64_t DEFAULT_ROTATE_LENGTH = 1073741824;
inline constexpr unsigned DEFAULT_MAX_ROTATED_FILES = 10;

// What --help-log-destinations prints.
std::string log_destinations_help();

// A description that cannot be understood.
class BadLogDestination : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Parses a description and opens its destination (creating parent directories).
// Throws BadLogDestination for a malformed description, std::filesystem::filesystem_error
// or std::runtime_error when the file cannot be opened.
std::shared_ptr<LogDestination> open_log_destination(std::string_view description);

class StreamDestination final : public LogDestination {
 public:
  explicit StreamDestination(std::ostream& out) : out_(out) {}
  void write(std::string_view record) override;

 private:
  std::ostream& out_;
};

class RotatingFileDestination final : public LogDestination {
 public:
  RotatingFileDestination(std::filesystem::path path, std::uint64_t rotate_length,
                          unsigned max_rotated_files);
  void write(std::string_view record) override;

 private:
  void open();
  void rotate();

  std::filesystem::path path_;
  std::uint64_t rotate_length_;
  unsigned max_rotated_files_;
  std::ofstream file_;
  std::uint64_t size_ = 0;
};

}  // namespace runtime

#include "ferrowind/scripts/common.hpp"

#include "ferrowind/util/durable_file.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

namespace ferrowind::scripts {

void VarnoError::display(std::ostream& err) const { err << what() << "\n"; }

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

std::string expand_user(std::string_view path) {
  if (path == "~") return home_directory();
  if (path.starts_with("~/")) return home_directory() + std::string(path.substr(1));
  return std::string(path);
}

std::string absolute_path(std::string_view path) {
  std::string expanded = expand_user(path);
  // An empty path names the current directory (std::filesystem::absolute refuses it).
  std::filesystem::path p = expanded.empty()
                                ? std::filesystem::current_path()
                                : std::filesystem::absolute(expanded).lexically_normal();
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string get_default_nodedir() { return absolute_path("~/.varno"); }

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '.' || c == '-' || c == '~';
}

}  // namespace

std::string url_quote(std::string_view text, std::string_view safe) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c) || safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

std::string escape_path(std::string_view path) { return url_quote(path, "/"); }

bool platform_uses_drive_letters() {
#if defined(_WIN32) || defined(__CYGWIN__)
  return true;
#else
  return false;
#endif
}

std::optional<std::string> read_file_if_exists(const std::string& path) {
  try {
    return util::read_file_if_exists(path);
  } catch (const std::filesystem::filesystem_error& e) {
    throw VarnoError("Unable to read " + path + ": " + e.code().message());
  }
}

std::string strip(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace ferrowind::scripts

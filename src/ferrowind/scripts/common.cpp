/*
 * Helpers that the varno commands share: turning a user path into an absolute one with "~"
 * expanded, percent-encoding text for web URLs, a file reader that turns filesystem failures into
 * VarnoError, and the durable writer of `private/introducers.yaml`. The functions keep no shared
 * state, so each can be called alone and in any order.
 */
#include "ferrowind/scripts/common.hpp"

#include "ferrowind/config/config.hpp"
#include "ferrowind/util/durable_file.hpp"

#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <ostream>

namespace ferrowind::scripts {

void VarnoError::display(std::ostream& err) const { err << what() << "\n"; }

std::string absolute_path(std::string_view path) {
  std::string expanded = ferrowind::config::expand_user(path).string();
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
  // Each escaped byte becomes "%" and two upper-case hex digits taken from its high and low four
  // bits: a space (0x20) gives "%20" and the byte 0xC3 gives "%C3".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Iterating as unsigned char keeps bytes above 0x7F positive, so `c >> 4` stays within 0..15 and
  // indexes `hex` safely.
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

// Only "/" is added to the unreserved set, so "a b/c" becomes "a%20b/c" and "x//y" keeps its empty
// segment.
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
    // A directory opens and reads as empty elsewhere, and a FIFO blocks: neither is a file.
    if (e.code() == std::errc::is_a_directory || e.code() == std::errc::invalid_argument) {
      throw VarnoError("Unable to read " + path + ": it is not a regular file");
    }
    // Any other filesystem failure, such as a permission error, becomes a VarnoError carrying the
    // system's message.
    throw VarnoError("Unable to read " + path + ": " + e.code().message());
  }
}

void write_introducer(const std::string& basedir, const std::string& petname,
                      const std::string& furl) {
  namespace fs = std::filesystem;
  const fs::path private_dir = fs::path(basedir) / "private";
  // EEXIST is accepted so that an existing `private` directory is reused; mkdir then leaves its
  // mode as it was.
  if (::mkdir(private_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("mkdir", private_dir, std::error_code(errno, std::generic_category()));
  }
  YAML::Emitter out;
  // With non-ASCII characters escaped, the written document stays pure ASCII whatever the petname
  // or reference contain.
  out.SetOutputCharset(YAML::EscapeNonAscii);
  out << YAML::BeginMap << YAML::Key << "introducers" << YAML::Value << YAML::BeginMap
      << YAML::Key << YAML::DoubleQuoted << petname << YAML::Value << YAML::BeginMap
      << YAML::Key << "furl" << YAML::Value << YAML::DoubleQuoted << furl << YAML::EndMap
      << YAML::EndMap << YAML::EndMap;
  util::write_file_durably(private_dir / "introducers.yaml", std::string(out.c_str()) + "\n",
                           0600);
}

}  // namespace ferrowind::scripts

#pragma once
// The operator's list of forbidden objects: `access.blacklist` in the node directory, one
// "<storage index in base-32> <reason>" per line (blank lines and "#" comments skipped; a
// later line for the same index wins). The file is read again whenever it changed, so an
// edit takes effect at the next check and deleting the file lifts every prohibition.
//
// The list is an access control, so it fails closed: only a missing file means "no list".
// A file that cannot be examined or read, or holds a malformed line, fails every check
// (logged "unparseable blacklist file") until it is fixed.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ferrowind::nodemaker {

// "access.blacklist"
inline constexpr const char* BLACKLIST_FILE_NAME = "access.blacklist";
// Largest blacklist file read; a larger one is refused like a malformed one.
inline constexpr std::uint64_t MAX_BLACKLIST_FILE_SIZE = 16 * 1024 * 1024;

// Access to a prohibited object. Text: "Access Prohibited: <reason>" (the reason shown
// without quote marks).
class FileProhibited : public std::runtime_error {
 public:
  explicit FileProhibited(std::string reason);
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The blacklist file could not be examined, read or parsed.
class BlacklistError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Blacklist {
 public:
  // Reads the file at once; a failure is logged and leaves the list failing every check
  // until the file is fixed.
  explicit Blacklist(std::filesystem::path file);

  // Reads the file again when it changed, then answers the reason the 16-byte storage
  // index is prohibited for, or nothing. A prohibition is logged. Throws BlacklistError
  // while the file cannot be read or parsed.
  std::optional<std::string> check_storageindex(std::string_view storage_index);

  const std::filesystem::path& file() const { return file_; }

 private:
  // What tells one version of the file from another: an edit within one clock tick changes
  // the size or the nanoseconds, a file replaced by an older copy changes the inode.
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::int64_t mtime_nanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
  };

  // Brings the entries up to date with the file; throws BlacklistError (logged) when it
  // cannot.
  void read_blacklist();
  void parse(std::string_view text);
  // Logs `failure` unless it is the one logged last, then throws it as a BlacklistError.
  [[noreturn]] void fail(const std::string& failure);

  std::filesystem::path file_;
  // The version of the file the entries came from; absent when no file was read (missing
  // file, or the last read failed: the next check reads again).
  std::optional<FileIdentity> read_version_;
  std::map<std::string, std::string> entries_;
  // The version of the file that failed to parse, and the failure last logged: a bad file
  // is logged once per version (every check still fails), not on every check.
  std::optional<FileIdentity> failed_version_;
  std::string logged_failure_;
};

}  // namespace ferrowind::nodemaker

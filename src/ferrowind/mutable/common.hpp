#pragma once
// Failure kinds and mode names shared by the mutable-file code (share layout, server map).
//
// Namespace: the folder is ferrowind/mutable, but `mutable` is a C++ keyword, so the code
// lives in ferrowind::mutable_ (the folder name with the usual trailing underscore for a
// name that clashes with a keyword).
//
// Every malformed share read from a server is a BadShareError of some kind: the reader sets
// that share aside and goes on with others. LayoutInvalid is also what the write proxies
// throw when their caller breaks the layout (a programming fault of the publisher, kept as
// an exception so that it is testable and never aborts a node).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ferrowind::mutable_ {

// Server-map update modes.
inline constexpr std::string_view MODE_READ = "MODE_READ";
inline constexpr std::string_view MODE_WRITE = "MODE_WRITE";
inline constexpr std::string_view MODE_CHECK = "MODE_CHECK";
inline constexpr std::string_view MODE_REPAIR = "MODE_REPAIR";
inline constexpr std::string_view MODE_ANYTHING = "MODE_ANYTHING";

// A share is unusable; the reader should use another one.
class BadShareError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A share, or a write, does not follow the layout.
class LayoutInvalid : public BadShareError {
 public:
  using BadShareError::BadShareError;
};

// The version byte is neither 0 (SDMF) nor 1 (MDMF).
class UnknownVersionError : public BadShareError {
 public:
  using BadShareError::BadShareError;
};

// The bytes given end before the share does: `needed_bytes` would hold all of it. The
// encrypted private key's place is given so that a caller can fetch just that.
class NeedMoreDataError : public BadShareError {
 public:
  NeedMoreDataError(std::uint64_t needed_bytes, std::uint64_t encprivkey_offset,
                    std::uint64_t encprivkey_length);
  std::uint64_t needed_bytes;
  std::uint64_t encprivkey_offset;
  std::uint64_t encprivkey_length;
};

// A share failed a check of its contents (signature, key, hashes). Shown as
// "<CorruptShareError server='NAME' shnum[N]: REASON".
class CorruptShareError : public BadShareError {
 public:
  CorruptShareError(std::string server_name, std::uint32_t shnum, std::string reason);
  std::string server_name;
  std::uint32_t shnum;
  std::string reason;
};

// A publish found a share changed behind its back (a refused test vector, or a share of
// another version beside its own): another writer is at work on the same file.
class UncoordinatedWriteError : public std::runtime_error {
 public:
  UncoordinatedWriteError();
};

// Too few servers took shares for the new version to be recoverable.
class NotEnoughServersError : public std::runtime_error {
 public:
  explicit NotEnoughServersError(std::string reason, std::string first_error = {});
  std::string first_error;
};

// A retrieve ran out of usable shares of its version.
class NotEnoughSharesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The consumer of a retrieve stopped it.
class DownloadStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ferrowind::mutable_

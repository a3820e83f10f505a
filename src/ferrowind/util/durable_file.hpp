#pragma once
// Whole small files: the one reader, and the durable writer, the one way this system replaces
// a file it must not lose or leave half-written (configuration, private keys and furls,
// aliases, crawler state, shares).
//
// After a crash or a power loss at any point, the target holds either what it held before
// or all of the new content, with the new mode. The content goes to a fresh temporary
// created with O_CREAT | O_EXCL | O_NOFOLLOW and its final mode, so no stale file and no
// symbolic link planted under some name is ever reused, followed or left wider than the
// mode asked for; the temporary is written and flushed (fsync), renamed onto the target,
// and then the target's directory is flushed, so that the rename itself survives.
//
// Failures throw std::filesystem::filesystem_error (a std::system_error) naming the path;
// the temporary is then removed and the target is as it was, except when only the final
// flush of the directory fails: the target then holds the new content, which a crash may
// still undo. A crash can leave a temporary behind ("<name>.tmp-<random>"): it is never
// mistaken for the target, and callers that stage temporaries in a directory of their own
// sweep that directory at start.
//
// Blocking calls; any thread, as long as no two write the same target at once.
//
// The disk-change seam at the end lets tests watch the order of writes, syncs and renames
// here and in the storage containers, and replay them as a crash would leave them.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowind::util {

// What happens when the target already exists.
enum class IfExists {
  replace,  // the target is replaced atomically
  refuse,   // the call fails with EEXIST and the target is untouched (for shares)
};

// Files read whole are at most this large; a larger one is a failure (EFBIG), not an
// allocation of whatever size a file claims.
inline constexpr std::uint64_t MAX_WHOLE_FILE_SIZE = 64 * 1024 * 1024;

// The whole content of `path`, or no value when it does not exist. Any other failure throws
// std::filesystem::filesystem_error: no permission, a directory (EISDIR) or another file that
// is not a regular one (EINVAL), a file larger than `max_size` (EFBIG).
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path,
                                               std::uint64_t max_size = MAX_WHOLE_FILE_SIZE);

// Writes `content` to `path` as described above. The target's directory must exist.
//  - `mode`: the permission bits of the new file, exactly (the umask does not narrow them).
//    Without it, the bits of the file being replaced, or 0666 less the umask for a new file.
//  - `staging_directory`: where the temporary is made; the target's directory when empty.
//    It must lie on the target's file system, and its owner must clear temporaries a crash
//    left there.
void write_file_durably(const std::filesystem::path& path, std::string_view content,
                        std::optional<mode_t> mode = std::nullopt,
                        IfExists if_exists = IfExists::replace,
                        const std::filesystem::path& staging_directory = {});

// Gives a file that is already fully written its final name, durably: flushes `from`,
// renames it to `to` (with IfExists::refuse, EEXIST when `to` exists, and `from` stays),
// then flushes the directory of `to`. Both must lie on one file system.
void publish_file(const std::filesystem::path& from, const std::filesystem::path& to,
                  IfExists if_exists);

// Creates `directory` and any missing parents, flushing the parent of each one it creates,
// so that a file later made durable inside is not lost with a directory entry above it.
void create_directories_durably(const std::filesystem::path& directory);

// Flushes a directory, so that the entries created, renamed or removed in it survive a
// crash. A file system that cannot flush directories (EINVAL) is not a failure.
void sync_directory(const std::filesystem::path& directory);

// ---- the disk-change seam (for tests) ----

struct DiskChange {
  enum class Kind { write, truncate, sync, rename, sync_directory };
  Kind kind;
  std::filesystem::path path;    // the file; the directory for sync_directory; rename: source
  std::filesystem::path target;  // rename: destination
  std::uint64_t offset = 0;      // write: where; truncate: the new size
  std::string data;              // write: the bytes
};

class DiskChangeObserver {
 public:
  virtual ~DiskChangeObserver() = default;
  // Called after the change was made, on the thread that made it.
  virtual void on_disk_change(const DiskChange& change) = 0;
};

// Installs `observer` for the calling thread (nullptr removes it); answers the previous one.
DiskChangeObserver* observe_disk_changes(DiskChangeObserver* observer);
// The calling thread's observer, or nullptr. Writers check it before building a DiskChange,
// so an unobserved write costs one test.
DiskChangeObserver* disk_change_observer();

}  // namespace ferrowind::util

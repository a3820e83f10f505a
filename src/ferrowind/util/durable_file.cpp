/*
 * Carries out the durable writes described in the header. write_file_durably makes a fresh
 * temporary (create_temporary), writes, flushes and closes it, moves it onto the target
 * (rename_into_place) and flushes the target's directory; publish_file does the same for a file
 * already written. Every failing system call becomes a filesystem_error through fail. Each
 * completed write, flush and rename is handed to the calling thread's observer through report, in
 * the order it happened. Descriptor closes any descriptor still open when a failure unwinds.
 */
#include "ferrowind/util/durable_file.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

namespace ferrowind::util {

namespace fs = std::filesystem;

namespace {

// Per thread, so a test observing its own thread sees none of the changes other threads make.
thread_local DiskChangeObserver* observer_of_thread = nullptr;

// Wraps errno as a generic-category error, so callers can compare it with std::errc values such as
// file_exists.
[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The bytes of `data` are copied into a DiskChange only when an observer is installed.
void report(DiskChange::Kind kind, const fs::path& path, const fs::path& target = {},
            std::uint64_t offset = 0, std::string_view data = {}) {
  if (DiskChangeObserver* observer = observer_of_thread) {
    observer->on_disk_change(DiskChange{kind, path, target, offset, std::string(data)});
  }
}

// A descriptor of -1 is owned by nobody; close() stores -1 first, so the destructor never closes
// it a second time.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close (which can report a lost write) is seen.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// A bare file name has no parent path, so it maps to ".": "key" gives ".", "/a/b" gives "/a".
fs::path directory_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// A name nobody can have prepared: 60 random bits in base 32.
std::string random_suffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::uint64_t bits = generator();
  std::string suffix;
  // Twelve characters of 5 bits each use the low 60 of the generator's 64 bits.
  for (int i = 0; i < 12; ++i, bits >>= 5) suffix.push_back(alphabet[bits & 31]);
  return suffix;
}

// Creates a temporary that did not exist before; never follows a link, never reuses a file.
std::pair<fs::path, int> create_temporary(const fs::path& directory, const fs::path& name,
                                          mode_t mode) {
  // EEXIST means the random name collided, so another name is tried; any other error throws at
  // once, and 100 collisions in a row throw EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = directory / name;
    candidate += ".tmp-" + random_suffix();
    int fd;
    do {
      // O_EXCL with O_NOFOLLOW fails on any existing entry, a symbolic link included, rather than
      // opening it.
      fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return {candidate, fd};
    if (errno != EEXIST) fail("cannot create temporary file", candidate, errno);
  }
  fail("cannot create temporary file", directory / name, EEXIST);
}

// write() may take only part of the buffer, so the written prefix is dropped and the rest retried;
// EINTR retries without progress.
void write_all(int fd, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

void sync_file(int fd, const fs::path& path) {
  if (::fsync(fd) != 0) fail("cannot flush", path, errno);
  report(DiskChange::Kind::sync, path);
}

void rename_into_place(const fs::path& from, const fs::path& to, IfExists if_exists) {
  // rename() replaces an existing target atomically; RENAME_NOREPLACE fails with EEXIST instead,
  // and that failure is thrown.
  if (if_exists == IfExists::replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot rename onto", to, errno);
  } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) fail("cannot rename onto", to, errno);
    // A file system without the no-replace rename: link() refuses an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) fail("cannot rename onto", to, errno);
    ::unlink(from.c_str());
  }
  report(DiskChange::Kind::rename, from, to);
}

}  // namespace

void sync_directory(const fs::path& directory) {
  const fs::path path = directory.empty() ? fs::path(".") : directory;
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot open directory", path, errno);
  // The flush is reported even when EINVAL was tolerated.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) fail("cannot flush directory", path, errno);
  report(DiskChange::Kind::sync_directory, path);
}

void create_directories_durably(const fs::path& directory) {
  std::vector<fs::path> missing;  // deepest first
  // Walks up to the first existing ancestor: for "a/b/c" with only "a" present, missing is {a/b/c,
  // a/b}, so a/b is made and "a" flushed, then a/b/c is made and a/b flushed. The walk ends at the
  // root, whose parent is itself, or at the empty parent of a relative path.
  for (fs::path p = directory; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) fail("cannot create directory", p, ENOTDIR);
      break;
    }
    if (errno != ENOENT) fail("cannot create directory", p, errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted, so a directory made by another process in the meantime is not a failure.
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) fail("cannot create directory", *it, errno);
    sync_directory(directory_of(*it));
  }
}

void write_file_durably(const fs::path& path, std::string_view content, std::optional<mode_t> mode,
                        IfExists if_exists, const fs::path& staging_directory) {
  if (!mode && if_exists == IfExists::replace) {
    struct stat old {};
    // A replaced regular file passes on its permission bits, setuid, setgid and sticky included
    // (07777); when stat fails or the path is not a regular file, the new file gets 0666 less the
    // umask.
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  }
  const fs::path directory = staging_directory.empty() ? directory_of(path) : staging_directory;
  // Created with at most the final bits, so the content is never readable more widely.
  auto [temporary, raw_fd] = create_temporary(directory, path.filename(), mode.value_or(0666));
  // Owns the descriptor, so an exception before the explicit close still closes it.
  Descriptor fd(raw_fd);
  // Any failure from here through the rename removes the temporary and rethrows, leaving the
  // target as it was.
  try {
    // The umask may have narrowed the bits; an explicit mode is exact.
    if (mode && ::fchmod(fd.get(), *mode) != 0) fail("cannot set the mode of", temporary, errno);
    write_all(fd.get(), content, temporary);
    report(DiskChange::Kind::write, temporary, {}, 0, content);
    sync_file(fd.get(), temporary);
    // The close result is checked before the rename, so a write lost at close never reaches the
    // target's name.
    if (fd.close() != 0) fail("cannot close", temporary, errno);
    rename_into_place(temporary, path, if_exists);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // Flushes the target's directory, where the rename put the new entry, not the staging directory.
  sync_directory(directory_of(path));
}

void publish_file(const fs::path& from, const fs::path& to, IfExists if_exists) {
  {
    Descriptor fd(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot open", from, errno);
    sync_file(fd.get(), from);
  }
  rename_into_place(from, to, if_exists);
  sync_directory(directory_of(to));
}

std::optional<std::string> read_file_if_exists(const fs::path& path, std::uint64_t max_size) {
  int raw_fd;
  do {
    // O_NONBLOCK: a FIFO under the name must not hang the open; it is refused below.
    raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw_fd < 0 && errno == EINTR);
  if (raw_fd < 0) {
    // Only a missing file gives no value; every other open failure throws.
    if (errno == ENOENT) return std::nullopt;
    fail("cannot read", path, errno);
  }
  Descriptor fd(raw_fd);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("cannot read", path, errno);
  if (S_ISDIR(st.st_mode)) fail("cannot read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) fail("not a regular file", path, EINVAL);
  // The size is checked before reserve, so the allocation is bounded by max_size whatever size the
  // file claims.
  if (static_cast<std::uint64_t>(st.st_size) > max_size) fail("file too large", path, EFBIG);
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path, errno);
    }
    if (got == 0) break;
    // The file may grow while it is read.
    if (content.size() + static_cast<std::size_t>(got) > max_size) fail("file too large", path, EFBIG);
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

DiskChangeObserver* observe_disk_changes(DiskChangeObserver* observer) {
  // Answers the previous observer, so a test can restore it and observers can nest.
  return std::exchange(observer_of_thread, observer);
}

DiskChangeObserver* disk_change_observer() { return observer_of_thread; }

}  // namespace ferrowind::util

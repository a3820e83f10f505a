/*
 * Reads whole files and replaces files atomically with POSIX calls. write_file_atomically creates
 * an exclusive temporary beside the target, sets its mode, writes and flushes it, renames it over
 * the target, and then flushes the directory. FileDescriptor closes each descriptor on every path,
 * and each failure becomes a filesystem_error from fail().
 */
#include "ferrowind/config/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace ferrowind::config {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failure of close (which can report a lost write) is seen.
  int close() {
    int result = ::close(fd_);
    // Marking the descriptor closed keeps the destructor from closing it a second time.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Creates a new temporary sibling of `path`; never reuses an existing file.
std::pair<std::filesystem::path, int> create_temporary_sibling(const std::filesystem::path& path) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = path;
    // Example name: "cfg" becomes "cfg.tmp-<pid>-<number below 1000000007>". O_EXCL makes a taken
    // name fail with EEXIST, which alone leads to another try, up to 100.
    candidate += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(generator() % 1000000007);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {candidate, fd};
    if (errno != EEXIST) fail("cannot create temporary file", candidate, errno);
  }
  fail("cannot create temporary file", path, EEXIST);
}

void write_all(int fd, std::string_view content, const std::filesystem::path& path) {
  while (!content.empty()) {
    // write may take only part of the buffer, so the loop resumes after the written bytes and
    // retries on EINTR.
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

void sync_directory(const std::filesystem::path& directory) {
  // An empty parent means the path is relative to the current directory, so "." is flushed.
  int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename has happened; a directory we cannot open is not fatal
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           std::optional<mode_t> mode) {
  if (!mode) {
    struct stat old {};
    // Only the permission bits of an existing target are kept. A missing target leaves mode empty,
    // so 0666 less the umask decides.
    if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;
  }
  auto [temporary, raw_fd] = create_temporary_sibling(path);
  FileDescriptor fd(raw_fd);
  try {
    // fchmod sets the mode exactly, without the umask taking bits away.
    if (mode && ::fchmod(fd.get(), *mode) != 0) fail("cannot set mode of", temporary, errno);
    write_all(fd.get(), content, temporary);
    if (::fsync(fd.get()) != 0) fail("cannot flush", temporary, errno);
    if (fd.close() != 0) fail("cannot close", temporary, errno);
    // The rename is the commit point: before it the target is untouched, and the catch removes the
    // temporary after any failure up to here.
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail("cannot replace", path, errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // Flushing the directory makes the renamed entry itself survive a crash.
  sync_directory(path.parent_path());
}

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) {
  int raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw_fd < 0) {
    // Only a missing file gives no value; every other open error throws.
    if (errno == ENOENT) return std::nullopt;
    fail("cannot read", path, errno);
  }
  FileDescriptor fd(raw_fd);
  std::string content;
  char buffer[8192];
  while (true) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path, errno);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

}  // namespace ferrowind::config

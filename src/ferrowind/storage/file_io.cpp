/*
 * Wraps one POSIX descriptor per ContainerFile, opened read-only or read-write or created
 * exclusively, and closed by the destructor or by a move assignment that replaces it. Reads and
 * writes use pread/pwrite at explicit offsets, retry on EINTR and short transfers, and turn other
 * errors into std::system_error carrying errno and the path. Writes, truncations and syncs are
 * reported to the disk change observer when one is installed.
 */
#include "ferrowind/storage/file_io.hpp"

#include "ferrowind/util/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace ferrowind::storage {

namespace {

// File offsets travel as off_t; anything beyond its range cannot name a byte of a file.
constexpr std::uint64_t MAX_FILE_OFFSET = static_cast<std::uint64_t>(INT64_MAX);

// True when [offset, offset + length) stays within off_t range; subtracting instead of adding
// cannot wrap, so offset INT64_MAX with length 1 gives false.
bool fits(std::uint64_t offset, std::uint64_t length) {
  return offset <= MAX_FILE_OFFSET && length <= MAX_FILE_OFFSET - offset;
}

[[noreturn]] void fail_path(const char* what, const std::filesystem::path& path, int error) {
  throw std::system_error(error, std::generic_category(),
                          std::string(what) + " " + path.string());
}

}  // namespace

ContainerFile ContainerFile::open(const std::filesystem::path& path, Access access) {
  // O_NONBLOCK: a FIFO planted under a share's name must not block the event loop in open();
  // it has no effect on regular files.
  const int flags = (access == Access::read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK;
  int fd;
  // Retried while a signal interrupts it; any other failure is thrown with its errno.
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_path("cannot open", path, errno);
  // Owning the descriptor before fstat makes it close when either check below throws.
  ContainerFile file(path, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail_path("cannot stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + path.string());
  }
  return file;
}

ContainerFile ContainerFile::create_new(const std::filesystem::path& path) {
  int fd;
  do {
    // O_EXCL refuses any existing name, a FIFO included.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_path("cannot create", path, errno);
  return ContainerFile(path, fd);
}

ContainerFile::ContainerFile(ContainerFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

ContainerFile& ContainerFile::operator=(ContainerFile&& other) noexcept {
  // Closes the held descriptor before taking over the other's; self-assignment changes nothing.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ContainerFile::~ContainerFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ContainerFile::fail(const char* what, int error) const { fail_path(what, path_, error); }

std::uint64_t ContainerFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail("cannot stat", errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// Reads only up to the current end of file: a 100-byte file read at offset 90 for 50 bytes yields
// 10 bytes, and an offset at or past the end yields an empty string.
std::string ContainerFile::read_at(std::uint64_t offset, std::uint64_t length) const {
  if (length == 0) return {};
  if (!fits(offset, 0)) return {};  // no byte of any file lies there
  const std::uint64_t available = size();
  if (offset >= available) return {};
  // Bounded by the file's size, so a hostile length cannot make us allocate more than exists.
  length = std::min(length, available - offset);
  std::string out(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", errno);
    }
    if (n == 0) break;  // the file shrank under us
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

void ContainerFile::write_at(std::uint64_t offset, std::string_view data) {
  // Offsets beyond off_t range fail with EFBIG before anything is written.
  if (!fits(offset, data.size())) fail("cannot write", EFBIG);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The observer hears only after every byte is written and gets its own copy of the data.
  if (util::DiskChangeObserver* observer = util::disk_change_observer()) {
    observer->on_disk_change({util::DiskChange::Kind::write, path_, {}, offset, std::string(data)});
  }
}

void ContainerFile::write_zeros(std::uint64_t offset, std::uint64_t count) {
  static const std::string zeros(64 * 1024, '\0');
  while (count > 0) {
    // Pieces are at most 64 KiB: 150 KiB becomes writes of 64, 64 and 22 KiB, each reported
    // separately.
    const std::uint64_t piece = std::min<std::uint64_t>(count, zeros.size());
    write_at(offset, std::string_view(zeros).substr(0, static_cast<std::size_t>(piece)));
    offset += piece;
    count -= piece;
  }
}

void ContainerFile::truncate(std::uint64_t new_size) {
  if (!fits(new_size, 0)) fail("cannot truncate", EFBIG);
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(new_size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) fail("cannot truncate", errno);
  if (util::DiskChangeObserver* observer = util::disk_change_observer()) {
    observer->on_disk_change({util::DiskChange::Kind::truncate, path_, {}, new_size, {}});
  }
}

void ContainerFile::start_writeback(std::uint64_t offset, std::uint64_t length) noexcept {
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

void ContainerFile::sync() {
  // fdatasync flushes the data and only the metadata needed to read it back; a failure throws
  // before the observer is told.
  if (::fdatasync(fd_) != 0) fail("cannot sync", errno);
  if (util::DiskChangeObserver* observer = util::disk_change_observer()) {
    observer->on_disk_change({util::DiskChange::Kind::sync, path_, {}, 0, {}});
  }
}

}  // namespace ferrowind::storage

/*
 * Writes a key file through a temporary sibling that is filled, synced and renamed over the
 * target, then syncs the directory so the rename itself survives a crash. Reads small files with a
 * size cap.
 */
#include "netio/secret_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace netio {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

void write_secret_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  ::unlink(temp.c_str());
  // O_EXCL with mode 0600 means this call creates the temporary fresh with owner-only permissions
  // and never opens an existing file; the unlink before it clears any file left at that name.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create", temp);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close can overwrite errno, so the value is saved and restored so that fail reports the
      // write's own error.
      int saved = errno;
      ::close(fd);
      errno = saved;
      fail("cannot write", temp);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    fail("cannot sync", temp);
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) fail("cannot rename onto", path);
  // The directory is synced so the new directory entry created by the rename is durable; a bare
  // file name lives in the current directory.
  std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string read_small_file(const std::filesystem::path& path, std::size_t max_size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Asking for one byte beyond the cap tells an oversized file apart from one of exactly max_size
  // bytes: with a cap of 10, reading 11 bytes means too large.
  std::string content(max_size + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  auto got = static_cast<std::size_t>(in.gcount());
  if (got > max_size) {
    throw std::runtime_error(path.string() + " is larger than " + std::to_string(max_size) + " bytes");
  }
  content.resize(got);
  return content;
}

}  // namespace netio

#pragma once
// Checked, synchronous file access for containers: positioned reads and writes that loop over
// short transfers and EINTR, and report every other failure as std::system_error naming the
// file. One open file per operation; the descriptor is closed when the object dies.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ferrowind::storage {

class ContainerFile {
 public:
  enum class Access { read_only, read_write };

  // Opens an existing regular file. Throws std::system_error (ENOENT for a missing file,
  // EINVAL for a directory, FIFO, device or socket).
  static ContainerFile open(const std::filesystem::path& path, Access access);
  // Creates a new file that must not exist yet (EEXIST otherwise), mode 0644 before umask.
  static ContainerFile create_new(const std::filesystem::path& path);

  ContainerFile(ContainerFile&& other) noexcept;
  ContainerFile& operator=(ContainerFile&& other) noexcept;
  ContainerFile(const ContainerFile&) = delete;
  ContainerFile& operator=(const ContainerFile&) = delete;
  ~ContainerFile();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const;

  // Up to `length` bytes at `offset`; fewer only where the file ends.
  std::string read_at(std::uint64_t offset, std::uint64_t length) const;
  // Writes all of `data` at `offset`, extending the file when it reaches past the end.
  void write_at(std::uint64_t offset, std::string_view data);
  // Writes `count` zero bytes at `offset`, in bounded pieces.
  void write_zeros(std::uint64_t offset, std::uint64_t count);
  void truncate(std::uint64_t size);
  // Waits until the data written so far is on stable storage; orders multi-step updates.
  void sync();
  // Starts writing [offset, offset + length) to storage without waiting for it, so that a
  // later sync() of a large file finds little left to write. Only a hint: guarantees nothing.
  void start_writeback(std::uint64_t offset, std::uint64_t length) noexcept;

 private:
  ContainerFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  [[noreturn]] void fail(const char* what, int error) const;

  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace ferrowind::storage

/*
 * Implements the plaintext sources and the encrypting view over them. A memory source copies from
 * its string. A file source reads with pread at its own position, so the descriptor's offset is
 * never used or moved, and it rechecks the size taken at open on rewind and when the last byte is
 * read. EncryptedUploadable owns its source, derives the storage index from the key at
 * construction and applies the encryptor in place to each block in the order the blocks are read.
 */
#include "ferrowind/immutable/uploadable.hpp"

#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "ferrowind/util/mathutil.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace ferrowind::immutable {

void MemoryUploadable::read_into(std::span<std::uint8_t> out) {
  // Written as size minus position so the bound cannot overflow; together with the advance below,
  // position_ never passes the size.
  FERROWIND_ASSERT_MSG(out.size() <= data_.size() - position_, "read past the end of the source");
  std::memcpy(out.data(), data_.data() + position_, out.size());
  position_ += out.size();
}

FileUploadable::FileUploadable(const std::filesystem::path& path) {
  // O_NONBLOCK keeps open from blocking on special files such as FIFOs, which take_size then
  // rejects; reads of a regular file are unaffected by it.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) throw UploadSourceError("cannot open the file: " + std::string(std::strerror(errno)));
  take_size();
}

// owned_ false makes close() only forget the descriptor, never close it.
FileUploadable::FileUploadable(Borrowed, int fd) : fd_(fd), owned_(false) {
  if (fd_ < 0) throw UploadSourceError("the file is not open");
  take_size();
}

void FileUploadable::take_size() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    // The destructor does not run for a constructor that throws, so an owned descriptor is closed
    // here before the throw.
    close();
    throw UploadSourceError("not a regular file");
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
}

void FileUploadable::check_size_unchanged() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    throw UploadSourceError("cannot read the file: " + std::string(std::strerror(errno)));
  }
  const auto now = static_cast<std::uint64_t>(info.st_size);
  if (now != size_) {
    throw UploadSourceError("the file changed size while it was uploaded (from " +
                            std::to_string(size_) + " to " + std::to_string(now) + " bytes)");
  }
}

FileUploadable::~FileUploadable() { close(); }

void FileUploadable::close() {
  if (fd_ >= 0 && owned_) ::close(fd_);
  fd_ = -1;
}

void FileUploadable::rewind() {
  if (fd_ < 0) throw UploadSourceError("the file is closed");
  check_size_unchanged();
  position_ = 0;
}

void FileUploadable::read_into(std::span<std::uint8_t> out) {
  FERROWIND_ASSERT_MSG(out.size() <= size_ - position_, "read past the end of the source");
  if (fd_ < 0) throw UploadSourceError("the file is closed");
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may return fewer bytes than asked, so the loop resumes at position_ + done; EINTR
    // retries, and 0 means the file ended before the size taken at open.
    ssize_t got = ::pread(fd_, out.data() + done, out.size() - done,
                          static_cast<off_t>(position_ + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw UploadSourceError("cannot read the file: " + std::string(std::strerror(errno)));
    if (got == 0) throw UploadSourceError("the file became shorter while it was read");
    done += static_cast<std::size_t>(got);
  }
  position_ += done;
  // A file that grew would otherwise be cut silently at its first size.
  if (position_ == size_ && done > 0) check_size_unchanged();
}

EncryptedUploadable::EncryptedUploadable(std::unique_ptr<IUploadable> source, std::string_view key,
                                         EncodingParameters parameters)
    : source_(std::move(source)),
      encryptor_(crypto::aes::create_encryptor(key)),
      parameters_(parameters),
      storage_index_(util::storage_index_hash(key)) {
  // Example that passes: k 3, N 10, happy 7, S 131070, which is 3 times 43690.
  const int k = parameters.needed_shares;
  const int n = parameters.total_shares;
  FERROWIND_ASSERT(1 <= k && k <= n && n <= 256);
  FERROWIND_ASSERT(1 <= parameters.happy && parameters.happy <= n);
  FERROWIND_ASSERT(parameters.segment_size % static_cast<std::uint64_t>(k) == 0);
  // S may be 0 only for an empty file.
  FERROWIND_ASSERT(parameters.segment_size > 0 || source_->get_size() == 0);
}

void EncryptedUploadable::read_encrypted_into(std::span<std::uint8_t> out) {
  source_->read_into(out);
  // Encrypts in place: the plaintext just read into out is overwritten by its ciphertext.
  encryptor_.apply(out, out);
}

std::uint64_t segment_size_for(std::uint64_t size, int needed_shares,
                               std::uint64_t max_segment_size) {
  // E.g. size 1000, k 3, max 131072: min is 1000, rounded up to 1002; size 1000000 gives min
  // 131072, rounded up to 131073.
  return util::next_multiple(std::min(max_segment_size, size),
                             static_cast<std::uint64_t>(needed_shares));
}

}  // namespace ferrowind::immutable

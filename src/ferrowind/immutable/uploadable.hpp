#pragma once
// Sources of the bytes of a file being uploaded, and the encrypted view the encoder reads.
//
// Reading is blocking (a source may be a file on disk): the encoder calls the read methods
// from its worker thread, one call at a time, never from the event loop. Everything else is
// called on the event loop.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ferrowind/crypto/aes.hpp"

namespace ferrowind::immutable {

// A source's bytes did not come out as promised (a file shrank or vanished while read).
class UploadSourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The plaintext of a file, read front to back.
class IUploadable {
 public:
  virtual ~IUploadable() = default;
  virtual std::uint64_t get_size() const = 0;
  // Fills `out` with the next out.size() bytes. Precondition: no more than what is left.
  // Throws UploadSourceError when the bytes cannot be had.
  virtual void read_into(std::span<std::uint8_t> out) = 0;
  // Starts reading from the first byte again (a convergent key is computed in a pass of its
  // own before the file is encrypted). Throws UploadSourceError when the source cannot be
  // read again as it was: a file whose size changed since it was opened.
  virtual void rewind() { throw UploadSourceError("this source cannot be read twice"); }
  virtual void close() {}
};

// Bytes held in memory.
class MemoryUploadable final : public IUploadable {
 public:
  explicit MemoryUploadable(std::string data) : data_(std::move(data)) {}
  std::uint64_t get_size() const override { return data_.size(); }
  void read_into(std::span<std::uint8_t> out) override;
  void rewind() override { position_ = 0; }

 private:
  std::string data_;
  std::size_t position_ = 0;
};

// A regular file, opened at construction (throws UploadSourceError when it cannot be), whose
// size is taken then. File contents are outside input: a file that changes size after it
// was opened fails the read that finds it shorter, the rewind, and the read of its last
// bytes (which checks the size again), with UploadSourceError.
class FileUploadable final : public IUploadable {
 public:
  explicit FileUploadable(const std::filesystem::path& path);
  // An open descriptor of a regular file (the caller's open stream), read from its first
  // byte with positioned reads; close() leaves it open for its owner.
  struct Borrowed {};
  FileUploadable(Borrowed, int fd);
  ~FileUploadable() override;
  FileUploadable(const FileUploadable&) = delete;
  FileUploadable& operator=(const FileUploadable&) = delete;

  std::uint64_t get_size() const override { return size_; }
  void read_into(std::span<std::uint8_t> out) override;
  void rewind() override;
  void close() override;

 private:
  void take_size();
  void check_size_unchanged() const;
  int fd_ = -1;
  bool owned_ = true;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

// k, happy, N and the segment size S (a multiple of k).
struct EncodingParameters {
  int needed_shares = 3;
  int happy = 7;
  int total_shares = 10;
  std::uint64_t segment_size = 0;
};

// The ciphertext of a file as the encoder reads it.
class IEncryptedUploadable {
 public:
  virtual ~IEncryptedUploadable() = default;
  virtual std::uint64_t get_size() const = 0;
  virtual EncodingParameters get_all_encoding_parameters() const = 0;
  virtual std::string get_storage_index() const = 0;
  // Fills `out` with the next out.size() bytes of ciphertext (blocking). Precondition: no
  // more than what is left. Throws when the source fails.
  virtual void read_encrypted_into(std::span<std::uint8_t> out) = 0;
  virtual void close() = 0;
};

// AES-128-CTR over a plaintext source, with the storage index derived from the key.
class EncryptedUploadable final : public IEncryptedUploadable {
 public:
  // `key`: 16 bytes (precondition). The parameters must have 1 <= k <= N <= 256,
  // 1 <= happy <= N and S a multiple of k that is not 0 unless the file is empty
  // (preconditions: the uploader computes them).
  EncryptedUploadable(std::unique_ptr<IUploadable> source, std::string_view key,
                      EncodingParameters parameters);

  std::uint64_t get_size() const override { return source_->get_size(); }
  EncodingParameters get_all_encoding_parameters() const override { return parameters_; }
  std::string get_storage_index() const override { return storage_index_; }
  void read_encrypted_into(std::span<std::uint8_t> out) override;
  void close() override { source_->close(); }

 private:
  std::unique_ptr<IUploadable> source_;
  crypto::aes::Encryptor encryptor_;
  EncodingParameters parameters_;
  std::string storage_index_;
};

// S for a file: the next multiple of k not below min(max_segment_size, size).
std::uint64_t segment_size_for(std::uint64_t size, int needed_shares,
                               std::uint64_t max_segment_size);

inline constexpr std::uint64_t DEFAULT_MAX_SEGMENT_SIZE = 131072;

}  // namespace ferrowind::immutable

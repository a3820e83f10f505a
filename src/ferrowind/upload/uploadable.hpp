#pragma once
// The byte sources of an upload with their encoding parameters and key (Uploadable), and
// the encrypted view the encoder reads (EncryptAnUploadable).
//
// Threads: the read methods block (a source may be a file on disk) and run on a worker, one
// call at a time, never on the event loop; everything else runs on the event loop. The key
// pass of a convergent key runs as one worker job, started by get_encryption_key.

#include "ferrowind/crypto/aes.hpp"
#include "ferrowind/immutable/uploadable.hpp"
#include "ferrowind/upload/convergent_key.hpp"
#include "ferrowind/upload/upload_status.hpp"
#include "runtime/worker.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ferrowind::upload {

// Encoding parameters by name: any of "k", "happy", "n", "max_segment_size".
using EncodingDefaults = std::map<std::string, std::int64_t>;

// The node's lease secret and convergence secret, and the client lease secrets derived from
// the first.
class SecretHolder {
 public:
  SecretHolder(std::string lease_secret, std::string convergence_secret)
      : lease_secret_(std::move(lease_secret)), convergence_secret_(std::move(convergence_secret)) {}
  std::string get_renewal_secret() const;
  std::string get_cancel_secret() const;
  const std::string& get_convergence_secret() const { return convergence_secret_; }

 private:
  std::string lease_secret_;
  std::string convergence_secret_;
};

// Reads in this size during the convergent-key pass.
inline constexpr std::size_t KEY_PASS_READ_SIZE = 65536;

// (k, happy, N, segment size) from an upload's own parameters over the defaults, for a file
// of `size` bytes; the segment size is the next multiple of k not below min(max segment
// size, size). Throws util::InvalidValueError for k or N out of range (the texts of the
// convergent-key derivation), happy outside 1..N, or a maximum segment size below 1.
immutable::EncodingParameters encoding_parameters_for(const EncodingDefaults& defaults,
                                                      const EncodingDefaults& own,
                                                      std::uint64_t size);

// What the convergent key of a file encoded with `parameters` is hashed from, besides its bytes.
ConvergentKeyInput convergent_key_input(const immutable::EncodingParameters& parameters,
                                        const std::string& convergence);

class Uploadable : public std::enable_shared_from_this<Uploadable> {
 public:
  // `convergence`: the convergence secret for a convergent key, none for a random key.
  Uploadable(std::unique_ptr<immutable::IUploadable> source,
             std::optional<std::string> convergence);
  virtual ~Uploadable();
  Uploadable(const Uploadable&) = delete;
  Uploadable& operator=(const Uploadable&) = delete;

  void set_upload_status(std::shared_ptr<UploadStatus> status) { status_ = std::move(status); }
  // Must come before the parameters or the key are asked for.
  void set_default_encoding_parameters(const EncodingDefaults& defaults);
  // This upload's own parameters; they override the defaults.
  void set_encoding_parameters(const EncodingDefaults& parameters);
  bool has_defaults() const { return defaults_set_; }

  std::uint64_t get_size() const { return source_->get_size(); }
  // encoding_parameters_for this source's size; computed once.
  immutable::EncodingParameters get_all_encoding_parameters();

  // A convergent key hashed ahead (as the bytes arrived): taken by get_encryption_key in
  // place of the key pass when it was hashed from exactly what the pass would hash (the
  // same k, N, segment size and convergence secret, and as many bytes as the source has);
  // otherwise ignored. The caller vouches that it hashed this source's bytes.
  void set_precomputed_key(PrecomputedKey key) { precomputed_ = std::move(key); }
  // The 16-byte key, computed once: random, or the convergent key (the precomputed one if it
  // fits, else one pass over the whole source on `worker`; progress value 0 follows it).
  // Source failures (immutable::UploadSourceError) and parameter failures propagate.
  boost::asio::awaitable<std::string> get_encryption_key(runtime::WorkerPool& worker);
  // Whether the key came from a precomputed key (no key pass ran).
  bool used_precomputed_key() const { return used_precomputed_; }
  const std::optional<std::string>& known_key() const { return key_; }

  // One read of at most `length` bytes (fewer only at the end), as a one-element list.
  std::vector<std::string> read(std::uint64_t length);
  // The next out.size() bytes; precondition: no more than what is left.
  void read_into(std::span<std::uint8_t> out);
  std::uint64_t position() const { return position_; }
  void close();

  // The key pass itself (worker side; public for the job that runs it).
  std::string compute_convergent_key(const ConvergentKeyInput& input);

 private:
  std::unique_ptr<immutable::IUploadable> source_;
  std::optional<std::string> convergence_;
  std::shared_ptr<UploadStatus> status_;
  EncodingDefaults defaults_;
  EncodingDefaults own_;
  bool defaults_set_ = false;
  std::optional<immutable::EncodingParameters> parameters_;
  std::optional<std::string> key_;
  std::optional<PrecomputedKey> precomputed_;
  bool used_precomputed_ = false;
  std::uint64_t position_ = 0;
  bool closed_ = false;
};

// An open regular file given by descriptor; the caller keeps and closes it.
std::shared_ptr<Uploadable> FileHandle(int fd, std::optional<std::string> convergence);
// A file opened now and closed by close(); immutable::UploadSourceError when it cannot be.
std::shared_ptr<Uploadable> FileName(const std::filesystem::path& path,
                                     std::optional<std::string> convergence);
std::shared_ptr<Uploadable> Data(std::string data, std::optional<std::string> convergence);

// Plaintext is read in pieces of at most this size by read_encrypted.
inline constexpr std::uint64_t CHUNKSIZE = 51200;

class EncryptAnUploadable final : public immutable::IEncryptedUploadable {
 public:
  // Precondition: the defaults were set on `original`. Computes the parameters (their
  // failures propagate).
  explicit EncryptAnUploadable(std::shared_ptr<Uploadable> original,
                               std::shared_ptr<UploadStatus> status = nullptr);

  void set_upload_status(std::shared_ptr<UploadStatus> status);
  // Gets the key (the key pass for a convergent key), makes the encryptor and the storage
  // index, records them in the status; once.
  boost::asio::awaitable<std::string> prepare(runtime::WorkerPool& worker);
  bool prepared() const { return encryptor_ != nullptr; }
  // Preconditions for the rest: prepared().
  std::string get_storage_index() const override;
  const std::string& get_encryption_key() const;
  std::uint64_t get_size() const override { return original_->get_size(); }
  immutable::EncodingParameters get_all_encoding_parameters() const override { return parameters_; }
  // The encoder's read: the next out.size() bytes of ciphertext.
  void read_encrypted_into(std::span<std::uint8_t> out) override;
  // Reads plaintext in pieces of at most CHUNKSIZE until `length` bytes were asked for (or
  // the end of the file), encrypts them with the one running keystream, and answers the
  // ciphertext pieces; with `hash_only` the keystream advances and nothing is answered.
  std::vector<std::string> read_encrypted(std::uint64_t length, bool hash_only);
  std::uint64_t position() const { return original_->position(); }
  void close() override { original_->close(); }

 private:
  void count_progress();
  std::shared_ptr<Uploadable> original_;
  std::shared_ptr<UploadStatus> status_;
  immutable::EncodingParameters parameters_;
  std::unique_ptr<crypto::aes::Encryptor> encryptor_;
  std::string storage_index_;
};

}  // namespace ferrowind::upload

/*
 * Wraps a byte source as an upload: it merges encoding parameters from an upload's own settings
 * over node defaults, derives a 16-byte key (random, a precomputed convergent key, or one hashing
 * pass over the source on a worker), and reads plaintext in order. EncryptAnUploadable sits on top
 * and turns those reads into ciphertext. It gets the key once in prepare(), then runs every read
 * through one AES keystream. The defaults must be set before parameters or key are asked for, and
 * the parameters are frozen once computed. The key pass rewinds the source before and after, so
 * plaintext reads always begin at byte 0.
 */
#include "ferrowind/upload/uploadable.hpp"

#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/errors.hpp"
#include "ferrowind/util/hashutil.hpp"

#include <algorithm>

namespace ferrowind::upload {

// Both client lease secrets are derived from the same lease secret, one hash each.
std::string SecretHolder::get_renewal_secret() const {
  return util::my_renewal_secret_hash(lease_secret_);
}

std::string SecretHolder::get_cancel_secret() const {
  return util::my_cancel_secret_hash(lease_secret_);
}

immutable::EncodingParameters encoding_parameters_for(const EncodingDefaults& defaults,
                                                      const EncodingDefaults& own,
                                                      std::uint64_t size) {
  // Lookup order is own, then defaults, then fallback: defaults {k:3, n:10} with own {k:2} give
  // k=2, n=10, happy=7.
  auto value = [&](const std::string& name, std::int64_t fallback) {
    if (auto it = own.find(name); it != own.end()) return it->second;
    if (auto it = defaults.find(name); it != defaults.end()) return it->second;
    return fallback;
  };
  const std::int64_t k = value("k", 3), n = value("n", 10), happy = value("happy", 7);
  const std::int64_t max_segment_size =
      value("max_segment_size", static_cast<std::int64_t>(immutable::DEFAULT_MAX_SEGMENT_SIZE));
  // The key derivation's own range check, with its texts, before k divides anything.
  const auto clamp = [](std::int64_t v) {
    // Bounds the 64-bit value before narrowing to int, so a huge k such as 2^40 arrives as 1000
    // rather than as a wrapped number.
    return static_cast<int>(std::clamp<std::int64_t>(v, -1, 1000));
  };
  (void)util::convergence_hasher(clamp(k), clamp(n), 0, "");
  // Checked against the merged n, so own {happy:8} over defaults {n:10} passes, while own {n:5}
  // over defaults {happy:7} throws.
  if (happy < 1 || happy > n) {
    throw util::InvalidValueError("happy must be between 1 and n; happy = " +
                                  std::to_string(happy) + ", n = " + std::to_string(n));
  }
  if (max_segment_size < 1) {
    throw util::InvalidValueError("max_segment_size must be at least 1; max_segment_size = " +
                                  std::to_string(max_segment_size));
  }
  immutable::EncodingParameters parameters;
  parameters.needed_shares = static_cast<int>(k);
  parameters.total_shares = static_cast<int>(n);
  parameters.happy = static_cast<int>(happy);
  // The segment size depends on the file size, which is why the parameters are per source and not
  // per node.
  parameters.segment_size = immutable::segment_size_for(
      size, parameters.needed_shares, static_cast<std::uint64_t>(max_segment_size));
  return parameters;
}

ConvergentKeyInput convergent_key_input(const immutable::EncodingParameters& parameters,
                                        const std::string& convergence) {
  return ConvergentKeyInput{parameters.needed_shares, parameters.total_shares, parameters.segment_size,
                            convergence};
}

Uploadable::Uploadable(std::unique_ptr<immutable::IUploadable> source,
                       std::optional<std::string> convergence)
    : source_(std::move(source)), convergence_(std::move(convergence)) {}

Uploadable::~Uploadable() { close(); }

void Uploadable::set_default_encoding_parameters(const EncodingDefaults& defaults) {
  // Parameters are cached on first use, so later defaults could never take effect; the assertion
  // makes that ordering rule explicit.
  FERROWIND_ASSERT_MSG(!parameters_, "defaults set after the parameters were computed");
  defaults_ = defaults;
  defaults_set_ = true;
}

void Uploadable::set_encoding_parameters(const EncodingDefaults& parameters) {
  FERROWIND_ASSERT_MSG(!parameters_, "parameters set after they were computed");
  own_ = parameters;
}

immutable::EncodingParameters Uploadable::get_all_encoding_parameters() {
  FERROWIND_ASSERT_MSG(defaults_set_, "encoding parameters asked before the defaults were set");
  // Computed lazily and cached, so every caller sees the same k, N and segment size that the key
  // was hashed with.
  if (!parameters_) parameters_ = encoding_parameters_for(defaults_, own_, get_size());
  return *parameters_;
}

std::string Uploadable::compute_convergent_key(const ConvergentKeyInput& input) {
  ConvergentKeyHasher hasher(input);
  const std::uint64_t size = get_size();
  // Rewinding first makes the hash cover the whole file even if something was already read.
  source_->rewind();
  std::vector<std::uint8_t> piece(KEY_PASS_READ_SIZE);
  std::uint64_t done = 0;
  // Pieces are KEY_PASS_READ_SIZE bytes except the last: 150000 bytes read as 65536, 65536 and
  // 18928. With size 0 the loop never runs, so the progress division is never reached.
  while (done < size) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
    std::span<std::uint8_t> bytes(piece.data(), take);
    source_->read_into(bytes);
    hasher.update(std::span<const std::uint8_t>(bytes));
    done += take;
    if (status_) status_->set_progress(0, static_cast<double>(done) / static_cast<double>(size));
  }
  // The second rewind, together with resetting position_, leaves the source ready for the
  // encrypted reads from byte 0.
  source_->rewind();
  position_ = 0;
  if (status_) status_->set_progress(0, 1.0);
  return hasher.finish().key;
}

namespace {

// Made outside any coroutine (captures of lambdas built in coroutines are released twice
// by GCC 12).
auto key_pass_job(std::shared_ptr<Uploadable> uploadable, ConvergentKeyInput input) {
  // The job holds a shared_ptr, so the Uploadable outlives the worker run even if its caller lets
  // go of it.
  return [uploadable = std::move(uploadable), input = std::move(input)] {
    return uploadable->compute_convergent_key(input);
  };
}

}  // namespace

boost::asio::awaitable<std::string> Uploadable::get_encryption_key(runtime::WorkerPool& worker) {
  // Once a key exists, every later call returns it without another pass.
  if (key_) co_return *key_;
  const immutable::EncodingParameters parameters = get_all_encoding_parameters();
  std::string key;
  if (convergence_) {
    const ConvergentKeyInput input = convergent_key_input(parameters, *convergence_);
    // The precomputed key is used only when the hashed inputs and the byte count both match;
    // otherwise a full pass runs.
    if (precomputed_ && precomputed_->input == input && precomputed_->size == get_size()) {
      key = precomputed_->key;
      used_precomputed_ = true;
      if (status_) status_->set_progress(0, 1.0);
    } else {
      auto job = key_pass_job(shared_from_this(), input);
      key = co_await worker.run(std::move(job));
    }
  } else {
    key = util::random_bytes(16);
    if (status_) status_->set_progress(0, 1.0);
  }
  FERROWIND_ASSERT(key.size() == 16);
  // Two calls can both be suspended at the worker await; keeping whichever key landed first means
  // both callers return the same key.
  if (!key_) key_ = std::move(key);
  co_return *key_;
}

std::vector<std::string> Uploadable::read(std::uint64_t length) {
  const std::uint64_t left = get_size() - position_;
  // Clamped to what is left, so near the end the single piece is short; at the end it is an empty
  // string.
  std::string piece(static_cast<std::size_t>(std::min(length, left)), '\0');
  read_into(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(piece.data()), piece.size()));
  std::vector<std::string> pieces;
  pieces.push_back(std::move(piece));
  return pieces;
}

void Uploadable::read_into(std::span<std::uint8_t> out) {
  FERROWIND_ASSERT_MSG(out.size() <= get_size() - position_, "read past the end of the source");
  if (closed_) throw immutable::UploadSourceError("the source is closed");
  source_->read_into(out);
  // position_ only advances after a successful read, so a throwing source leaves it unchanged.
  position_ += out.size();
}

void Uploadable::close() {
  // Idempotent, so an explicit close followed by the destructor's close reaches the source once.
  if (closed_) return;
  closed_ = true;
  source_->close();
}

std::shared_ptr<Uploadable> FileHandle(int fd, std::optional<std::string> convergence) {
  return std::make_shared<Uploadable>(
      std::make_unique<immutable::FileUploadable>(immutable::FileUploadable::Borrowed{}, fd),
      std::move(convergence));
}

std::shared_ptr<Uploadable> FileName(const std::filesystem::path& path,
                                     std::optional<std::string> convergence) {
  return std::make_shared<Uploadable>(std::make_unique<immutable::FileUploadable>(path),
                                      std::move(convergence));
}

std::shared_ptr<Uploadable> Data(std::string data, std::optional<std::string> convergence) {
  return std::make_shared<Uploadable>(
      std::make_unique<immutable::MemoryUploadable>(std::move(data)), std::move(convergence));
}

EncryptAnUploadable::EncryptAnUploadable(std::shared_ptr<Uploadable> original,
                                         std::shared_ptr<UploadStatus> status)
    : original_(std::move(original)), status_(std::move(status)) {
  FERROWIND_ASSERT_MSG(original_->has_defaults(), "the uploadable has no default parameters");
  // Computed eagerly, so invalid parameters throw here rather than midway through encoding.
  parameters_ = original_->get_all_encoding_parameters();
}

void EncryptAnUploadable::set_upload_status(std::shared_ptr<UploadStatus> status) {
  status_ = status;
  original_->set_upload_status(std::move(status));
}

boost::asio::awaitable<std::string> EncryptAnUploadable::prepare(runtime::WorkerPool& worker) {
  if (!encryptor_) {
    const std::string key = co_await original_->get_encryption_key(worker);
    // Checked again after the await, because another prepare may have created the encryptor while
    // this one was suspended.
    if (!encryptor_) {
      encryptor_ = std::make_unique<crypto::aes::Encryptor>(crypto::aes::create_encryptor(key));
      // The storage index is derived from the key, so a convergent key gives the same index for
      // the same file, secret and parameters.
      storage_index_ = util::storage_index_hash(key);
      if (status_) {
        status_->set_storage_index(storage_index_);
        status_->set_size(get_size());
      }
    }
  }
  co_return storage_index_;
}

std::string EncryptAnUploadable::get_storage_index() const {
  FERROWIND_ASSERT_MSG(encryptor_ != nullptr, "storage index asked before the key is known");
  return storage_index_;
}

const std::string& EncryptAnUploadable::get_encryption_key() const {
  FERROWIND_ASSERT_MSG(encryptor_ != nullptr, "key asked before it is known");
  // prepare() stored the key in the original before creating the encryptor, so the optional is set
  // whenever the assertion holds.
  return *original_->known_key();
}

void EncryptAnUploadable::count_progress() {
  // The size guard avoids a 0/0 fraction; phase 1 is the encryption progress, phase 0 is the key
  // pass.
  if (status_ && get_size() > 0) {
    status_->set_progress(1, static_cast<double>(position()) / static_cast<double>(get_size()));
  }
}

void EncryptAnUploadable::read_encrypted_into(std::span<std::uint8_t> out) {
  FERROWIND_ASSERT_MSG(encryptor_ != nullptr, "read before the key is known");
  original_->read_into(out);
  // Encrypts in place; the keystream advances by out.size(), so ciphertext is correct only if
  // reads are consumed in order.
  encryptor_->apply(out, out);
  count_progress();
}

std::vector<std::string> EncryptAnUploadable::read_encrypted(std::uint64_t length, bool hash_only) {
  FERROWIND_ASSERT_MSG(encryptor_ != nullptr, "read before the key is known");
  std::vector<std::string> pieces;
  std::uint64_t asked = 0;
  while (asked < length && position() < get_size()) {
    // Requests are CHUNKSIZE at most: length 120000 asks for 51200, 51200 and 17600.
    const std::uint64_t want = std::min(CHUNKSIZE, length - asked);
    std::vector<std::string> got = original_->read(want);
    // A short piece at the end of the file still counts as its whole request.
    asked += want;
    for (std::string& piece : got) {
      auto* bytes = reinterpret_cast<std::uint8_t*>(piece.data());
      encryptor_->apply(std::span<const std::uint8_t>(bytes, piece.size()),
                        std::span<std::uint8_t>(bytes, piece.size()));
      // hash_only still encrypts so the keystream stays aligned with the file position for later
      // reads.
      if (!hash_only) pieces.push_back(std::move(piece));
    }
    count_progress();
  }
  return pieces;
}

}  // namespace ferrowind::upload

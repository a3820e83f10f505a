#pragma once
// The uploader service ("uploader") of a client node: turns an uploadable into a read cap.
//
// Files of at most URI_LIT_SIZE_THRESHOLD bytes become literal caps (LiteralUploader) and
// touch no server. Larger files are encrypted (EncryptAnUploadable), placed by
// Varno2ServerSelector and pushed by the encoder (CHKUploader); the read cap is built from
// the verify cap and the key. The uploadable is closed whatever the outcome.
//
// With a helper furl configured and a tub to reach it, the uploader keeps the helper connected
// while it runs, and larger files go through the helper (AssistedUploader) while it is
// connected and version-checked.
//
// Everything runs on the event loop; the key pass, reading, encrypting and coding run on the
// worker the uploader is given.

#include "ferrowind/caps/uri.hpp"
#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/immutable/encode.hpp"
#include "ferrowind/upload/helper.hpp"
#include "ferrowind/upload/server_selector.hpp"
#include "ferrowind/upload/upload_status.hpp"
#include "ferrowind/upload/uploadable.hpp"
#include "runtime/clock.hpp"
#include "runtime/event.hpp"
#include "runtime/service.hpp"
#include "runtime/worker.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferrowind::upload {

inline constexpr std::uint64_t URI_LIT_SIZE_THRESHOLD = 55;

// The node's list of recent uploads.
class IUploadHistory {
 public:
  virtual ~IUploadHistory() = default;
  virtual void add_upload(std::shared_ptr<UploadStatus> status) = 0;
};

class LiteralUploader {
 public:
  LiteralUploader();
  // Reads the whole file (its size is at most URI_LIT_SIZE_THRESHOLD bytes).
  std::shared_ptr<UploadResults> start(Uploadable& uploadable);
  const std::shared_ptr<UploadStatus>& get_upload_status() const { return status_; }

 private:
  std::shared_ptr<UploadStatus> status_;
};

class CHKUploader {
 public:
  // `broker`, `secrets`, `worker` and `clock` must outlive the uploader.
  CHKUploader(boost::asio::any_io_executor executor, runtime::Clock& clock,
              const grid::StorageFarmBroker& broker, const SecretHolder& secrets,
              runtime::WorkerPool& worker, SelectionOptions options = {});
  ~CHKUploader();

  // Results without the read cap (the Uploader adds it). Fails with NoServersError,
  // immutable::UploadUnhappinessError, immutable::FileTooLargeError,
  // immutable::UploadAborted, a source failure or a parameter failure; buckets granted are
  // aborted on every failure.
  boost::asio::awaitable<std::shared_ptr<UploadResults>> start(
      std::shared_ptr<EncryptAnUploadable> uploadable);
  // Makes the upload fail with UploadAborted at its next step.
  void abort();
  const std::shared_ptr<UploadStatus>& get_upload_status() const { return status_; }

 private:
  boost::asio::awaitable<std::shared_ptr<UploadResults>> run(
      std::shared_ptr<EncryptAnUploadable> uploadable);
  boost::asio::awaitable<void> abort_if_cancelled();

  boost::asio::any_io_executor executor_;
  runtime::Clock& clock_;
  const grid::StorageFarmBroker& broker_;
  const SecretHolder& secrets_;
  runtime::WorkerPool& worker_;
  SelectionOptions options_;
  std::shared_ptr<UploadStatus> status_;
  std::unique_ptr<immutable::Encoder> encoder_;
  bool aborted_ = false;
};

// How long stopping an uploader waits for its aborted uploads to end.
inline constexpr std::chrono::seconds UPLOADS_STOP_LIMIT{60};

class Uploader final : public runtime::Service {
 public:
  // `defaults`: the node's encoding parameters ("k", "happy", "n", "max_segment_size").
  // `history` may be null. `helper_furl`: the configured helper ([client]helper.furl through
  // helper_furl_setting), reached through `tub` (both or neither; `tub` must outlive the
  // uploader).
  Uploader(boost::asio::any_io_executor executor, runtime::Clock& clock,
           const grid::StorageFarmBroker& broker, SecretHolder secrets,
           runtime::WorkerPool& worker, EncodingDefaults defaults,
           IUploadHistory* history = nullptr, SelectionOptions options = {},
           std::optional<std::string> helper_furl = std::nullopt, remote::Tub* tub = nullptr);
  ~Uploader() override;

  // Precondition: the service is running.
  boost::asio::awaitable<std::shared_ptr<UploadResults>> upload(std::shared_ptr<Uploadable> uploadable);
  // What upload() would hash the convergent key of a file of `size` bytes from (its
  // defaults, no parameters of its own); none when that upload takes no key (a literal
  // file) or its parameters are refused (upload() reports why).
  std::optional<ConvergentKeyInput> convergent_key_input(std::uint64_t size) const;
  // (helper furl or none, whether a helper is connected now).
  std::pair<std::optional<std::string>, bool> get_helper_info() const;
  // "uploader.files_uploaded", "uploader.bytes_uploaded".
  std::map<std::string, std::int64_t> get_stats() const;
  const SecretHolder& secrets() const { return secrets_; }
  // Statuses of the uploads still running.
  std::vector<std::shared_ptr<UploadStatus>> running_uploads() const;

 private:
  boost::asio::any_io_executor executor_;
  runtime::Clock& clock_;
  const grid::StorageFarmBroker& broker_;
  SecretHolder secrets_;
  runtime::WorkerPool& worker_;
  EncodingDefaults defaults_;
  IUploadHistory* history_;
  SelectionOptions options_;
  std::optional<std::string> helper_furl_;
  remote::Tub* tub_;
  std::unique_ptr<HelperConnection> helper_;
  std::int64_t files_uploaded_ = 0;
  std::int64_t bytes_uploaded_ = 0;
  std::vector<std::weak_ptr<CHKUploader>> running_;
  std::vector<std::weak_ptr<AssistedUploader>> running_assisted_;
  std::size_t live_uploads_ = 0;  // upload() calls not yet ended
  runtime::Event upload_ended_;

 protected:
  boost::asio::awaitable<void> on_start() override;
  boost::asio::awaitable<void> on_stop() override;
};

// The helper furl of a [client]helper.furl value: none for an empty value or "None".
std::optional<std::string> helper_furl_setting(const std::string& value);

}  // namespace ferrowind::upload

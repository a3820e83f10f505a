#pragma once
// The client side of uploads through a helper node: the helper protocol's remote
// interfaces, the connection to the configured helper (kept up, version-checked), the
// remote encrypted uploadable the helper reads the ciphertext from, and AssistedUploader.
//
// Everything from the helper is outside input: a results record that is malformed or whose
// UEB fields differ from the local ones fails the upload, and a read request that goes
// backwards or asks for too much is refused with a failure; none of them is a programming
// fault. Every wait is bounded: HELPER_CALL_TIMEOUT for the helper's calls, and the upload
// itself fails once the helper has asked for nothing for HELPER_IDLE_TIMEOUT.

#include "ferrowind/grid/storage_farm_broker.hpp"
#include "ferrowind/upload/upload_status.hpp"
#include "ferrowind/upload/uploadable.hpp"
#include "remote/referenceable.hpp"
#include "remote/remote_reference.hpp"
#include "remote/value.hpp"
#include "runtime/clock.hpp"
#include "runtime/worker.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace remote {
class Tub;
class Reconnector;
class InterfaceSchema;
}  // namespace remote

namespace ferrowind::upload {

// Keys of the version records of a helper and of an upload helper.
inline constexpr std::string_view HELPER_PROTOCOL_ID = "ferrowind-upload-helper-v1";
inline constexpr std::string_view CHK_UPLOAD_HELPER_PROTOCOL_ID = "ferrowind-chk-upload-helper-v1";

inline constexpr double HELPER_CALL_TIMEOUT = 120;
inline constexpr double HELPER_IDLE_TIMEOUT = 600;
// The most a helper may ask for in one read (it asks for 51200 bytes at a time).
inline constexpr std::uint64_t MAX_HELPER_READ = 1 << 20;

const remote::InterfaceSchema& helper_schema();               // RIHelper
const remote::InterfaceSchema& chk_upload_helper_schema();    // RICHKUploadHelper
const remote::InterfaceSchema& encrypted_uploadable_schema();  // RIEncryptedUploadable

class InsufficientVersionError : public std::runtime_error {
 public:
  InsufficientVersionError(std::string needed, std::string record);
  std::string needed;
  std::string record;
};

// The helper answered something this client cannot use.
class HelperResultsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A read request of the helper that this client refuses.
class BadReadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The helper's results record, checked: timings (microseconds on the wire), share map and
// server map by server id, sizes, the UEB fields and hash, share counts. `sharemap` is none
// when an old helper sent plain strings as its values. Throws HelperResultsError.
struct HelperResults {
  std::map<std::string, double> timings;
  std::optional<immutable::ShareMap> sharemap;
  immutable::SharesByServer servermap;
  std::uint64_t file_size = 0;
  std::uint64_t ciphertext_fetched = 0;
  immutable::UriExtension uri_extension_data;
  std::string uri_extension_hash;
  int preexisting_shares = 0;
  int pushed_shares = 0;
};
HelperResults parse_helper_results(const remote::Value& record);
remote::Value helper_results_to_value(const HelperResults& results);

// What the helper reads the ciphertext from. Reads move forward: an offset behind the
// current position, past the end of the file, or a length above MAX_HELPER_READ is refused
// (BadReadRequest); an offset ahead is reached by encrypting and dropping the gap. Reading
// runs on the worker, one read at a time; concurrent reads are refused too.
class RemoteEncryptedUploadable final : public remote::Referenceable {
 public:
  // `on_activity` (may be empty) runs on the loop at every call.
  RemoteEncryptedUploadable(std::shared_ptr<EncryptAnUploadable> uploadable,
                            runtime::WorkerPool& worker, std::function<void()> on_activity);

  struct Reading;

 private:
  boost::asio::awaitable<remote::Value> read_encrypted(std::uint64_t offset, std::uint64_t length);
  std::shared_ptr<EncryptAnUploadable> uploadable_;
  runtime::WorkerPool& worker_;
  std::function<void()> on_activity_;
  bool reading_ = false;
};

// Keeps the configured helper connected: a version check on each connection (the record
// must carry HELPER_PROTOCOL_ID; a helper without get_version gets the default record),
// cleared when the connection is lost.
class HelperConnection {
 public:
  HelperConnection(remote::Tub& tub, runtime::Clock& clock, std::string furl);
  ~HelperConnection();
  void start();
  void stop();
  const std::string& furl() const { return furl_; }
  // The helper while it is connected and version-checked.
  std::optional<remote::RemoteReference> helper() const;
  // The last connection failure (an InsufficientVersionError's text, say), for display.
  const std::string& last_failure() const { return state_->last_failure; }

  struct State {
    remote::RemoteReference current;
    bool usable = false;
    std::uint64_t generation = 0;
    std::string last_failure;
  };

 private:
  remote::Tub& tub_;
  runtime::Clock& clock_;
  std::string furl_;
  std::shared_ptr<State> state_;
  std::unique_ptr<remote::Reconnector> reconnector_;
};

// Checks a helper's version record: throws InsufficientVersionError without the key.
void check_helper_version(const remote::Value& record);

class AssistedUploader {
 public:
  AssistedUploader(boost::asio::any_io_executor executor, runtime::Clock& clock,
                   remote::RemoteReference helper, const grid::StorageFarmBroker& broker,
                   runtime::WorkerPool& worker);
  // `uploadable` prepared (key and storage index known). Results without the read cap.
  boost::asio::awaitable<std::shared_ptr<UploadResults>> start(
      std::shared_ptr<EncryptAnUploadable> uploadable, std::string storage_index);
  const std::shared_ptr<UploadStatus>& get_upload_status() const { return status_; }

 private:
  boost::asio::awaitable<std::shared_ptr<UploadResults>> run(
      std::shared_ptr<EncryptAnUploadable> uploadable, std::string storage_index);

  boost::asio::any_io_executor executor_;
  runtime::Clock& clock_;
  remote::RemoteReference helper_;
  const grid::StorageFarmBroker& broker_;
  runtime::WorkerPool& worker_;
  std::shared_ptr<UploadStatus> status_;
};

}  // namespace ferrowind::upload

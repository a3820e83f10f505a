#pragma once
// What an upload shows while it runs (UploadStatus) and what it answers when it is done
// (UploadResults).

#include "ferrowind/immutable/happiness_util.hpp"
#include "ferrowind/immutable/upload_status.hpp"
#include "ferrowind/immutable/uri_extension.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace ferrowind::upload {

struct UploadResults {
  std::uint64_t file_size = 0;
  std::uint64_t ciphertext_fetched = 0;  // by a helper; 0 without one
  int preexisting_shares = 0;            // share numbers already present on servers
  int pushed_shares = 0;                 // share numbers this upload placed
  immutable::ShareMap sharemap;          // share number -> server ids
  immutable::SharesByServer servermap;   // server id -> share numbers
  // Seconds: "total", "storage_index", "peer_selection", "contacting_helper",
  // "helper_total", "cumulative_encoding", "cumulative_sending", "hashes_and_close",
  // "total_encode_and_push", "cumulative_fetch", "total_fetch" (those that apply).
  std::map<std::string, double> timings;
  std::optional<immutable::UriExtension> uri_extension_data;  // none for a literal file
  std::string uri_extension_hash;
  std::string verifycapstr;
  std::string uri;  // the read cap, set last

  const std::string& get_uri() const { return uri; }
};

// The status of one upload. The text, the flags and the results belong to the event loop;
// the progress values may be set from the worker that reads and encrypts the file.
class UploadStatus final : public immutable::IUploadStatus {
 public:
  UploadStatus();

  void set_status(std::string text) override { status_ = std::move(text); }
  // `phase`: 0 key computation, 1 reading and encrypting, 2 encoding and pushing.
  void set_progress(int phase, double value) override;

  const std::string& get_status() const { return status_; }
  std::array<double, 3> get_progress() const;
  void set_storage_index(std::string storage_index) { storage_index_ = std::move(storage_index); }
  const std::optional<std::string>& get_storage_index() const { return storage_index_; }
  void set_size(std::uint64_t size) { size_ = size; }
  std::optional<std::uint64_t> get_size() const { return size_; }
  void set_helper(bool helper) { helper_ = helper; }
  bool using_helper() const { return helper_; }
  void set_active(bool active) { active_ = active; }
  bool get_active() const { return active_; }
  void set_results(std::shared_ptr<const UploadResults> results) { results_ = std::move(results); }
  const std::shared_ptr<const UploadResults>& get_results() const { return results_; }
  // 0, 1, 2, ... in order of creation within the process.
  std::uint64_t get_counter() const { return counter_; }
  // Seconds since the epoch when the status was made.
  double get_started() const { return started_; }

 private:
  std::string status_ = "Not started";
  std::array<std::atomic<double>, 3> progress_{};
  std::optional<std::string> storage_index_;
  std::optional<std::uint64_t> size_;
  bool helper_ = false;
  bool active_ = true;
  std::shared_ptr<const UploadResults> results_;
  std::uint64_t counter_;
  double started_;
};

}  // namespace ferrowind::upload

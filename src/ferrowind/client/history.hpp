#pragma once
// History: the status objects of recent operations, for the status pages. For each kind of
// operation it keeps every status object still alive (held weakly: the operation owns it)
// and the most recent ones (held strongly), trimmed from the oldest end.
//
// Uploads are upload::UploadStatus objects, downloads download::DownloadStatus objects; the
// other kinds are OperationStatus objects, the base that the status classes of map updates,
// publishes and retrieves derive from. Everything runs on the event loop.

#include "ferrowind/download/filenode.hpp"
#include "ferrowind/download/status.hpp"
#include "ferrowind/upload/upload_status.hpp"
#include "ferrowind/upload/uploader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace ferrowind::client {

class StatsProvider;

// Base of the status objects of map updates, publishes and retrieves.
class OperationStatus {
 public:
  virtual ~OperationStatus() = default;
};

inline constexpr std::size_t MAX_DOWNLOAD_STATUSES = 10;
inline constexpr std::size_t MAX_UPLOAD_STATUSES = 10;
inline constexpr std::size_t MAX_MAPUPDATE_STATUSES = 20;
inline constexpr std::size_t MAX_PUBLISH_STATUSES = 20;
inline constexpr std::size_t MAX_RETRIEVE_STATUSES = 20;
inline constexpr std::size_t MAX_HELPER_UPLOAD_STATUSES = 10;

// The live and the recent status objects of one kind.
template <class Status>
class RecentStatuses {
 public:
  explicit RecentStatuses(std::size_t limit) : limit_(limit) {}

  void add(std::shared_ptr<Status> status) {
    std::erase_if(all_, [](const std::weak_ptr<Status>& s) { return s.expired(); });
    all_.push_back(status);
    recent_.push_back(std::move(status));
    while (recent_.size() > limit_) recent_.pop_front();
  }
  // Every status object still alive, oldest first.
  std::vector<std::shared_ptr<Status>> list_all() const {
    std::vector<std::shared_ptr<Status>> live;
    for (const auto& weak : all_) {
      if (auto status = weak.lock()) live.push_back(std::move(status));
    }
    return live;
  }
  // The most recent ones, oldest first (at most the limit).
  std::vector<std::shared_ptr<Status>> list_recent() const { return {recent_.begin(), recent_.end()}; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::vector<std::weak_ptr<Status>> all_;
  std::deque<std::shared_ptr<Status>> recent_;
};

class History final : public upload::IUploadHistory, public download::IDownloadHistory {
 public:
  // `stats` (may be null) receives the publish and retrieve counters; it must outlive the
  // history.
  explicit History(StatsProvider* stats = nullptr);

  void add_download(std::shared_ptr<download::DownloadStatus> status) override { downloads_.add(std::move(status)); }
  void add_upload(std::shared_ptr<upload::UploadStatus> status) override { uploads_.add(std::move(status)); }
  void add_mapupdate(std::shared_ptr<OperationStatus> status) { mapupdates_.add(std::move(status)); }
  // Also counts "mutable.files_published" by 1 and "mutable.bytes_published" by `size`.
  void add_publish(std::shared_ptr<OperationStatus> status, std::uint64_t size);
  // Also counts "mutable.files_retrieved" by 1 and "mutable.bytes_retrieved" by `size`.
  void add_retrieve(std::shared_ptr<OperationStatus> status, std::uint64_t size);
  void notify_helper_upload(std::shared_ptr<upload::UploadStatus> status) { helper_uploads_.add(std::move(status)); }

  const RecentStatuses<download::DownloadStatus>& downloads() const { return downloads_; }
  const RecentStatuses<upload::UploadStatus>& uploads() const { return uploads_; }
  const RecentStatuses<OperationStatus>& mapupdates() const { return mapupdates_; }
  const RecentStatuses<OperationStatus>& publishes() const { return publishes_; }
  const RecentStatuses<OperationStatus>& retrieves() const { return retrieves_; }
  const RecentStatuses<upload::UploadStatus>& helper_uploads() const { return helper_uploads_; }

 private:
  StatsProvider* stats_;
  RecentStatuses<download::DownloadStatus> downloads_{MAX_DOWNLOAD_STATUSES};
  RecentStatuses<upload::UploadStatus> uploads_{MAX_UPLOAD_STATUSES};
  RecentStatuses<OperationStatus> mapupdates_{MAX_MAPUPDATE_STATUSES};
  RecentStatuses<OperationStatus> publishes_{MAX_PUBLISH_STATUSES};
  RecentStatuses<OperationStatus> retrieves_{MAX_RETRIEVE_STATUSES};
  RecentStatuses<upload::UploadStatus> helper_uploads_{MAX_HELPER_UPLOAD_STATUSES};
};

}  // namespace ferrowind::client

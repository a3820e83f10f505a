#pragma once
// BucketCountingCrawler: counts the storage-index directories of a storage directory, the
// total-bucket-count statistic of the storage server.
//
// It never looks inside a prefix directory's entries: each prefix contributes the number of
// its entries. State additions:
//   "bucket-counts": cycle (decimal text) -> prefix -> number of entries
//   "last-complete-bucket-count": total of the last cycle that counted all 1024 prefixes,
//                                 or null
//   "storage-index-samples": prefix -> [cycle, sorted entry names], for the first
//                            `num_sample_prefixes` prefixes of the sorted list
// Only the running cycle's counts are kept once a cycle completes, so the state stays
// bounded (1024 counts plus the samples).

#include "ferrowind/storage/crawler.hpp"

#include <optional>

namespace ferrowind::storage {

class BucketCountingCrawler final : public ShareCrawler {
 public:
  static CrawlerSettings default_settings() { return {300, 0.1, 1.0, 3600}; }

  BucketCountingCrawler(runtime::Clock& clock, std::filesystem::path storedir,
                        const std::filesystem::path& state_file, int num_sample_prefixes = 1,
                        CrawlerSettings settings = default_settings());

  // "last-complete-bucket-count", or nothing before the first complete cycle.
  std::optional<std::uint64_t> last_complete_bucket_count() const;

 protected:
  void add_initial_state(nlohmann::json& state) const override;
  bool accepts_state(const nlohmann::json& state) const override;
  bool process_prefixdir(std::int64_t cycle, const std::string& prefix,
                         const std::filesystem::path& prefixdir,
                         const std::vector<std::string>& buckets, double slice_start) override;
  void finished_cycle(std::int64_t cycle) override;

 private:
  int num_sample_prefixes_;
};

}  // namespace ferrowind::storage

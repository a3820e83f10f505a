#pragma once
// The files in which the crawlers keep their progress and history.
//
// Each file is a JSON object written whole and durably (util::write_file_durably: a fresh
// temporary, flushed, renamed over "<name>", directory flushed), so a crash leaves either the
// old or the new content, never a mix. Reading is
// forgiving by design: a state file is only a cache of progress, so one that is missing,
// truncated, not JSON or of an unknown layout is reported and replaced by a fresh state; it
// never stops a crawler.
//
// Older releases kept the same state in a binary serialised form under the configured name
// without ".json". Such a file must be converted (`varno admin migrate-crawler`) before a
// crawler may run, so that its progress and history are not silently dropped.

#include "ferrowind/storage/common.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

namespace ferrowind::storage {

// The configured crawler file names, in the order migrate-crawler handles them.
inline constexpr const char* LEASE_CHECKER_STATE_NAME = "lease_checker.state";
inline constexpr const char* BUCKET_COUNTER_STATE_NAME = "bucket_counter.state";
inline constexpr const char* LEASE_CHECKER_HISTORY_NAME = "lease_checker.history";

// A crawler file in the older binary form still exists. Text:
// "Migrate the pickle file '{path}' to JSON with 'varno admin migrate-crawler'".
class MigratePickleFileError : public StorageError {
 public:
  explicit MigratePickleFileError(std::filesystem::path old_file);
  const std::filesystem::path& old_file() const { return old_file_; }

 private:
  std::filesystem::path old_file_;
};

// The file actually used for a configured name: the name itself when it already ends in
// ".json", otherwise the name with ".json" appended. Throws MigratePickleFileError when the
// configured name does not end in ".json" and a file of exactly that name exists.
std::filesystem::path crawler_json_path(const std::filesystem::path& configured);

// The check node start-up makes before it runs a storage server in `storedir`: throws
// MigratePickleFileError naming the first older-format crawler file found there.
void refuse_unmigrated_crawler_state(const std::filesystem::path& storedir);

// Writes `value` to `path` with util::write_file_durably. std::system_error on failure; the
// old file is then untouched.
void write_json_atomically(const std::filesystem::path& path, const nlohmann::json& value);

// The JSON object in `path`; nothing when the file does not exist. A file that cannot be
// read, does not parse, or does not hold an object is logged (facility "varno.storage",
// naming `what`) and also gives nothing.
std::optional<nlohmann::json> read_json_object(const std::filesystem::path& path,
                                               std::string_view what);

}  // namespace ferrowind::storage

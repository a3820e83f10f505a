/*
 * Provides the crawler file helpers. They map a configured name to its .json file and refuse an
 * older-format file, write JSON through util::write_file_durably, and read a JSON object leniently
 * so that a bad state file only restarts progress.
 */
#include "ferrowind/storage/crawler_state.hpp"

#include "ferrowind/util/durable_file.hpp"
#include "runtime/log.hpp"

#include <string>
#include <system_error>

namespace ferrowind::storage {

namespace fs = std::filesystem;

MigratePickleFileError::MigratePickleFileError(fs::path old_file)
    : StorageError("Migrate the pickle file '" + old_file.string() +
                   "' to JSON with 'varno admin migrate-crawler'"),
      old_file_(std::move(old_file)) {}

fs::path crawler_json_path(const fs::path& configured) {
  // A name already ending in .json is used as given, with no check for an older file.
  if (configured.extension() == ".json") return configured;
  std::error_code ec;
  // symlink_status makes a dangling link count as existing; if the status cannot be read, the name
  // is treated as absent.
  if (fs::exists(fs::symlink_status(configured, ec))) throw MigratePickleFileError(configured);
  fs::path json = configured;
  json += ".json";
  return json;
}

void refuse_unmigrated_crawler_state(const fs::path& storedir) {
  for (const char* name :
       {LEASE_CHECKER_STATE_NAME, BUCKET_COUNTER_STATE_NAME, LEASE_CHECKER_HISTORY_NAME}) {
    // Only the throw matters and the returned path is discarded; the first name in this order that
    // exists is the one reported.
    crawler_json_path(storedir / name);
  }
}

void write_json_atomically(const fs::path& path, const nlohmann::json& value) {
  // The output is compact and keeps non-ASCII text as UTF-8; invalid UTF-8 inside strings is
  // replaced with U+FFFD instead of making dump throw.
  util::write_file_durably(path, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<nlohmann::json> read_json_object(const fs::path& path, std::string_view what) {
  std::optional<std::string> text;
  try {
    text = util::read_file_if_exists(path);
  } catch (const fs::filesystem_error& e) {
    runtime::log_msg("cannot read " + std::string(what) + " " + path.string() + " (" +
                         e.code().message() + "); starting afresh",
                     runtime::Level::WEIRD, "varno.storage");
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  // Parsing without exceptions gives a discarded value for malformed text, which is handled like a
  // non-object.
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) {
    runtime::log_msg(std::string(what) + " " + path.string() +
                         " is not a JSON object; starting afresh",
                     runtime::Level::WEIRD, "varno.storage");
    return std::nullopt;
  }
  return value;
}

}  // namespace ferrowind::storage

#pragma once
// Conversion of crawler files from the older binary form (see pickle_reader.hpp) to the JSON
// files the crawlers read (see crawler_state.hpp).
//
// The conversion keeps every key and turns the older value kinds into JSON: tuples, lists and
// sets become arrays; dictionary keys become text (integers such as cycle numbers and lease
// counts in decimal, a tuple such as a lease-age interval as its elements joined by ","); byte
// strings become text. So "configured-expiration-mode" becomes a list of four,
// "cycle-start-finish-times" a list, "corrupt-shares" a list of lists, the lease-age
// histogram a map from "start,end" to a count, and history keys text: the forms the
// crawlers accept when they load a state.

#include "ferrowind/storage/pickle_reader.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

namespace ferrowind::storage {

// A file could not be converted; the older file is left as it was.
class CrawlerMigrationError : public StorageError {
 public:
  using StorageError::StorageError;
};

using PickleConverter = std::function<nlohmann::json(const PickleValue&)>;

// Older crawler state (bucket counter or lease checker) to its JSON form.
// CrawlerMigrationError when the value is not a dictionary or holds something that has no
// JSON form (a key that is a list or dictionary, nesting deeper than 64 levels, a shared
// value that would expand past a few million nodes).
nlohmann::json convert_pickle_state_to_json(const PickleValue& state);
// Older lease-checker history (cycle number -> record) to its JSON form.
nlohmann::json convert_pickle_history_to_json(const PickleValue& history);

// Converts `old_file` into "<old_file>.json" (written atomically), removes `old_file`, and
// returns the new path. When `old_file` does not exist, just returns the new path.
// CrawlerMigrationError (the file unreadable or not convertible, nothing changed) or
// std::system_error (writing failed).
std::filesystem::path upgrade_pickle_to_json(const std::filesystem::path& old_file,
                                             const PickleConverter& converter);

}  // namespace ferrowind::storage

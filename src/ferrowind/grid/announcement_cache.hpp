#pragma once
// The announcement cache of an introducer client ("private/introducer_<petname>_cache.yaml"),
// which lets a client find its servers while the introducer is down.
//
// Form (YAML): a list with one mapping per announcement,
//   - ann: {<the announcement's keys and values>}
//     key_s: "v0-..."
// Written with every text double-quoted (non-ASCII escaped), so that on reading a plain
// scalar is always null, a boolean or a number. The file is replaced atomically and
// durably after changes; a reader treats it as untrusted: a document that does not parse or
// is not a list is refused as a whole, an entry of the wrong shape is skipped, and sizes,
// nesting and entry counts meet the limits below.

#include "ferrowind/grid/announcement.hpp"

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowind::grid {

// Largest cache file read.
inline constexpr std::size_t MAX_CACHE_FILE_SIZE = 32 * 1024 * 1024;
// Entries taken from one cache file (later ones are skipped).
inline constexpr std::size_t MAX_CACHE_ENTRIES = 10000;
// YAML nodes visited per entry (aliases may make a small file describe a huge tree).
inline constexpr std::size_t MAX_CACHE_NODES_PER_ENTRY = 10000;

struct CachedAnnouncement {
  std::string key;
  Announcement announcement;
};

// The whole document is not a cache: it does not parse, or it is not a list ("not a list").
class InvalidCacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CacheContents {
  std::vector<CachedAnnouncement> entries;
  // One line per skipped entry ("entry 3 is not a mapping", ...).
  std::vector<std::string> skipped;
};

std::string render_announcement_cache(const std::vector<CachedAnnouncement>& entries);

// Entries are kept when they are mappings whose "key_s" is ASCII text beginning "v0-" and
// whose "ann" is a mapping with a text "service-name", encoding within
// MAX_ANNOUNCEMENT_MESSAGE_SIZE. Throws InvalidCacheError.
CacheContents parse_announcement_cache(std::string_view text);

// Replaces `path` with `content` atomically and durably (mode 0600). Throws
// std::filesystem::filesystem_error.
void replace_file_durably(const std::filesystem::path& path, std::string_view content);

}  // namespace ferrowind::grid

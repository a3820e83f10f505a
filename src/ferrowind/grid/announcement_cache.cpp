/*
 * Writes an introducer client's announcements as a YAML list and reads them back one entry at a
 * time. render_announcement_cache emits one mapping per entry, with "ann" first and a
 * double-quoted "key_s". parse_announcement_cache caps the file size, loads the document, then
 * hands each list item to read_entry, which applies the shape and size rules an announcement also
 * meets when it is signed. A bad entry is noted in skipped and reading goes on; only a document
 * that does not parse or is not a list throws.
 */
#include "ferrowind/grid/announcement_cache.hpp"

#include "ferrowind/util/durable_file.hpp"
#include "ferrowind/grid/yaml_json.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace ferrowind::grid {

namespace {

struct EntryError {
  std::string why;
};

bool is_key_text(std::string_view key) {
  // Accepts only printable ASCII without spaces, beginning "v0-" and at most
  // MAX_ANNOUNCEMENT_KEY_SIZE bytes long.
  if (!key.starts_with(V0_PREFIX) || key.size() > MAX_ANNOUNCEMENT_KEY_SIZE) return false;
  for (char c : key) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
  }
  return true;
}

CachedAnnouncement read_entry(const YAML::Node& entry) {
  if (!entry.IsMap()) throw EntryError{"it is not a mapping"};
  YAML::Node key = entry["key_s"];
  YAML::Node ann = entry["ann"];
  if (!key.IsDefined() || !key.IsScalar() || !is_key_text(key.Scalar())) {
    throw EntryError{"its 'key_s' is not a v0- key"};
  }
  if (!ann.IsDefined() || !ann.IsMap()) throw EntryError{"its 'ann' is not a mapping"};
  // Each entry gets its own fresh node budget, so one entry full of aliases cannot use up the
  // budget of the entries after it.
  std::size_t budget = MAX_CACHE_NODES_PER_ENTRY;
  Announcement announcement;
  try {
    announcement = yaml_to_json(ann, budget);
  } catch (const YamlValueError& e) {
    throw EntryError{e.why};
  }
  auto service = announcement.find("service-name");
  if (service == announcement.end() || !service->is_string()) {
    throw EntryError{"its announcement has no text 'service-name'"};
  }
  try {
    // Re-encoding applies the signing rules: a message that is too large, nests too deeply or
    // holds non-UTF-8 text becomes an EntryError, which skips only this entry.
    if (encode_announcement(announcement).size() > MAX_ANNOUNCEMENT_MESSAGE_SIZE) {
      throw EntryError{"its announcement is too large"};
    }
  } catch (const MalformedAnnouncementError& e) {
    throw EntryError{std::string("its announcement is malformed: ") + e.what()};
  }
  return CachedAnnouncement{key.Scalar(), std::move(announcement)};
}

}  // namespace

std::string render_announcement_cache(const std::vector<CachedAnnouncement>& entries) {
  YAML::Emitter out;
  // Escaping non-ASCII and double-quoting every key keeps the file ASCII and stops a key from
  // being read back as a number or boolean.
  out.SetOutputCharset(YAML::EscapeNonAscii);
  out << YAML::BeginSeq;
  for (const CachedAnnouncement& entry : entries) {
    out << YAML::BeginMap;
    out << YAML::Key << "ann" << YAML::Value;
    emit_json(out, entry.announcement);
    out << YAML::Key << "key_s" << YAML::Value << YAML::DoubleQuoted << entry.key;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  return std::string(out.c_str()) + "\n";
}

CacheContents parse_announcement_cache(std::string_view text) {
  // The size is checked before loading, so an oversized file is never handed to the YAML parser.
  if (text.size() > MAX_CACHE_FILE_SIZE) throw InvalidCacheError("it is too large");
  YAML::Node root;
  try {
    root = load_yaml(text);
  } catch (const YAML::Exception& e) {
    throw InvalidCacheError(std::string("it does not parse: ") + e.what());
  }
  if (!root.IsSequence()) throw InvalidCacheError("not a list");
  CacheContents contents;
  std::size_t position = 0;
  for (const auto& entry : root) {
    ++position;
    // Position counts from 1; once 10000 entries are kept, the next item adds one note and ends
    // the loop, so later items are never read.
    if (contents.entries.size() >= MAX_CACHE_ENTRIES) {
      contents.skipped.push_back("entries after the first " + std::to_string(MAX_CACHE_ENTRIES) +
                                 " are ignored");
      break;
    }
    try {
      contents.entries.push_back(read_entry(entry));
    } catch (const EntryError& e) {
      contents.skipped.push_back("entry " + std::to_string(position) + " is skipped: " + e.why);
    } catch (const YAML::Exception& e) {
      contents.skipped.push_back("entry " + std::to_string(position) + " is skipped: " + e.what());
    }
  }
  return contents;
}

// The one place that writes the cache: the durable-write helper of the project.
void replace_file_durably(const std::filesystem::path& path, std::string_view content) {
  util::write_file_durably(path, content, 0600);
}

}  // namespace ferrowind::grid

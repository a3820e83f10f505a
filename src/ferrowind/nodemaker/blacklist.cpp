/*
 * Keeps an in-memory map from binary storage index to reason and brings it up to date with the
 * blacklist file before every check. It compares a stat-based identity of the file with the
 * identity of the version last read. read_blacklist sorts each look into missing, unchanged,
 * known-bad or new; parse fills the map line by line; fail logs a failure once per distinct
 * message and throws it. read_version_, failed_version_ and logged_failure_ carry this state from
 * one check to the next.
 */
#include "ferrowind/nodemaker/blacklist.hpp"

#include "ferrowind/util/base32.hpp"
#include "ferrowind/util/durable_file.hpp"
#include "ferrowind/util/quote_output.hpp"
#include "runtime/log.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace ferrowind::nodemaker {

namespace {

constexpr std::string_view BLANKS = " \t\r\n\v\f";

void log(const std::string& message, runtime::Level level) {
  runtime::log_msg(message, level, "varno.blacklist");
}

std::string_view strip(std::string_view text) {
  const auto start = text.find_first_not_of(BLANKS);
  if (start == std::string_view::npos) return {};
  // An all-blank input gives an empty view; otherwise blanks are trimmed at both ends, so " ab \n"
  // gives "ab".
  return text.substr(start, text.find_last_not_of(BLANKS) - start + 1);
}

// A value as the log shows it: in single quotes.
std::string in_single_quotes(std::string_view text) { return "'" + util::quote_output(text, false) + "'"; }

}  // namespace

FileProhibited::FileProhibited(std::string reason)
    : std::runtime_error("Access Prohibited: " + util::quote_output(reason, false)),
      reason_(std::move(reason)) {}

Blacklist::Blacklist(std::filesystem::path file) : file_(std::move(file)) {
  try {
    read_blacklist();
  } catch (const BlacklistError&) {
    // Logged; every check fails until the file is fixed.
  }
}

std::optional<std::string> Blacklist::check_storageindex(std::string_view storage_index) {
  read_blacklist();
  // The map is keyed by the raw 16 bytes; only the log shows the index in base-32 (b2a).
  const auto entry = entries_.find(std::string(storage_index));
  if (entry == entries_.end()) return std::nullopt;
  log("blacklist prohibited access to SI " + in_single_quotes(util::b2a(storage_index)) + ": " +
          in_single_quotes(entry->second),
      runtime::Level::OPERATIONAL);
  return entry->second;
}

void Blacklist::read_blacklist() {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      entries_.clear();
      read_version_.reset();
      failed_version_.reset();
      logged_failure_.clear();
      return;
    }
    // Any stat failure other than a missing file drops the list and fails. logged_failure_ is
    // kept, so the same error on the next check is not logged again.
    const std::string why = std::strerror(errno);
    entries_.clear();
    read_version_.reset();
    failed_version_.reset();
    fail(file_.string() + ": cannot examine it: " + why);
  }
  const FileIdentity version{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                             static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  if (read_version_ && *read_version_ == version) return;
  // The same bad version fails again without reading it; fail() does not log again because the
  // message equals logged_failure_.
  if (failed_version_ && *failed_version_ == version) fail(logged_failure_);
  logged_failure_.clear();  // a new version: its failure, if any, is news
  // Until a read succeeds, nothing is trusted: a failed read leaves no entries and no
  // version, so the next check reads (and fails) again.
  entries_.clear();
  read_version_.reset();
  try {
    const std::optional<std::string> text = util::read_file_if_exists(file_, MAX_BLACKLIST_FILE_SIZE);
    // read_version_ stays unset here, so the next check looks at the file again.
    if (!text) return;  // removed between the two looks: no list
    parse(*text);
  } catch (const std::exception& e) {
    entries_.clear();
    // The bad version is remembered so that later checks of the same file skip reading and
    // parsing.
    failed_version_ = version;
    fail(file_.string() + ": " + e.what());
  }
  read_version_ = version;
  failed_version_.reset();
  logged_failure_.clear();
}

void Blacklist::fail(const std::string& failure) {
  if (failure != logged_failure_) {
    log("unparseable blacklist file " + failure, runtime::Level::WEIRD);
    logged_failure_ = failure;
  }
  throw BlacklistError("unparseable blacklist file " + failure);
}

void Blacklist::parse(std::string_view text) {
  std::size_t line_number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = strip(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;
    // Blank lines and comment lines still count toward line_number, so errors name the line as it
    // appears in the file.
    if (line.empty() || line.front() == '#') continue;
    const std::size_t gap = line.find_first_of(BLANKS);
    if (gap == std::string_view::npos) {
      throw BlacklistError("line " + std::to_string(line_number) + " has no reason");
    }
    // Only the first blank-separated token must decode as a storage index; everything after it,
    // trimmed, is the reason. For example, "<index> \tspam " gives the reason "spam".
    const std::optional<std::string> storage_index = util::try_si_a2b(line.substr(0, gap));
    if (!storage_index) {
      throw BlacklistError("line " + std::to_string(line_number) + " does not begin with a storage index");
    }
    // If a line throws, the entries stored so far are left behind, but read_blacklist clears them
    // in its catch.
    entries_[*storage_index] = std::string(strip(line.substr(gap)));
  }
}

}  // namespace ferrowind::nodemaker

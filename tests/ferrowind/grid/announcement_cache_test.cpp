// The announcement cache file: what is written reads back with the same values and types,
// and a damaged file is refused as a whole or entry by entry, never trusted.

#include "ferrowind/grid/announcement_cache.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ferrowind;
using grid::Announcement;
using grid::CachedAnnouncement;

const std::string KEY = "v0-" + std::string(52, 'a');

// Built fresh on each call, so both entries and the later comparison get equal values. It covers
// every value kind a cache entry can hold: text, signed, negative and unsigned integers, boolean,
// null, an empty list, and a list of maps.
Announcement tricky_announcement() {
  Announcement a = Announcement::object();
  a["version"] = 0;
  // The nickname is UTF-8 text made of characters that carry meaning in the cache's list syntax
  // (": ", "- ", "[", "#"). It must be quoted or escaped when written, or it would read back as
  // structure.
  a["nickname"] = "caf\xc3\xa9: - [x] #1";
  // Texts that would read back as other types if written plain.
  a["looks-like-int"] = "5";
  a["looks-like-bool"] = "true";
  a["looks-like-null"] = "null";
  a["empty"] = "";
  a["service-name"] = "storage";
  a["seqnum"] = 12;
  a["negative"] = -3;
  // This is the largest unsigned 64-bit value, which does not fit a signed integer. Equality after
  // reading back shows it stays exact and unsigned.
  a["big"] = std::uint64_t{18446744073709551615u};
  a["flag"] = false;
  a["nothing"] = nullptr;
  a["app-versions"] = Announcement::array();
  a["options"] = Announcement::array({Announcement::object({{"name", "x"}, {"n", 1}})});
  return a;
}

TEST(AnnouncementCache, WrittenEntriesReadBackWithTheirTypes) {
  // There are two entries with different keys. Checking entries[0].key afterwards shows that order
  // is kept.
  std::vector<CachedAnnouncement> entries{{KEY, tricky_announcement()},
                                          {"v0-" + std::string(52, 'b'), tricky_announcement()}};
  std::string text = grid::render_announcement_cache(entries);
  // Non-ASCII is escaped in the file.
  for (char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  grid::CacheContents contents = grid::parse_announcement_cache(text);
  EXPECT_TRUE(contents.skipped.empty());
  ASSERT_EQ(contents.entries.size(), 2u);
  EXPECT_EQ(contents.entries[0].key, KEY);
  const Announcement& back = contents.entries[0].announcement;
  EXPECT_EQ(back, tricky_announcement()) << back.dump();
  EXPECT_TRUE(back["looks-like-int"].is_string());
  EXPECT_TRUE(back["looks-like-null"].is_string());
  EXPECT_TRUE(back["seqnum"].is_number_integer());
  EXPECT_TRUE(back["nothing"].is_null());
  // An empty list renders to text that parses as zero entries. By contrast, the empty string below
  // is refused.
  EXPECT_TRUE(grid::parse_announcement_cache(grid::render_announcement_cache({})).entries.empty());
}

TEST(AnnouncementCache, DocumentsThatAreNotACacheAreRefused) {
  // The texts are: empty, a map, a bare string, an unclosed flow list, and 3000 nested brackets.
  // The last must be refused by a depth limit rather than parsed.
  const std::string texts[] = {
      "",
      "storage: 1\n",
      "\"a list\"\n",
      "[unclosed\n",
      std::string(3000, '[') + std::string(3000, ']'),
  };
  for (const std::string& text : texts) {
    EXPECT_THROW(grid::parse_announcement_cache(text), grid::InvalidCacheError) << text.substr(0, 40);
  }
  try {
    grid::parse_announcement_cache("storage: 1\n");
  } catch (const grid::InvalidCacheError& e) {
    EXPECT_EQ(std::string(e.what()), "not a list");
  }
}

TEST(AnnouncementCache, MalformedEntriesAreSkippedOneByOne) {
  std::string good = "- ann: {\"service-name\": \"storage\", \"seqnum\": 1}\n  key_s: \"" + KEY + "\"\n";
  // Anchor a is a list of 10 items, and each level l<n> lists two aliases of the level before. So
  // l11 stands for 10 × 2^12 = 40960 scalars. The bomb is itself an entry with no key_s.
  std::string bomb = "- ann: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 0; level < 12; ++level) {
    bomb += "  l" + std::to_string(level) + ": &l" + std::to_string(level) + " [*" +
            (level == 0 ? std::string("a") : "l" + std::to_string(level - 1)) + ", *" +
            (level == 0 ? std::string("a") : "l" + std::to_string(level - 1)) + "]\n";
  }
  const std::string bad_entries[] = {
      "- just text\n",
      "- [1, 2]\n",
      "- ann: {\"service-name\": \"storage\"}\n",                                     // no key
      "- ann: {\"service-name\": \"storage\"}\n  key_s: \"pub-v0-abc\"\n",            // bad key
      "- ann: {\"service-name\": \"storage\"}\n  key_s: [\"v0-x\"]\n",                // key not text
      "- ann: [1]\n  key_s: \"" + KEY + "\"\n",                                        // ann not a map
      "- ann: {\"service-name\": 5}\n  key_s: \"" + KEY + "\"\n",                     // wrong type
      "- ann: {\"nickname\": \"x\"}\n  key_s: \"" + KEY + "\"\n",                     // no service
      "- ann: {\"service-name\": \"s\", \"x\": [[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]}\n  key_s: \"" +
          KEY + "\"\n",                                                               // too deep
      "- ann: {\"service-name\": \"s\", \"x\": \"" + std::string(20000, 'y') + "\"}\n  key_s: \"" +
          KEY + "\"\n",                                                               // too large
      "- ann: {\"service-name\": \"s\", \"x\": *l11}\n  key_s: \"" + KEY + "\"\n",  // alias bomb
  };
  for (const std::string& bad : bad_entries) {
    // The bomb is prepended only for the alias case, because the anchors must be defined before
    // *l11 can use them. Each bad entry sits between two good ones, so both good ones must still
    // be kept.
    std::string text = (bad.find("*l11") != std::string::npos ? bomb : std::string()) + good + bad + good;
    grid::CacheContents contents = grid::parse_announcement_cache(text);
    // The bomb entry has no key_s, so it is skipped as well, giving two skips.
    std::size_t expected_skips = bad.find("*l11") != std::string::npos ? 2 : 1;
    EXPECT_EQ(contents.entries.size(), 2u) << bad.substr(0, 60);
    EXPECT_EQ(contents.skipped.size(), expected_skips) << bad.substr(0, 60);
  }
}

}  // namespace

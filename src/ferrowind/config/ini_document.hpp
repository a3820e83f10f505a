#pragma once
// The INI text of "varno.cfg": sections of key/value entries, parsed, interpolated and
// written back.
//
// Text form (UTF-8, a leading byte-order mark ignored; "\n", "\r\n" and "\r" end lines):
//   - "[name]" opens a section (the name is case-sensitive and runs to the last "]" of the
//     line). "[DEFAULT]" is special: its keys also count as keys of every other section.
//   - "key = value" or "key: value" adds an entry; the key runs to the first "=" or ":", is
//     blank-stripped and lower-cased; the value is blank-stripped and may be empty.
//   - A line indented deeper than its entry line continues the entry's value (joined with
//     "\n"); blank lines inside such a value are kept, trailing ones dropped.
//   - Lines whose first non-blank character is "#" or ";" are comments. There are no
//     trailing comments.
//   - A section or key may appear again: the sections merge and the later value wins.
// Values are interpolated when read: "%(name)s" stands for the value of another key of the
// same section (or of [DEFAULT]), "%%" for "%"; any other "%" is a failure.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrowind::config {

class IniDocument {
 public:
  static constexpr std::string_view DEFAULT_SECTION = "DEFAULT";
  // A reference chain deeper than this is refused (it is almost always a loop).
  static constexpr int MAX_INTERPOLATION_DEPTH = 10;
  // Bounds on the work of one interpolated read, so that a small file cannot make a read
  // take unbounded time or memory through references that multiply each other.
  static constexpr std::size_t MAX_INTERPOLATED_LENGTH = 1 << 20;
  static constexpr std::size_t MAX_SUBSTITUTIONS = 10000;
  // Bounds on flattened(), which reads every value of every section (with [DEFAULT] folded
  // in, so a few large values can be copied into many sections): the bytes of its keys and
  // values together, and its substitutions together.
  static constexpr std::size_t MAX_FLATTENED_LENGTH = 4 << 20;
  static constexpr std::size_t MAX_FLATTENED_SUBSTITUTIONS = 100000;

  IniDocument() = default;

  // Parses `text`. `source` names the text in failure messages (a path or "<string>").
  // Throws ConfigParseError for text that is not UTF-8 or a line that is neither a section
  // header, an entry, a continuation nor a comment, or an entry before the first section.
  static IniDocument parse(std::string_view text, std::string_view source);

  // Names of the sections in order of first appearance, without [DEFAULT].
  std::vector<std::string> section_names() const;
  bool has_section(std::string_view section) const;

  // Keys of `section` (which must exist): its own keys in order of first appearance, then
  // the keys of [DEFAULT] that it does not have.
  std::vector<std::string> keys(std::string_view section) const;

  // Raw (uninterpolated) value of `key` (lower-case) in `section` or in [DEFAULT]; no value
  // when the section does not exist or neither has the key.
  std::optional<std::string> raw(std::string_view section, std::string_view key) const;

  // Interpolated value, as raw() otherwise. Throws ConfigParseError for bad "%" syntax, a
  // reference to a missing key, or a reference chain beyond the limits above.
  std::optional<std::string> get(std::string_view section, std::string_view key) const;

  // Sets the raw value of `key` in `section`, adding the section when missing.
  void set_raw(std::string_view section, std::string_view key, std::string raw_value);

  // A copy in which every value is the interpolated value with each "%" doubled, and
  // [DEFAULT] is folded into every section: written out, it means the same values without
  // depending on interpolation. Throws as get() for any value that cannot be interpolated,
  // and ConfigParseError when the copy would exceed MAX_FLATTENED_LENGTH bytes (each entry
  // counting its key, its value and one byte) or MAX_FLATTENED_SUBSTITUTIONS substitutions.
  IniDocument flattened() const;

  // The INI text: "[DEFAULT]" first when it has keys, then each section as "[name]", its
  // entries as "key = value" (line breaks in values continued with a tab) and a blank line.
  std::string serialize() const;

  // Same sections, keys and raw values (order included).
  bool operator==(const IniDocument& other) const = default;

 private:
  struct Section {
    std::string name;
    std::vector<std::string> key_order;
    std::map<std::string, std::string, std::less<>> values;
    bool operator==(const Section& other) const = default;
  };

  const Section* find(std::string_view section) const;
  Section& find_or_add(std::string_view section);
  void interpolate(std::string_view section, std::string_view key, std::string_view text,
                   int depth, std::string& out, std::size_t& substitutions) const;

  Section defaults_{std::string(DEFAULT_SECTION), {}, {}};
  std::vector<Section> sections_;
  // Section name to its position in sections_, so lookups stay cheap in a file of many
  // sections (flattened() looks a section up for every key and substitution).
  std::map<std::string, std::size_t, std::less<>> section_index_;
};

// Space, tab, line ends, vertical tab, form feed, and the ASCII separators that also count as
// blanks in keys and values (the white space of ASCII text).
inline constexpr std::string_view BLANKS = " \t\n\r\v\f\x1c\x1d\x1e\x1f";

// `text` without leading and trailing `blanks`: the one strip helper of the node and the
// command line.
std::string_view strip_blanks(std::string_view text, std::string_view blanks = BLANKS);

// The raw value that reads back as `value`: every "%" doubled.
std::string escape_percent(std::string_view value);

// ASCII lower-casing, as keys are stored.
std::string lower_ascii(std::string_view text);

}  // namespace ferrowind::config

/*
 * Parses the INI text of the configuration into an IniDocument, reads values with %-interpolation,
 * and writes documents back out. parse() puts [DEFAULT] in defaults_ and every other section in
 * sections_, indexed by section_index_; each Section keeps a map of values and the order in which
 * its keys first appeared. raw() looks a key up in its section and then in [DEFAULT]. get() and
 * flattened() run those raw values through interpolate(), which resolves references through raw()
 * again. flattened() then escapes the results, so serialize() can write text that parse() reads
 * back to the same values.
 */
#include "ferrowind/config/ini_document.hpp"

#include "ferrowind/config/config_errors.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/quote_output.hpp"

namespace ferrowind::config {

using util::quote_output;

namespace {

// The UTF-8 byte-order mark, dropped from the start of the text before the UTF-8 check.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Splits on "\n", "\r" and "\r\n" (one break). A last line without a break is kept, but no empty
// line follows a final break: "a\r\nb\n" gives ["a", "b"] and "a\n\nb" gives ["a", "", "b"].
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      // Skips the "\n" of a "\r\n" pair, so that it does not end a second, empty line.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Equals text.size() when the whole text is valid, which is how parse() tests validity.
std::size_t first_invalid_utf8_offset(std::string_view text) {
  return util::valid_utf8_prefix_length(text);
}

std::string rstrip_blanks(std::string value) {
  auto end = value.find_last_not_of(BLANKS);
  // For a value of nothing but blanks, find_last_not_of gives npos and the whole value is erased.
  value.erase(end == std::string::npos ? 0 : end + 1);
  return value;
}

// Never returns. Every interpolation failure names the key being read, even when the fault lies in
// a key it references.
[[noreturn]] void bad_interpolation(std::string_view section, std::string_view key,
                                    std::string_view reason) {
  throw ConfigParseError("Bad interpolation in [" + std::string(section) + "]" +
                         std::string(key) + ": " + std::string(reason));
}

}  // namespace

std::string_view strip_blanks(std::string_view text, std::string_view blanks) {
  auto begin = text.find_first_not_of(blanks);
  // An empty or all-blank text gives an empty view. Past this point end cannot be npos.
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

std::string escape_percent(std::string_view value) {
  std::string out;
  for (char c : value) {
    out += c;
    // For example, "50%" becomes "50%%", which get() reads back as "50%".
    if (c == '%') out += '%';
  }
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A-Z change; every other byte, including the bytes of multi-byte UTF-8 characters, is
    // kept.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

IniDocument IniDocument::parse(std::string_view text, std::string_view source) {
  if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
  // bad is the length of the valid prefix, so it is also the offset of the first invalid byte.
  if (std::size_t bad = first_invalid_utf8_offset(text); bad != text.size()) {
    throw ConfigParseError(std::string(source) + " is not UTF-8 text (invalid byte at offset " +
                           std::to_string(bad) + ")");
  }

  IniDocument document;
  // Adding a section may move the others, but `current` is always the section added or
  // found last, so it stays valid.
  Section* current = nullptr;
  std::string current_key;     // empty: no entry to continue
  std::size_t entry_indent = 0;
  std::size_t line_number = 0;

  for (std::string_view line : split_lines(text)) {
    ++line_number;
    std::string_view content = strip_blanks(line);
    // Comments are recognized after stripping, so an indented "#" line is still a comment and
    // never continues a value.
    bool is_comment = content.starts_with('#') || content.starts_with(';');
    if (content.empty() || is_comment) {
      // A blank line may sit inside a continued value; a comment line never adds to one.
      if (!is_comment && current && !current_key.empty()) current->values[current_key] += "\n";
      continue;
    }
    // content is non-empty here, so indent is never npos.
    std::size_t indent = line.find_first_not_of(BLANKS);
    // A line indented deeper than the line that started the current entry continues that entry;
    // for example "a = 1" followed by "  x" gives "1\nx". A section header clears current_key, so
    // no line after a header continues an earlier entry.
    if (current && !current_key.empty() && indent > entry_indent) {
      std::string& value = current->values[current_key];
      value += "\n";
      value += content;
      continue;
    }
    // This is recorded for headers too, but headers clear current_key, so only an entry's indent
    // is ever compared.
    entry_indent = indent;

    if (content.front() == '[') {
      std::size_t close = content.rfind(']');
      // close >= 2 requires at least one character between the brackets. "[]" and a "[" line
      // without "]" fall through and are parsed as entries.
      if (close != std::string_view::npos && close >= 2) {
        std::string_view name = content.substr(1, close - 1);
        // [DEFAULT] never enters sections_ or section_index_, so find("DEFAULT") and
        // raw("DEFAULT", key) find nothing.
        current = name == DEFAULT_SECTION ? &document.defaults_ : &document.find_or_add(name);
        current_key.clear();
        continue;
      }
    }
    if (!current) {
      throw ConfigParseError("File contains no section headers.\nfile: " + std::string(source) +
                             ", line: " + std::to_string(line_number));
    }
    // The first "=" or ":" ends the key, so in "url: a=b" the key is "url" and the value is "a=b".
    std::size_t delimiter = content.find_first_of("=:");
    std::string_view key =
        delimiter == std::string_view::npos ? std::string_view{} : strip_blanks(content.substr(0, delimiter));
    // This also covers a line with no delimiter, whose key stays empty, so delimiter is a valid
    // position below.
    if (key.empty()) {
      throw ConfigParseError("Source contains parsing errors: " + std::string(source) +
                             "\n\t[line " + std::to_string(line_number) +
                             "]: " + quote_output(content));
    }
    current_key = lower_ascii(key);
    std::string value(strip_blanks(content.substr(delimiter + 1)));
    // A repeated key replaces its value but keeps its first place in key_order.
    auto [position, inserted] = current->values.insert_or_assign(current_key, std::move(value));
    if (inserted) current->key_order.push_back(current_key);
  }

  // Blank lines at the end of a continued value belong to no value.
  auto trim_section = [](Section& section) {
    // Strips all trailing blanks, not only line breaks. Entry values were already stripped during
    // parsing, so this mainly removes the "\n" of trailing blank lines.
    for (auto& [key, value] : section.values) value = rstrip_blanks(std::move(value));
  };
  trim_section(document.defaults_);
  for (Section& section : document.sections_) trim_section(section);
  return document;
}

const IniDocument::Section* IniDocument::find(std::string_view section) const {
  auto it = section_index_.find(section);
  // section_index_ uses std::less<>, so a string_view can be looked up without building a string.
  return it == section_index_.end() ? nullptr : &sections_[it->second];
}

IniDocument::Section& IniDocument::find_or_add(std::string_view section) {
  // The new index is sections_.size(), which is correct because push_back follows right away when
  // inserted. The returned reference becomes invalid once another section is added.
  auto [it, inserted] = section_index_.try_emplace(std::string(section), sections_.size());
  if (inserted) sections_.push_back(Section{std::string(section), {}, {}});
  return sections_[it->second];
}

std::vector<std::string> IniDocument::section_names() const {
  std::vector<std::string> names;
  for (const Section& section : sections_) names.push_back(section.name);
  return names;
}

bool IniDocument::has_section(std::string_view section) const { return find(section) != nullptr; }

std::vector<std::string> IniDocument::keys(std::string_view section) const {
  const Section* found = find(section);
  FERROWIND_ASSERT_MSG(found, "keys() of a section that does not exist");
  // For example, own keys [a, b] and [DEFAULT] keys [b, c] give [a, b, c].
  std::vector<std::string> keys = found->key_order;
  for (const std::string& key : defaults_.key_order) {
    if (!found->values.contains(key)) keys.push_back(key);
  }
  return keys;
}

std::optional<std::string> IniDocument::raw(std::string_view section,
                                            std::string_view key) const {
  const Section* found = find(section);
  // The section must exist: for an unknown section, even a key present in [DEFAULT] is not found.
  if (!found) return std::nullopt;
  // The section's own value hides the [DEFAULT] value of the same key.
  if (auto it = found->values.find(key); it != found->values.end()) return it->second;
  if (auto it = defaults_.values.find(key); it != defaults_.values.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> IniDocument::get(std::string_view section,
                                            std::string_view key) const {
  std::optional<std::string> raw_value = raw(section, key);
  if (!raw_value) return std::nullopt;
  std::string out;
  std::size_t substitutions = 0;
  // Depth starts at 1 and the substitution count at 0 for each read, so the limits apply per get()
  // call.
  interpolate(section, key, *raw_value, 1, out, substitutions);
  return out;
}

void IniDocument::interpolate(std::string_view section, std::string_view key,
                              std::string_view rest, int depth, std::string& out,
                              std::size_t& substitutions) const {
  // The top-level value runs at depth 1 and each nested reference one deeper, so depth 11 is the
  // first one refused.
  if (depth > MAX_INTERPOLATION_DEPTH) {
    bad_interpolation(section, key,
                      "references nested deeper than " +
                          std::to_string(MAX_INTERPOLATION_DEPTH) + " levels (a reference loop?)");
  }
  while (!rest.empty()) {
    std::size_t percent = rest.find('%');
    if (percent == std::string_view::npos) {
      out += rest;
      break;
    }
    out += rest.substr(0, percent);
    rest.remove_prefix(percent);
    // '\0' stands for "no next character", so a "%" at the very end goes to the failure branch.
    char next = rest.size() > 1 ? rest[1] : '\0';
    if (next == '%') {
      out += '%';
      rest.remove_prefix(2);
    } else if (next == '(') {
      // The name must be non-empty (close != 2), and ")" must be followed by "s"; "%(a)" and
      // "%()s" both fail.
      std::size_t close = rest.find(')', 2);
      if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() ||
          rest[close + 1] != 's') {
        bad_interpolation(section, key, "bad interpolation variable reference");
      }
      // Names are lower-cased like parsed keys, so "%(Name)s" finds "name".
      std::string name = lower_ascii(rest.substr(2, close - 2));
      rest.remove_prefix(close + 2);
      if (++substitutions > MAX_SUBSTITUTIONS) {
        bad_interpolation(section, key,
                          "more than " + std::to_string(MAX_SUBSTITUTIONS) + " substitutions");
      }
      // References resolve against the section being read, even when the referring value came from
      // [DEFAULT].
      std::optional<std::string> value = raw(section, name);
      if (!value) {
        bad_interpolation(section, key,
                          "it refers to " + quote_output(name) + ", which is not a key of [" +
                              std::string(section) + "] or [DEFAULT]");
      }
      // Only values containing "%" are interpolated further, each one level deeper. For example,
      // with a = "%(b)s/x", b = "%(c)s" and c = "1", a reads as "1/x": b is resolved at depth 2
      // and c is copied directly.
      if (value->find('%') != std::string::npos) {
        interpolate(section, key, *value, depth + 1, out, substitutions);
      } else {
        out += *value;
      }
    } else {
      bad_interpolation(section, key, "'%' must be followed by '%' or '('");
    }
    // This is checked after each piece, so out may pass the limit by one appended piece before the
    // failure.
    if (out.size() > MAX_INTERPOLATED_LENGTH) {
      bad_interpolation(section, key,
                        "the value grows beyond " + std::to_string(MAX_INTERPOLATED_LENGTH) +
                            " bytes");
    }
  }
}

void IniDocument::set_raw(std::string_view section, std::string_view key, std::string raw_value) {
  // [DEFAULT] goes to defaults_. The key is stored exactly as given, not lower-cased as parse()
  // does.
  Section& target = section == DEFAULT_SECTION ? defaults_ : find_or_add(section);
  auto [position, inserted] = target.values.insert_or_assign(std::string(key), std::move(raw_value));
  if (inserted) target.key_order.push_back(std::string(key));
}

IniDocument IniDocument::flattened() const {
  IniDocument copy;
  std::size_t length = 0;
  std::size_t substitutions = 0;
  for (const Section& section : sections_) {
    // The section is added before its keys, so a section without keys still appears in the copy.
    copy.find_or_add(section.name);
    // Each section counts its name plus one byte toward MAX_FLATTENED_LENGTH.
    length += section.name.size() + 1;
    // keys() includes the inherited [DEFAULT] keys, which folds [DEFAULT] into each section; the
    // copy itself gets no [DEFAULT] keys.
    for (const std::string& key : keys(section.name)) {
      std::string value;
      std::size_t value_substitutions = 0;
      // raw() always finds a key that keys() listed, so the dereference holds.
      interpolate(section.name, key, *raw(section.name, key), 1, value, value_substitutions);
      substitutions += value_substitutions;
      // Doubling each "%" makes get() on the copy return this same text, with no further
      // interpolation.
      std::string escaped = escape_percent(value);
      length += key.size() + escaped.size() + 1;
      // Both totals run over the whole document, so the copy fails as soon as either running sum
      // passes its bound.
      if (length > MAX_FLATTENED_LENGTH || substitutions > MAX_FLATTENED_SUBSTITUTIONS) {
        throw ConfigParseError("The configuration is too large to rewrite: with [DEFAULT] "
                               "folded into every section and every value interpolated it "
                               "exceeds " + std::to_string(MAX_FLATTENED_LENGTH) + " bytes or " +
                               std::to_string(MAX_FLATTENED_SUBSTITUTIONS) + " substitutions");
      }
      copy.set_raw(section.name, key, std::move(escaped));
    }
  }
  return copy;
}

std::string IniDocument::serialize() const {
  std::string out;
  auto write_section = [&out](const Section& section) {
    out += "[" + section.name + "]\n";
    for (const std::string& key : section.key_order) {
      out += key + " = ";
      for (char c : section.values.at(key)) {
        out += c;
        // A tab after each line break indents the continuation lines deeper than the key at column
        // 0, so parse() joins them back into the value. An empty inner line becomes a tab-only
        // line, which is read back as a blank line inside the value.
        if (c == '\n') out += '\t';
      }
      out += "\n";
    }
    out += "\n";
  };
  // [DEFAULT] is written only when it has keys. In every section, keys come out in key_order.
  if (!defaults_.key_order.empty()) write_section(defaults_);
  for (const Section& section : sections_) write_section(section);
  return out;
}

}  // namespace ferrowind::config

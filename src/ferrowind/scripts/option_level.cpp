/*
 * Implements the per-level option parser and its help text. Each OptionLevel registers specs.
 * parse_options then walks the arguments and sends each long or short option to use_option, which
 * records it in one of three maps keyed by long name and then runs the spec's hook. A bare word
 * either enters a registered subcommand, whose freshly made child level is parsed completely
 * before this level's parse_args and post_options run, or becomes a positional argument. get_usage
 * builds the help from option_listing, subcommand_listing and the description, re-wrapped by
 * wrap_paragraphs to terminal_width.
 */
#include "ferrowind/scripts/option_level.hpp"

#include "ferrowind/util/assert.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace ferrowind::scripts {

namespace {

// Options whose text would push the help column too far start their help on the next line.
constexpr std::size_t kMaxOptionColumn = 30;

// Splits on space, tab, newline and carriage return; runs of blanks yield no empty words, so "a
// b\n" gives {"a", "b"}.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A moved-from string is valid but unspecified, so the clear that follows is what guarantees
      // an empty word for the next run of characters.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Greedy wrap of a sequence of words into lines of at most `width` characters.
std::vector<std::string> wrap_words(const std::vector<std::string>& words, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  for (const auto& word : words) {
    // A word joins the line only if line, one blank and word fit; the non-empty test lets a word
    // wider than `width` still open a line of its own. Width 10 with "alpha", "beta", "gamma":
    // "alpha beta" is exactly 10, then "gamma" would make 16 and starts a new line.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line.push_back(' ');
    line += word;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Carriage returns count as blank, so a CRLF blank line still separates paragraphs.
bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

// COLUMNS must be a whole decimal number in 1..10000; absent, "abc", "120x" and "0" all give 80.
int terminal_width() {
  const char* columns = std::getenv("COLUMNS");
  if (columns == nullptr) return 80;
  char* end = nullptr;
  long value = std::strtol(columns, &end, 10);
  // `end == columns` catches text with no digits; `*end != '\0'` catches trailing characters after
  // them.
  if (end == columns || *end != '\0' || value <= 0 || value > 10000) return 80;
  return static_cast<int>(value);
}

std::string wrap_paragraphs(std::string_view text, int width) {
  std::vector<std::string> paragraphs;
  std::string current;
  std::size_t start = 0;
  // Using `<=` visits the segment after the last newline, which is empty when the text ends in
  // '\n'; start then passes size and the loop ends. An empty text yields no paragraph and returns
  // "".
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (is_blank_line(line)) {
      if (!current.empty()) paragraphs.push_back(std::move(current));
      current.clear();
    } else {
      // The '\n' only separates lines here; split_words drops it, so line breaks inside a
      // paragraph are not kept.
      current.append(line).push_back('\n');
    }
    start = end + 1;
  }
  if (!current.empty()) paragraphs.push_back(std::move(current));

  std::string out;
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    if (p > 0) out += "\n";
    // The width is clamped to at least 1; either way every word wider than it gets its own line.
    auto w = static_cast<std::size_t>(std::max(width, 1));
    for (const auto& line : wrap_words(split_words(paragraphs[p]), w)) out += line + "\n";
  }
  return out;
}

OptionLevel::OptionLevel() = default;
OptionLevel::~OptionLevel() = default;

// The flag starts as false in flags_, so flag() finds it before any use. Registering a long name
// twice resets its stored value and adds a second spec that name lookups never reach, since they
// return the first match.
void OptionLevel::add_flag(std::string long_name, char short_name, std::string help) {
  flags_[long_name] = false;
  specs_.push_back({std::move(long_name), short_name, OptionKind::flag, std::nullopt,
                    std::move(help), nullptr});
}

void OptionLevel::add_param(std::string long_name, char short_name,
                            std::optional<std::string> default_value, std::string help) {
  // nullopt here means "not given"; param() then falls back to the spec's default, which lives
  // only in specs_.
  params_[long_name] = std::nullopt;
  specs_.push_back({std::move(long_name), short_name, OptionKind::value, std::move(default_value),
                    std::move(help), nullptr});
}

void OptionLevel::add_repeatable(std::string long_name, char short_name, std::string help) {
  // operator[] creates the empty list, so list() finds the name before any use.
  lists_[long_name];
  specs_.push_back({std::move(long_name), short_name, OptionKind::repeatable, std::nullopt,
                    std::move(help), nullptr});
}

// Actions get no entry in any value map; the action itself is stored as the spec's on_use and runs
// when the option is seen.
void OptionLevel::add_action(std::string long_name, char short_name, std::string help,
                             std::function<void(OptionLevel&, const std::string&)> action) {
  specs_.push_back({std::move(long_name), short_name, OptionKind::action, std::nullopt,
                    std::move(help), std::move(action)});
}

void OptionLevel::add_subcommand(std::string name, Factory make, std::string description) {
  subcommands_.push_back({std::move(name), std::move(make), std::move(description)});
}

// Used only by the registration helpers; an unknown name asserts, then aborts, so the function
// never returns without a spec.
OptionSpec& OptionLevel::spec_named(std::string_view long_name) {
  for (auto& declared : specs_) {
    if (declared.long_name == long_name) return declared;
  }
  FERROWIND_ASSERT_MSG(false, "hook for an option that was never registered");
  std::abort();
}

// Replaces any earlier hook; for an action this replaces the action itself, since both share the
// on_use slot.
void OptionLevel::on_use(std::string_view long_name,
                         std::function<void(OptionLevel&, const std::string&)> hook) {
  spec_named(long_name).on_use = std::move(hook);
}

void OptionLevel::hide(std::string_view long_name) { spec_named(long_name).hidden = true; }

// An unknown name asserts and, if execution continues, reads as false.
bool OptionLevel::flag(std::string_view name) const {
  auto it = flags_.find(name);
  FERROWIND_ASSERT_MSG(it != flags_.end(), "unknown flag name");
  return it != flags_.end() && it->second;
}

// Lookup order: the recorded value, then the registered default, then nullopt. So set_param(name,
// nullopt) brings the default back rather than erasing the option.
std::optional<std::string> OptionLevel::param(std::string_view name) const {
  auto it = params_.find(name);
  FERROWIND_ASSERT_MSG(it != params_.end(), "unknown parameter name");
  if (it == params_.end()) return std::nullopt;
  if (it->second) return it->second;
  for (const auto& declared : specs_) {
    if (declared.long_name == name) return declared.default_value;
  }
  return std::nullopt;
}

// The static empty vector lets an unknown name return a reference that outlives the call.
const std::vector<std::string>& OptionLevel::list(std::string_view name) const {
  static const std::vector<std::string> empty;
  auto it = lists_.find(name);
  FERROWIND_ASSERT_MSG(it != lists_.end(), "unknown repeatable option name");
  return it == lists_.end() ? empty : it->second;
}

// Both setters insert the name if absent, so they can create entries that no spec declares.
void OptionLevel::set_flag(std::string_view name, bool on) { flags_[std::string(name)] = on; }

void OptionLevel::set_param(std::string_view name, std::optional<std::string> value) {
  params_[std::string(name)] = std::move(value);
}

// Follows the parent pointers that enter_subcommand sets; the root is the level without one.
OptionLevel& OptionLevel::root() {
  OptionLevel* level = this;
  while (level->parent != nullptr) level = level->parent;
  return *level;
}

const OptionLevel& OptionLevel::root() const {
  const OptionLevel* level = this;
  while (level->parent != nullptr) level = level->parent;
  return *level;
}

// A level "b" under a level "a" under the root yields "a b"; the root's empty name adds no leading
// blank.
std::string OptionLevel::command_path() const {
  if (parent == nullptr) return "";
  std::string above = parent->command_path();
  return above.empty() ? name_ : above + " " + name_;
}

const OptionSpec* OptionLevel::find_long(std::string_view name) const {
  for (const auto& declared : specs_) {
    if (declared.long_name == name) return &declared;
  }
  return nullptr;
}

const OptionSpec* OptionLevel::find_short(char letter) const {
  for (const auto& declared : specs_) {
    if (declared.short_name != 0 && declared.short_name == letter) return &declared;
  }
  return nullptr;
}

// Value options overwrite, so the last use wins; repeatables append; flags ignore `value`. The
// hook runs afterwards and may rewrite what was just stored.
void OptionLevel::use_option(const OptionSpec& declared, const std::string& value) {
  switch (declared.kind) {
    case OptionKind::flag:
      flags_[declared.long_name] = true;
      break;
    case OptionKind::value:
      params_[declared.long_name] = value;
      break;
    case OptionKind::repeatable:
      lists_[declared.long_name].push_back(value);
      break;
    case OptionKind::action:
      break;
  }
  if (declared.on_use) declared.on_use(*this, value);
}

std::size_t OptionLevel::parse_long(const std::vector<std::string>& args, std::size_t i) {
  // The caller guarantees the argument starts with "--" and is longer than 2. Only the first '='
  // splits, and "--name=" counts as an empty value that was given.
  std::string_view body = std::string_view(args[i]).substr(2);
  std::optional<std::string> inline_value;
  if (auto eq = body.find('='); eq != std::string_view::npos) {
    inline_value = std::string(body.substr(eq + 1));
    body = body.substr(0, eq);
  }
  std::string name(body);
  // --help is checked before lookup, so every level accepts it without registering it, and it ends
  // with this level's usage text.
  if (name == "help") {
    if (inline_value) throw UsageError("option --help must not have an argument");
    throw EarlyExit(get_usage(), 0);
  }
  const OptionSpec* declared = find_long(name);
  if (declared == nullptr) throw UsageError("option --" + name + " not recognized");
  bool takes_value = declared->kind == OptionKind::value || declared->kind == OptionKind::repeatable;
  if (!takes_value) {
    if (inline_value) throw UsageError("option --" + name + " must not have an argument");
    use_option(*declared, "");
    return i + 1;
  }
  if (inline_value) {
    use_option(*declared, *inline_value);
    return i + 1;
  }
  // The next argument is taken as the value even if it starts with '-': "--node-directory -q"
  // stores "-q".
  if (i + 1 >= args.size()) throw UsageError("option --" + name + " requires argument");
  use_option(*declared, args[i + 1]);
  return i + 2;
}

// Letters are read left to right. Flags and actions continue with the next letter; the first
// letter that takes a value consumes the rest of the argument, or else the next argument.
// "-qd/tmp" sets q and gives "/tmp" to d.
std::size_t OptionLevel::parse_short(const std::vector<std::string>& args, std::size_t i) {
  const std::string& arg = args[i];
  for (std::size_t pos = 1; pos < arg.size(); ++pos) {
    const OptionSpec* declared = find_short(arg[pos]);
    if (declared == nullptr) throw UsageError(std::string("option -") + arg[pos] + " not recognized");
    bool takes_value = declared->kind == OptionKind::value || declared->kind == OptionKind::repeatable;
    if (!takes_value) {
      use_option(*declared, "");
      continue;
    }
    if (pos + 1 < arg.size()) {
      use_option(*declared, arg.substr(pos + 1));
      return i + 1;
    }
    if (i + 1 >= args.size()) {
      throw UsageError(std::string("option -") + arg[pos] + " requires argument");
    }
    use_option(*declared, args[i + 1]);
    return i + 2;
  }
  return i + 1;
}

// sub_options, parent and name are set before the child parses, so the child's hooks can use
// root() and command_path(), and after a UsageError the caller can still reach the innermost
// level.
void OptionLevel::enter_subcommand(const std::string& name, const std::vector<std::string>& rest) {
  for (const auto& sub : subcommands_) {
    if (sub.name != name) continue;
    sub_command = name;
    sub_options = sub.make();
    sub_options->parent = this;
    sub_options->name_ = name;
    sub_options->parse_options(rest);
    return;
  }
  throw UsageError("Unknown command: " + name);
}

void OptionLevel::parse_options(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // A lone "--" was handled above, and a lone "-" is too short for both tests, so it is treated
    // as a bare word.
    if (arg.size() > 2 && arg.starts_with("--")) {
      i = parse_long(args, i);
    } else if (arg.size() > 1 && arg[0] == '-') {
      i = parse_short(args, i);
    } else if (!subcommands_.empty()) {
      enter_subcommand(arg, {args.begin() + static_cast<long>(i) + 1, args.end()});
      i = args.size();
    } else if (stops_at_first_argument()) {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    } else {
      positional.push_back(arg);
      ++i;
    }
  }
  if (!subcommands_.empty() && sub_options == nullptr && !positional.empty()) {
    // Only reachable through "--": a subcommand name must stand before it.
    enter_subcommand(positional.front(), {positional.begin() + 1, positional.end()});
    positional.clear();
  }
  // The subcommand's whole parse, including its post_options, already finished, so this level's
  // checks can inspect sub_options.
  parse_args(positional);
  post_options();
}

// A level that does not override this accepts no positional arguments.
void OptionLevel::parse_args(const std::vector<std::string>& args) {
  expect_argument_count(args, 0, 0);
}

void OptionLevel::expect_argument_count(const std::vector<std::string>& args, std::size_t min,
                                        std::size_t max) {
  if (args.size() < min) throw UsageError("Not enough arguments.");
  if (args.size() > max) throw UsageError("Too many arguments.");
}

std::string OptionLevel::option_listing() const {
  struct Entry {
    std::string left;
    std::string help;
  };
  std::vector<Entry> entries;
  for (const auto& declared : specs_) {
    if (declared.hidden) continue;
    // Without a short letter, four blanks stand in for "-x, " so long names stay aligned.
    std::string left = declared.short_name != 0 ? std::string("-") + declared.short_name + ", " : "    ";
    left += "--" + declared.long_name;
    if (declared.kind == OptionKind::value || declared.kind == OptionKind::repeatable) left += "=";
    std::string help = declared.help;
    // An empty default string is not shown.
    if (declared.default_value && !declared.default_value->empty()) {
      help += " [default: " + *declared.default_value + "]";
    }
    entries.push_back({std::move(left), std::move(help)});
  }
  entries.push_back({"    --help", "Display this help and exit."});

  std::size_t column = 0;
  // The column is capped at kMaxOptionColumn, so one long option does not push every help text
  // right. A longest entry of 20 gives column 24, and with width 80 the help gets 56 characters.
  for (const auto& e : entries) column = std::max(column, std::min(e.left.size(), kMaxOptionColumn));
  column += 4;  // two blanks of indent, two between the columns
  std::size_t width = static_cast<std::size_t>(terminal_width());
  // The help width never drops below 20, even on narrow terminals.
  std::size_t help_width = width > column + 20 ? width - column : 20;

  std::string out = "Options:\n";
  for (const auto& e : entries) {
    std::string line = "  " + e.left;
    auto help_lines = wrap_words(split_words(e.help), help_width);
    std::size_t first = 0;
    // Help shares the line only if the entry plus two blanks fits the column. A 35-character entry
    // gives column 34, so that option stands alone and its help follows, indented, on the next
    // lines.
    if (line.size() + 2 <= column) {
      line.resize(column, ' ');
      if (!help_lines.empty()) line += help_lines[0];
      first = 1;
    }
    out += line + "\n";
    for (std::size_t h = first; h < help_lines.size(); ++h) {
      out += std::string(column, ' ') + help_lines[h] + "\n";
    }
  }
  return out;
}

// Names are padded to the longest name plus two blanks after a four-blank indent; descriptions are
// not wrapped.
std::string OptionLevel::subcommand_listing() const {
  if (subcommands_.empty()) return {};
  std::size_t column = 0;
  for (const auto& sub : subcommands_) column = std::max(column, sub.name.size());
  std::string out = "Commands:\n";
  for (const auto& sub : subcommands_) {
    std::string line = "    " + sub.name;
    line.resize(4 + column + 2, ' ');
    out += line + sub.description + "\n";
  }
  return out;
}

std::string OptionLevel::get_usage() const {
  std::string out = usage_line() + "\n";
  out += "(use 'varno --help' to view global options)\n\n";
  out += option_listing();
  out += subcommand_listing();
  std::string text = description();
  if (!text.empty()) out += "\n" + wrap_paragraphs(text, terminal_width());
  std::string ex = examples();
  if (!ex.empty()) out += "\n" + ex;
  return out;
}

}  // namespace ferrowind::scripts

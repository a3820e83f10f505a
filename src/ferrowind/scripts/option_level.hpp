#pragma once
// One level of a `varno` command line: the root (global options), a command, or a
// subcommand of `admin`/`debug`. Our own small option parser.
//
// Syntax accepted at every level:
//   --name=value, --name value      a parameter (the last one given wins)
//   --name                          a flag
//   -x value, -xvalue               a parameter by its short letter
//   -abc                            several short flags at once
//   --                              everything after it is positional
//   --help                          prints this level's usage text and ends with exit code 0
// Options and positional arguments may be interleaved, except at levels that take
// subcommands (the first positional argument names the subcommand and everything after it
// belongs to the subcommand) and at levels that stop at their first positional argument
// (`run` and `debug logtool`, which pass what follows to another parser).
//
// Failures while parsing are `UsageError`s; the caller prints the usage text of the
// innermost level reached (follow `sub_options` from the root) and the message.

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowind::scripts {

// A command line that breaks a rule: the message is shown after the usage text.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parsing ends early on purpose (--help, --help-log-destinations, --version alone): `output`
// goes to standard output and the process ends with `exit_code`.
class EarlyExit : public std::exception {
 public:
  EarlyExit(std::string output, int exit_code) : output_(std::move(output)), code_(exit_code) {}
  const char* what() const noexcept override { return "early exit"; }
  const std::string& output() const { return output_; }
  int exit_code() const { return code_; }

 private:
  std::string output_;
  int code_;
};

enum class OptionKind {
  flag,        // on/off
  value,       // a text value or absent
  repeatable,  // each use adds one value
  action,      // runs `on_use` when seen (may throw EarlyExit or UsageError)
};

class OptionLevel;

struct OptionSpec {
  std::string long_name;  // without the leading "--"
  char short_name = 0;    // 0: none
  OptionKind kind = OptionKind::flag;
  std::optional<std::string> default_value;  // value options only
  std::string help;
  // Called each time the option is seen, after its value was recorded (actions: instead).
  std::function<void(OptionLevel&, const std::string& value)> on_use;
  bool hidden = false;  // accepted but not listed
};

// The width for re-wrapped text: COLUMNS when it is a positive number, else 80.
int terminal_width();

// Re-wraps `text` paragraph by paragraph (paragraphs are separated by blank lines) to lines
// of at most `width` characters (longer words stand alone); paragraphs stay separated by one
// blank line. The result ends with a newline unless it is empty.
std::string wrap_paragraphs(std::string_view text, int width);

class OptionLevel {
 public:
  using Factory = std::function<std::unique_ptr<OptionLevel>()>;
  struct SubcommandSpec {
    std::string name;
    Factory make;
    std::string description;  // one line, for the command list
  };

  OptionLevel();
  virtual ~OptionLevel();
  OptionLevel(const OptionLevel&) = delete;
  OptionLevel& operator=(const OptionLevel&) = delete;

  // Parses `args` (without the program name and without the names of the levels above).
  // Throws UsageError or EarlyExit. On return post_options() has run at this level and at
  // every level below.
  void parse_options(const std::vector<std::string>& args);

  // Values as parsed (value options fall back to their default).
  bool flag(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
  const std::vector<std::string>& list(std::string_view name) const;
  void set_flag(std::string_view name, bool on);
  void set_param(std::string_view name, std::optional<std::string> value);

  // The chain of command names from the root to this level ("" for the root), joined by " ".
  std::string command_path() const;
  // The name of this level as its parent's subcommand ("" for the root).
  const std::string& name() const { return name_; }
  OptionLevel& root();
  const OptionLevel& root() const;

  // Registration (constructors and their helpers). Options are listed in the order they are added.
  void add_flag(std::string long_name, char short_name, std::string help);
  void add_param(std::string long_name, char short_name, std::optional<std::string> default_value,
                 std::string help);
  void add_repeatable(std::string long_name, char short_name, std::string help);
  void add_action(std::string long_name, char short_name, std::string help,
                  std::function<void(OptionLevel&, const std::string&)> action);
  void add_subcommand(std::string name, Factory make, std::string description);
  // Runs `hook` after each use of an already registered option.
  void on_use(std::string_view long_name, std::function<void(OptionLevel&, const std::string&)> hook);
  // Keeps an already registered option out of the listing.
  void hide(std::string_view long_name);

  // The complete usage text of this level, as --help prints it.
  virtual std::string get_usage() const;

  OptionLevel* parent = nullptr;
  std::string sub_command;                   // empty: none chosen
  std::unique_ptr<OptionLevel> sub_options;  // set with sub_command

  // Attached by the dispatcher before the command runs; not owned.
  std::istream* std_in = nullptr;
  std::ostream* std_out = nullptr;
  std::ostream* std_err = nullptr;

 protected:

  // Receives the positional arguments of this level. Default: none are allowed.
  virtual void parse_args(const std::vector<std::string>& args);
  // Checks across options, after this level and its subcommand (if any) were parsed.
  virtual void post_options() {}
  // Whether the first positional argument ends option parsing at this level.
  virtual bool stops_at_first_argument() const { return false; }

  // Usage text pieces.
  virtual std::string usage_line() const = 0;
  virtual std::string description() const { return {}; }
  virtual std::string examples() const { return {}; }
  // The listing: "Options:" heading, one entry per option, and the subcommand list.
  std::string option_listing() const;
  std::string subcommand_listing() const;

  // Argument-count helper for parse_args: throws "Not enough arguments." or
  // "Too many arguments." outside [min, max].
  static void expect_argument_count(const std::vector<std::string>& args, std::size_t min,
                                    std::size_t max);

  const std::vector<OptionSpec>& option_specs() const { return specs_; }
  const std::vector<SubcommandSpec>& subcommand_specs() const { return subcommands_; }

 private:
  const OptionSpec* find_long(std::string_view name) const;
  const OptionSpec* find_short(char letter) const;
  void use_option(const OptionSpec& declared, const std::string& value);
  // Handles argument i (an option) and returns the index of the next unread argument.
  std::size_t parse_long(const std::vector<std::string>& args, std::size_t i);
  std::size_t parse_short(const std::vector<std::string>& args, std::size_t i);
  void enter_subcommand(const std::string& name, const std::vector<std::string>& rest);
  OptionSpec& spec_named(std::string_view long_name);

  std::string name_;
  std::vector<OptionSpec> specs_;
  std::vector<SubcommandSpec> subcommands_;
  std::map<std::string, bool, std::less<>> flags_;
  std::map<std::string, std::optional<std::string>, std::less<>> params_;
  std::map<std::string, std::vector<std::string>, std::less<>> lists_;
};

}  // namespace ferrowind::scripts

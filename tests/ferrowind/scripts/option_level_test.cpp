/*
 * Tests the option parser that command levels share, using SampleLevel, a small level with two
 * flags, a parameter with a default, one without, a repeatable option and free positional
 * arguments. parse_options reads bundled and separate short options and both the --name=value and
 * --name value forms. It stops at "--" and, when the level asks, at the first argument, handing
 * what is left to the level's parse_args. Malformed options raise UsageError and --help raises
 * EarlyExit carrying the usage text. The usage layout, paragraph wrapping and the COLUMNS-driven
 * width are checked on their own.
 */
#include "ferrowind/scripts/option_level.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace ferrowind::scripts {
namespace {

// A level with one option of each kind and free positional arguments.
class SampleLevel : public OptionLevel {
 public:
  // format starts as "CHK", while name has no default and stays unset until given.
  SampleLevel() {
    add_flag("verbose", 'v', "Talk more.");
    add_flag("long", 'l', "Long format.");
    add_param("format", 'f', std::string("CHK"), "The format.");
    add_param("name", 'n', std::nullopt, "A name.");
    add_repeatable("exclude", 'x', "A pattern.");
  }
  std::vector<std::string> positional;
  bool stop_early = false;

 protected:
  std::string usage_line() const override { return "Usage: sample [options] ARGS"; }
  std::string description() const override { return "One two three.\n\nFour."; }
  void parse_args(const std::vector<std::string>& args) override { positional = args; }
  bool stops_at_first_argument() const override { return stop_early; }
};

TEST(OptionLevelParsing, AcceptsEveryOptionSyntax) {
  SampleLevel level;
  // -vl sets both bundled flags and -nfoo carries its value attached. a and b are collected from
  // between options. After "--", the last two words count as arguments even though they look like
  // options.
  level.parse_options({"-vl", "--format=sdmf", "a", "-nfoo", "-x", "p1", "--exclude", "p2",
                       "b", "--", "--not-an-option", "-v"});
  EXPECT_TRUE(level.flag("verbose"));
  EXPECT_TRUE(level.flag("long"));
  EXPECT_EQ(level.param("format"), "sdmf");
  EXPECT_EQ(level.param("name"), "foo");
  EXPECT_EQ(level.list("exclude"), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(level.positional,
            (std::vector<std::string>{"a", "b", "--not-an-option", "-v"}));
}

TEST(OptionLevelParsing, DefaultsApplyAndLastValueWins) {
  SampleLevel level;
  // --name given twice keeps the later value "two", and a lone "-" is passed on as an argument.
  level.parse_options({"--name", "one", "--name=two", "-"});
  EXPECT_EQ(level.param("format"), "CHK");
  EXPECT_EQ(level.param("name"), "two");
  EXPECT_FALSE(level.flag("verbose"));
  EXPECT_EQ(level.positional, std::vector<std::string>{"-"});  // "-" alone is an argument
}

TEST(OptionLevelParsing, EmptyValueIsAValue) {
  SampleLevel level;
  level.parse_options({"--name="});
  EXPECT_EQ(level.param("name"), "");
}

TEST(OptionLevelParsing, StopsAtFirstArgumentWhereAsked) {
  SampleLevel level;
  level.stop_early = true;
  // With stop_early set, "dir" ends option parsing. --long is never applied, and -x is passed on
  // as an argument rather than asking for a value.
  level.parse_options({"-v", "dir", "--long", "-x"});
  EXPECT_TRUE(level.flag("verbose"));
  EXPECT_FALSE(level.flag("long"));
  EXPECT_EQ(level.positional, (std::vector<std::string>{"dir", "--long", "-x"}));
}

TEST(OptionLevelParsing, RefusesMalformedOptionsWithUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // In a bundle the unknown letter is named alone, so -vz reports -z. --help is a flag and refuses
  // a value like any other.
  const Case cases[] = {
      {{"--bogus"}, "option --bogus not recognized"},
      {{"-z"}, "option -z not recognized"},
      {{"-vz"}, "option -z not recognized"},
      {{"--verbose=yes"}, "option --verbose must not have an argument"},
      {{"--name"}, "option --name requires argument"},
      {{"-n"}, "option -n requires argument"},
      {{"--help=x"}, "option --help must not have an argument"},
  };
  for (const auto& c : cases) {
    SampleLevel level;
    try {
      level.parse_options(c.args);
      ADD_FAILURE() << "no usage error for " << c.args.front();
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(OptionLevelParsing, HelpEndsParsingWithTheUsageText) {
  SampleLevel level;
  try {
    // --help ends parsing at once, so the later --bogus never raises a usage error. The exit code
    // is 0 and the output is the full usage text.
    level.parse_options({"-v", "--help", "--bogus"});
    FAIL() << "--help did not end parsing";
  } catch (const EarlyExit& exit) {
    EXPECT_EQ(exit.exit_code(), 0);
    EXPECT_EQ(exit.output(), level.get_usage());
  }
}

TEST(OptionLevelUsage, ListsOptionsWithDefaultsThenTheWrappedDescription) {
  SampleLevel level;
  std::string usage = level.get_usage();
  // The text opens with the usage line and the global-options hint, then lists options in a padded
  // column with defaults in brackets, and ends with the description.
  EXPECT_EQ(usage.substr(0, usage.find("Options:")),
            "Usage: sample [options] ARGS\n(use 'varno --help' to view global options)\n\n");
  EXPECT_NE(usage.find("  -v, --verbose   Talk more.\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("  -f, --format=   The format. [default: CHK]\n"), std::string::npos)
      << usage;
  EXPECT_NE(usage.find("      --help      Display this help and exit.\n"), std::string::npos)
      << usage;
  EXPECT_TRUE(usage.ends_with("\nOne two three.\n\nFour.\n")) << usage;
}

TEST(WrapParagraphs, RewrapsEachParagraphToTheWidth) {
  // Single newlines join words into one paragraph, and runs of blank lines collapse into one
  // break. "aaa bbb ccc" at width 7 keeps "aaa bbb", exactly 7 wide, on one line.
  EXPECT_EQ(wrap_paragraphs("aaa bbb\nccc ddd\n\n\neee", 8), "aaa bbb\nccc ddd\n\neee\n");
  EXPECT_EQ(wrap_paragraphs("aaa bbb ccc", 7), "aaa bbb\nccc\n");
  // A word longer than the width stands alone instead of being cut.
  EXPECT_EQ(wrap_paragraphs("a verylongword b", 5), "a\nverylongword\nb\n");
  // Whitespace alone wraps to an empty string, with no trailing newline.
  EXPECT_EQ(wrap_paragraphs("  \n", 10), "");
}

TEST(TerminalWidth, FollowsColumnsAndFallsBackTo80) {
  const char* saved = std::getenv("COLUMNS");
  std::string saved_value = saved ? saved : "";
  for (auto [value, expected] : std::vector<std::pair<const char*, int>>{
           {"120", 120}, {"0", 80}, {"abc", 80}, {"-5", 80}, {"40x", 80}}) {
    setenv("COLUMNS", value, 1);
    EXPECT_EQ(terminal_width(), expected) << value;
  }
  unsetenv("COLUMNS");
  EXPECT_EQ(terminal_width(), 80);
  // The caller's COLUMNS is put back, or left unset if it was unset, so later tests see the
  // environment they started with.
  if (saved) setenv("COLUMNS", saved_value.c_str(), 1);
}

}  // namespace
}  // namespace ferrowind::scripts

/*
 * Checks the text-to-value parsers for configuration entries and the output quoting helper. Each
 * test feeds literal inputs and compares either the result or, through failure_text, the exact
 * ConfigValueError message. Good and bad inputs sit in loops that stream the input into each
 * expectation, so a failure shows the offending text.
 */
#include "ferrowind/config/config_errors.hpp"
#include "ferrowind/config/config_values.hpp"
#include "ferrowind/util/quote_output.hpp"
#include "temp_node_dir.hpp"

#include <gtest/gtest.h>

namespace ferrowind::config {

using util::quote_output;
namespace {

using testing::failure_text;

TEST(ParseBoolean, AcceptsTheEightWordsInAnyCaseOnly) {
  for (const char* yes : {"1", "yes", "TRUE", "On"}) EXPECT_TRUE(parse_boolean(yes)) << yes;
  for (const char* no : {"0", "No", "false", "OFF"}) EXPECT_FALSE(parse_boolean(no)) << no;
  // The empty string, a leading space and near-misses are all refused. Matching ignores case but
  // not surrounding blanks.
  for (const char* bad : {"", "y", "2", "truee", " true"}) {
    EXPECT_EQ(failure_text<ConfigValueError>([&] { parse_boolean(bad); }),
              std::string("Not a boolean: ") + bad);
  }
}

TEST(ParseInteger, SignsBlanksAndOverflow) {
  // Surrounding blanks are allowed here, unlike in parse_boolean. Inner blanks, hex and fractions
  // are not.
  EXPECT_EQ(parse_integer(" 42 "), 42);
  EXPECT_EQ(parse_integer("-7"), -7);
  EXPECT_EQ(parse_integer("+7"), 7);
  // INT64_MIN is the lowest value accepted. "9223372036854775808" in the bad list is one past
  // INT64_MAX and must fail instead of wrapping.
  EXPECT_EQ(parse_integer("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "-", "4 2", "0x10", "9223372036854775808", "1.5"}) {
    EXPECT_EQ(failure_text<ConfigValueError>([&] { parse_integer(bad); }),
              std::string("invalid integer value '") + bad + "'");
  }
}

TEST(ParseAbbreviatedSize, UnitsAreDecimalOrBinary) {
  struct Case {
    const char* text;
    std::uint64_t bytes;
  };
  // Suffixes without i are powers of 1000 and with i powers of 1024, so "1K" is 1000 and "1KiB" is
  // 1024. A trailing B is optional. "18E" is 1.8e19, just under the uint64 limit of about 1.84e19,
  // while "19E" in the bad list goes past it.
  for (const Case& c : {Case{"0", 0}, Case{"123", 123}, Case{"123B", 123}, Case{"2i", 2},
                        Case{"1K", 1000}, Case{"1kb", 1000}, Case{"1KiB", 1024},
                        Case{"1G", 1000000000}, Case{"1GiB", 1073741824},
                        Case{"3TB", 3000000000000}, Case{"1EiB", 1ULL << 60},
                        Case{"18E", 18000000000000000000ULL}}) {
    EXPECT_EQ(parse_abbreviated_size(c.text), c.bytes) << c.text;
  }
  // Empty text yields no value rather than an error.
  EXPECT_EQ(parse_abbreviated_size(""), std::nullopt);
  for (const char* bad : {"1 G", "G", "1GB2", "-1", "1X", "1BB", "19E", "99999999999999999999"}) {
    EXPECT_EQ(failure_text<ConfigValueError>([&] { parse_abbreviated_size(bad); }),
              std::string("unparseable value ") + bad);
  }
}

TEST(ParseDuration, UnitsPluralsAndBlanks) {
  EXPECT_EQ(parse_duration("1 day"), 86400);
  EXPECT_EQ(parse_duration("60 days"), 60 * 86400);
  // A month counts as 31 days and a year as 365, so "2mo" is 2 × 31 × 86400 = 5356800 seconds.
  EXPECT_EQ(parse_duration("2mo"), 2 * 31 * 86400);
  EXPECT_EQ(parse_duration("1month"), 31 * 86400);
  EXPECT_EQ(parse_duration("3 years"), 3 * 365 * 86400);
  // A bare number fails with the same message as an unknown unit such as hours.
  EXPECT_EQ(failure_text<ConfigValueError>([] { parse_duration("60"); }),
            "no unit (like day, month, or year) in '60'");
  EXPECT_EQ(failure_text<ConfigValueError>([] { parse_duration("60 hours"); }),
            "no unit (like day, month, or year) in '60 hours'");
  EXPECT_THROW(parse_duration("days"), ConfigValueError);
  EXPECT_THROW(parse_duration("999999999999999999 years"), ConfigValueError);
}

TEST(ParseDate, MidnightUtcOfValidDatesOnly) {
  EXPECT_EQ(parse_date("1970-01-01"), 0);
  // 1237334400 / 86400 = 14321 whole days after the epoch, so the result is midnight UTC of that
  // date.
  EXPECT_EQ(parse_date("2009-03-18"), 1237334400);
  EXPECT_EQ(parse_date("2024-02-29"), 1709164800);
  // Month and day must be two digits, February 29 passes only in a leap year, and year 0000 is
  // refused.
  for (const char* bad : {"2023-02-29", "2020-13-01", "2020-1-1", "2020/01/01", "", "0000-01-01"}) {
    EXPECT_EQ(failure_text<ConfigValueError>([&] { parse_date(bad); }),
              std::string("invalid date '") + bad + "' (expected YYYY-MM-DD)");
  }
}

TEST(SplitCommaList, EachKeysCleaningRule) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_comma_list("tcp:1, tcp:2", CommaItems::kept), (V{"tcp:1", " tcp:2"}));
  EXPECT_EQ(split_comma_list("", CommaItems::kept), (V{""}));
  EXPECT_EQ(split_comma_list("a, b,,", CommaItems::nonempty), (V{"a", " b"}));
  EXPECT_EQ(split_comma_list(" a , ,b,", CommaItems::stripped_nonempty), (V{"a", "b"}));
  // The two nonempty modes differ in order. Dropping empties before stripping lets " " survive as
  // "": " a , ,b," splits into " a ", " ", "b", "", drops the last, then strips to "a", "", "b".
  EXPECT_EQ(split_comma_list(" a , ,b,", CommaItems::nonempty_stripped), (V{"a", "", "b"}));
  EXPECT_EQ(split_comma_list("", CommaItems::stripped_nonempty), V{});
}

TEST(QuoteOutput, PrintableTextInSingleQuotesOtherwiseEscaped) {
  EXPECT_EQ(quote_output("/home/a b/varno.cfg"), "'/home/a b/varno.cfg'");
  EXPECT_EQ(quote_output("caf\xC3\xA9"), "'caf\xC3\xA9'");
  // A single quote inside the text switches the output to double quotes.
  EXPECT_EQ(quote_output("it's"), "\"it's\"");
  EXPECT_EQ(quote_output("a\nb$`\"\\"), "\"a\\x0ab\\$\\`\\\"\\\\\"");
  EXPECT_EQ(quote_output("\xEF\xB7\x90"), "\"\\ufdd0\"");
  EXPECT_EQ(quote_output("\xF0\x9F\x98\x80"), "\"\\U0001f600\"");
  EXPECT_EQ(quote_output("a\xff\""), "b\"a\\xff\\\"\"");
}

}  // namespace
}  // namespace ferrowind::config

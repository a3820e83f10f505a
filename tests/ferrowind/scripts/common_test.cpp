/*
 * Tests the shared script helpers: percent-encoding of paths and URL parts, expansion and
 * normalisation of local paths, blank stripping, and how each kind of failure is written to an
 * error stream. Each check compares exact output strings, so spacing, hex case and trailing
 * newlines all matter.
 */
#include "ferrowind/scripts/common.hpp"

#include "ferrowind/config/config_errors.hpp"
#include "ferrowind/scripts/runner.hpp"
#include "ferrowind/config/ini_document.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace ferrowind::scripts {
namespace {

TEST(EscapePath, PercentEncodesEachSegmentAndKeepsSlashes) {
  // Each pair is input and expected output: bytes outside the unreserved set, including the NUL
  // kept by the explicit length 8, become %XX in uppercase hex, while every '/' stays, doubled or
  // trailing.
  const std::pair<std::string, std::string> cases[] = {
      {"a b/\xc3\xbc", "a%20b/%C3%BC"},
      {"", ""},
      {"/", "/"},
      {"a//b/", "a//b/"},
      {"Az09_.-~", "Az09_.-~"},
      {"%:?#&+=", "%25%3A%3F%23%26%2B%3D"},
      {std::string("nul\0byte", 8), "nul%00byte"},
      {"\xff", "%FF"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(escape_path(path), expected) << path;
}

TEST(UrlQuote, QuotesSlashesUnlessSafe) {
  // With no safe set, '/' is quoted like ':'; passing "/" as safe leaves it alone.
  EXPECT_EQ(url_quote("URI:DIR2:a/b"), "URI%3ADIR2%3Aa%2Fb");
  EXPECT_EQ(url_quote("a/b", "/"), "a/b");
}

TEST(LocalPaths, TildeExpandsAndResultIsNormalisedAndAbsolute) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(absolute_path("~"), std::string(home));
  EXPECT_EQ(absolute_path("~/x"), std::string(home) + "/x");
  // '~user' expands through that user's home, so this assumes root's home is /root.
  EXPECT_EQ(absolute_path("~root/x"), "/root/x");
  EXPECT_EQ(absolute_path("/a/./b/../c/"), "/a/c");
  EXPECT_EQ(absolute_path("/"), "/");
  EXPECT_EQ(absolute_path(""), std::filesystem::current_path().string());
  EXPECT_EQ(absolute_path("rel"), (std::filesystem::current_path() / "rel").string());
  EXPECT_EQ(get_default_nodedir(), absolute_path(std::string(home) + "/.varno"));
}

TEST(Strip, RemovesSurroundingWhiteSpaceOnly) {
  EXPECT_EQ(config::strip_blanks(" \t a b \r\n\x1f"), "a b");
  EXPECT_EQ(config::strip_blanks("   "), "");
  // A second argument replaces the blank set, so only spaces are stripped and the tabs remain.
  EXPECT_EQ(config::strip_blanks(" \ta b\t ", " "), "\ta b\t");
}

TEST(VarnoErrorTest, DisplayWritesMessageAndNewline) {
  std::ostringstream err;
  UnknownAliasError("Unknown alias 'x'").display(err);
  EXPECT_EQ(err.str(), "error: Unknown alias 'x'\n");
}

// Expected failures are the message alone; only surprises get the heading and the type.
TEST(ReportFailure, ExpectedFailuresArePlainAndSurprisesAreNamed) {
  const std::pair<std::exception_ptr, std::string> cases[] = {
      {std::make_exception_ptr(VarnoError("The node directory '/x' does not exist.")),
       "The node directory '/x' does not exist.\n"},
      {std::make_exception_ptr(UnknownAliasError("Unknown alias 'x'")), "error: Unknown alias 'x'\n"},
      {std::make_exception_ptr(config::ConfigValueError("'/n/varno.cfg' [node]x: bad")),
       "Configuration error:\n'/n/varno.cfg' [node]x: bad\n"},
      {std::make_exception_ptr(std::logic_error("broken")),
       "Unhandled failure in 'varno ls':\nstd::logic_error: broken\n"},
  };
  for (const auto& [failure, text] : cases) {
    std::ostringstream err;
    report_failure(failure, "'varno ls'", err);
    EXPECT_EQ(err.str(), text);
  }
}

}  // namespace
}  // namespace ferrowind::scripts

/*
 * Checks two things: netstring framing as decimal length, colon, body and comma, and
 * split_netstring. split_netstring reads a requested number of frames starting at a position,
 * reports the offset just past what it consumed, and can require a trailer. InvalidValueError is
 * pinned for a wrong count or leftover data, and FormatError for broken framing.
 */
#include "ferrowind/util/netstring.hpp"

#include "ferrowind/util/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrowind::util {
namespace {

using namespace std::string_literals;
using Strings = std::vector<std::string>;

TEST(Netstring, FramesWithDecimalLengthColonAndComma) {
  EXPECT_EQ(netstring(""), "0:,");
  EXPECT_EQ(netstring("hello"), "5:hello,");
  // The s suffix keeps the embedded zero byte, so the length counts three bytes.
  EXPECT_EQ(netstring("a\0b"s), "3:a\0b,"s);
  EXPECT_EQ(netstring(std::string(12, 'x')), "12:" + std::string(12, 'x') + ",");
}

TEST(SplitNetstring, EmptyStringGivesOneEmptyStringAndPositionThree) {
  const SplitNetstrings r = split_netstring("0:,", 1);
  EXPECT_EQ(r.strings, Strings{""});
  EXPECT_EQ(r.position, 3u);
}

TEST(SplitNetstring, StopsAfterTheRequestedCountAndReportsWhereItStopped) {
  const SplitNetstrings r = split_netstring("1:a,2:bc,3:def,", 2);
  EXPECT_EQ(r.strings, (Strings{"a", "bc"}));
  // "1:a," takes four bytes and "2:bc," five, so two frames end at offset 9, where the next call
  // resumes.
  EXPECT_EQ(r.position, 9u);
  const SplitNetstrings rest = split_netstring("1:a,2:bc,3:def,", 1, r.position);
  EXPECT_EQ(rest.strings, Strings{"def"});
  EXPECT_EQ(rest.position, 15u);
}

TEST(SplitNetstring, CountZeroReadsEverythingUpToTheEndOrTheTrailer) {
  // Count zero reads frames until the data runs out, empty frames included.
  EXPECT_EQ(split_netstring("1:a,0:,2:bc,", 0).strings, (Strings{"a", "", "bc"}));
  EXPECT_TRUE(split_netstring("", 0).strings.empty());
  const SplitNetstrings r = split_netstring("1:a,2:bc,END", 0, 0, "END");
  EXPECT_EQ(r.strings, (Strings{"a", "bc"}));
  // The position of 12 lies past the three-byte trailer as well as the frames.
  EXPECT_EQ(r.position, 12u);
}

TEST(SplitNetstring, BodiesMayHoldColonsCommasAndZeroBytes) {
  const std::string body = "a:b,\0c"s;
  // Each body is read by its declared length, so colons, commas and zero bytes inside it are not
  // taken as framing.
  EXPECT_EQ(split_netstring(netstring(body) + netstring(""), 2).strings, (Strings{body, ""}));
}

TEST(SplitNetstring, RequiredTrailerMustBeExactlyWhatIsLeft) {
  const SplitNetstrings r = split_netstring("1:a,!", 1, 0, "!");
  EXPECT_EQ(r.strings, Strings{"a"});
  EXPECT_EQ(r.position, 5u);  // after the trailer
  // An empty trailer over data with nothing left succeeds and ends at the data's end.
  EXPECT_EQ(split_netstring("1:a,", 1, 0, "").position, 4u);
  try {
    split_netstring("1:a,!!", 1, 0, "!");
    FAIL() << "two bytes left where one trailer byte was required";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "leftover data in netstrings");
  }
  // A required trailer that is absent fails the same way as extra bytes do.
  EXPECT_THROW(split_netstring("1:a,", 1, 0, "!"), InvalidValueError);
}

TEST(SplitNetstring, TooFewNetstringsRunOut) {
  try {
    split_netstring("1:a,", 2);
    FAIL() << "count 2 over a single netstring";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "ran out of netstrings");
  }
}

TEST(SplitNetstring, MalformedFramingIsAFormatFailure) {
  for (const char* bad : {"1a,",          // no colon
                          ":a,",          // no length
                          "x:a,",         // length not decimal
                          "-1:a,",        // sign
                          "3:ab,",        // body shorter than its length
                          "3:abc",        // no comma
                          "1:ab",         // wrong byte after the body
                          "99999999999999999999999:a,"}) {  // length beyond any data
    // Each entry fails as framing, never as a count error, including a length too large for any
    // body.
    EXPECT_THROW(split_netstring(bad, 1), FormatError) << bad;
  }
}

}  // namespace
}  // namespace ferrowind::util

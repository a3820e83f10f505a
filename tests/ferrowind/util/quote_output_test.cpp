/*
 * Checks three outcomes of quote_output. Printable text is single-quoted or left bare. Other valid
 * UTF-8 is double-quoted with backslash escapes. Any bytes that are not UTF-8 switch the whole
 * result to a b-prefixed form with byte escapes. decode_utf8 gives code points or nothing.
 */
#include "ferrowind/util/quote_output.hpp"

#include <gtest/gtest.h>

namespace ferrowind::util {
namespace {

TEST(QuoteOutput, PrintableTextIsShownAsItIs) {
  EXPECT_EQ(quote_output("abc"), "'abc'");
  // With the second argument false, text that needs no quoting is left bare.
  EXPECT_EQ(quote_output("abc", false), "abc");
  EXPECT_EQ(quote_output("\"q", false), "'\"q'");  // a leading double quote forces quotes
  EXPECT_EQ(quote_output("caf\xc3\xa9"), "'caf\xc3\xa9'");
  // With quotes off the newline passes through raw, whereas the default call escapes it as \x0a.
  EXPECT_EQ(quote_output("a\nb", false), "a\nb");
  EXPECT_EQ(quote_output(""), "''");
}

TEST(QuoteOutput, OtherTextIsDoubleQuotedWithEscapes) {
  EXPECT_EQ(quote_output("it's"), "\"it's\"");
  EXPECT_EQ(quote_output("a\nb"), "\"a\\x0ab\"");
  // With the third argument false, the newline stays raw inside the double quotes.
  EXPECT_EQ(quote_output("it's\nx", true, false), "\"it's\nx\"");
  EXPECT_EQ(quote_output("tab\there $x"), "\"tab\\x09here \\$x\"");
  EXPECT_EQ(quote_output("\x1b[31m", false), "\"\\x1b[31m\"");
  EXPECT_EQ(quote_output("\xc2\x85", false), "\"\\x85\"");             // U+0085
  EXPECT_EQ(quote_output("\xef\xbf\xbe", false), "\"\\ufffe\"");       // U+FFFE
  EXPECT_EQ(quote_output("\xf0\x9f\x98\x80'", false), "\"\\U0001f600'\"");
  // Backslash, backtick and double quote are each escaped, but the single quote is not.
  EXPECT_EQ(quote_output("\\`\"'"), "\"\\\\\\`\\\"'\"");
}

TEST(QuoteOutput, BytesThatAreNotUtf8AreShownAsEscapedBytes) {
  // One invalid byte puts the whole string in byte form, and the dollar sign is still escaped.
  EXPECT_EQ(quote_output("a\xff$b"), "b\"a\\xff\\$b\"");
  EXPECT_EQ(quote_output("\xc0\xaf", false), "b\"\\xc0\\xaf\"");  // overlong "/"
  EXPECT_EQ(quote_output("\xed\xa0\x80"), "b\"\\xed\\xa0\\x80\"");  // a surrogate
  EXPECT_EQ(quote_output("\xe2\x82"), "b\"\\xe2\\x82\"");           // truncated
}

TEST(DecodeUtf8, AcceptsValidAndRefusesInvalidSequences) {
  EXPECT_EQ(decode_utf8("a\xc3\xbc"), std::u32string(U"a\u00fc"));
  EXPECT_EQ(decode_utf8("\xf4\x8f\xbf\xbf"), std::u32string(U"\U0010ffff"));
  EXPECT_FALSE(decode_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(decode_utf8("\x80"));
  EXPECT_FALSE(decode_utf8("\xf8\x88\x80\x80\x80"));
}

}  // namespace
}  // namespace ferrowind::util

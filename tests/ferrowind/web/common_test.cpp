/*
 * Checks the web helpers that parse boolean, replace, offset and format arguments, look arguments
 * up across the query and form fields, and build the root path. Also covers the size, rate and
 * time abbreviations and content-type guessing by file extension.
 */
#include "ferrowind/web/common.hpp"
#include "ferrowind/web/content_type.hpp"

#include <gtest/gtest.h>

namespace ferrowind::web {
namespace {

// Builds a request whose only set member is its argument list.
Request with_args(ArgList args) {
  Request req;
  req.args = std::move(args);
  return req;
}

TEST(ArgumentHelpers, BooleansInAnyCaseAndTheRefusalText) {
  // Spellings match regardless of case, as "On" and "TRUE" show.
  for (const char* yes : {"true", "T", "1", "On", "TRUE"}) EXPECT_TRUE(boolean_of_arg(yes)) << yes;
  for (const char* no : {"false", "f", "0", "OFF"}) EXPECT_FALSE(boolean_of_arg(no)) << no;
  try {
    boolean_of_arg("yes");
    FAIL();
  } catch (const WebError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid boolean argument: 'yes'");
    // A refusal carries status 400 together with the offending text in quotes.
    EXPECT_EQ(e.code(), 400u);
  }
}

TEST(ArgumentHelpers, ReplaceAndOffsetArguments) {
  EXPECT_EQ(parse_replace_arg("Only-Files"), ReplaceMode::only_files);
  EXPECT_EQ(parse_replace_arg("false"), ReplaceMode::no);
  EXPECT_EQ(parse_replace_arg("on"), ReplaceMode::yes);
  try {
    parse_replace_arg("maybe");
    FAIL();
  } catch (const WebError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid replace= argument: 'maybe'");
  }
  EXPECT_EQ(parse_offset_arg(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_offset_arg(std::string("-3")), -3);
  EXPECT_THROW(parse_offset_arg(std::string("3x")), WebError);
}

TEST(ArgumentHelpers, FormatFromFormatOrMutable) {
  EXPECT_EQ(get_format(with_args({})), "CHK");
  EXPECT_EQ(get_format(with_args({{"format", "mdmf"}})), "MDMF");
  // An empty format value does not count, so the mutable flag then picks SDMF.
  EXPECT_EQ(get_format(with_args({{"format", ""}, {"mutable", "true"}})), "SDMF");
  // The mutable argument goes through the same strict boolean parsing, so "yes" is refused.
  EXPECT_THROW(get_format(with_args({{"mutable", "yes"}})), WebError);
  try {
    get_format(with_args({{"format", "zip"}}));
    FAIL();
  } catch (const WebError& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown format: zip, I know CHK, SDMF, MDMF");
  }
}

TEST(ArgumentHelpers, QueryBeforeFormFieldsAndRoot) {
  Request req = with_args({{"t", " json "}});
  req.has_fields = true;
  FormPart field;
  field.name = "t";
  field.value = "upload";
  req.fields.push_back(field);
  field.name = "when_done";
  field.value = "/x";
  req.fields.push_back(field);
  // get_t trims the value, while get_args keeps it raw and lists query values before form values.
  EXPECT_EQ(get_t(req), "json");
  EXPECT_EQ(get_args(req, "t"), (std::vector<std::string>{" json ", "upload"}));
  EXPECT_EQ(get_arg(req, "when_done"), "/x");
  req.segments = {"uri", "cap", "x"};
  // Each of the three path segments adds one step up.
  EXPECT_EQ(get_root(req), "../../..");
  req.method = "PUT";
  EXPECT_TRUE(should_create_intermediate_directories(req));
  req.args = {{"t", "check"}};
  // Once the query's t is check, the form field's upload no longer applies and no directories are
  // created.
  EXPECT_FALSE(should_create_intermediate_directories(req));
}

TEST(DisplayHelpers, Abbreviations) {
  EXPECT_EQ(abbreviate_size(std::nullopt), "");
  EXPECT_EQ(abbreviate_size(999), "999B");
  EXPECT_EQ(abbreviate_size(1500), "1.5kB");
  // Sizes scale by powers of 1000: whole bytes below 1000, one decimal for kB and two for MB and
  // GB.
  EXPECT_EQ(abbreviate_size(2500000), "2.50MB");
  EXPECT_EQ(abbreviate_size(3e9), "3.00GB");
  // Rates stay in MBps even at 3e9.
  EXPECT_EQ(abbreviate_rate(3e9), "3000.00MBps");
  EXPECT_EQ(abbreviate_time(0.0005), "500us");
  EXPECT_EQ(abbreviate_time(0.005), "5.0ms");
  EXPECT_EQ(abbreviate_time(0.5), "500ms");
  // Below a millisecond, times are shown in whole microseconds. Five milliseconds get one decimal,
  // 500 milliseconds get none, and seconds get two.
  EXPECT_EQ(abbreviate_time(5), "5.00s");
  EXPECT_EQ(plural(1), "");
  EXPECT_EQ(plural(0), "s");
}

TEST(ContentTypes, ByExtensionWithEncodings) {
  EXPECT_EQ(guess_content_type("a.html").type, "text/html");
  EXPECT_EQ(guess_content_type("a.PNG").type, "image/png");
  EXPECT_EQ(guess_content_type("unknown").type, "text/plain");
  EXPECT_EQ(guess_content_type("a.weird").type, "text/plain");
  const auto tarball = guess_content_type("x.tar.gz");
  EXPECT_EQ(tarball.type, "application/x-tar");
  // The .gz suffix supplies the encoding, and the type comes from the .tar that remains.
  EXPECT_EQ(tarball.encoding, "gzip");
}

}  // namespace
}  // namespace ferrowind::web

/*
 * Checks IniDocument, which parses INI text into ordered sections of keys, expands %(name)s
 * references on get, and can flatten and serialize itself. Tests parse literal text through a
 * helper that names the source "<string>", then read values with get (interpolated) or raw (stored
 * text). Interpolation is bounded by depth, by size per read and by total size when flattening.
 * Malformed input fails with ConfigParseError naming the source and line.
 */
#include "ferrowind/config/config_errors.hpp"
#include "ferrowind/config/ini_document.hpp"
#include "temp_node_dir.hpp"

#include <gtest/gtest.h>

namespace ferrowind::config {
namespace {

using testing::failure_text;

// The source name appears in the failure texts checked below.
IniDocument parse(std::string_view text) { return IniDocument::parse(text, "<string>"); }

TEST(IniDocument, EntriesInBothFormsWithKeysLowerCasedAndBlanksDropped) {
  IniDocument doc = parse(
      "\xEF\xBB\xBF[node]\n"
      "  Reveal-IP-Address   =  false  \n"
      "nickname: a # b\n"
      "web.port =\n"
      "tub.location : x = y: z\n"
      "[Node]\n"
      "x = 1\n");
  // Sections keep their file order.
  EXPECT_EQ(doc.section_names(), (std::vector<std::string>{"node", "Node"}));
  // The key is lower-cased and the value is trimmed on both sides.
  EXPECT_EQ(doc.get("node", "reveal-ip-address"), "false");
  EXPECT_EQ(doc.get("node", "nickname"), "a # b");  // no trailing comments
  EXPECT_EQ(doc.get("node", "web.port"), "");
  EXPECT_EQ(doc.get("node", "tub.location"), "x = y: z");  // the key ends at the first delimiter
  EXPECT_FALSE(doc.get("node", "x"));  // section names are case-sensitive
  EXPECT_EQ(doc.get("Node", "x"), "1");
}

TEST(IniDocument, CommentsBlankLinesAndLineEndsOfEveryKind) {
  // \r\n, a lone \r and \n all end a line, and lines starting with # or ; are comments even when
  // indented.
  IniDocument doc = parse("# comment\r\n; other\r[a]\r\n\n   # indented comment\nk = v\r");
  EXPECT_EQ(doc.keys("a"), (std::vector<std::string>{"k"}));
  EXPECT_EQ(doc.get("a", "k"), "v");
}

TEST(IniDocument, IndentedLinesContinueTheValue) {
  IniDocument doc = parse(
      "[a]\n"
      "k = first\n"
      "   second\n"
      "\n"
      "# a comment inside the value adds nothing\n"
      "\tthird\n"
      "\n"
      "\n"
      "other = x\n");
  // Continuation lines join with \n. The blank line inside is kept, the comment line adds nothing,
  // and the two trailing blank lines before the next key are dropped.
  EXPECT_EQ(doc.get("a", "k"), "first\nsecond\n\nthird");
  EXPECT_EQ(doc.get("a", "other"), "x");
}

TEST(IniDocument, RepeatedSectionsMergeAndLaterValuesWin) {
  IniDocument doc = parse("[a]\nk = 1\nj = 2\n[b]\n[a]\nK = 3\n");
  EXPECT_EQ(doc.section_names(), (std::vector<std::string>{"a", "b"}));
  // A key keeps the place of its first appearance. The upper-case K is the same key as k, so its
  // later value 3 wins.
  EXPECT_EQ(doc.keys("a"), (std::vector<std::string>{"k", "j"}));
  EXPECT_EQ(doc.get("a", "k"), "3");
}

TEST(IniDocument, SectionHeaderRunsToTheLastBracket) {
  IniDocument doc = parse("[a]b] trailing\nk = v\n");
  // The name ends at the last ']' on the line, and text after it is ignored.
  EXPECT_EQ(doc.section_names(), (std::vector<std::string>{"a]b"}));
}

TEST(IniDocument, DefaultKeysCountInEverySection) {
  IniDocument doc = parse("[DEFAULT]\nd = from default\nk = default k\n[a]\nk = own\n");
  EXPECT_EQ(doc.section_names(), (std::vector<std::string>{"a"}));
  // Inherited default keys come after the section's own keys, and [DEFAULT] is not listed as a
  // section.
  EXPECT_EQ(doc.keys("a"), (std::vector<std::string>{"k", "d"}));
  EXPECT_EQ(doc.get("a", "d"), "from default");
  EXPECT_EQ(doc.get("a", "k"), "own");
  EXPECT_FALSE(doc.get("missing", "d"));  // only sections that exist inherit
}

TEST(IniDocument, Interpolation) {
  IniDocument doc = parse(
      "[DEFAULT]\nhome = /srv\n"
      "[a]\n"
      "base = %(home)s/node\n"
      "dir = %(BASE)s/storage\n"
      "percent = 100%%\n"
      "lone = 100%\n"
      "bad_ref = %(base\n"
      "missing = %(nothing)s\n"
      "loop = %(loop)s\n"
      "dangling = %(x)d\n");
  // Reference names are lower-cased like keys, so %(BASE)s finds base, which in turn expands home
  // from [DEFAULT].
  EXPECT_EQ(doc.get("a", "dir"), "/srv/node/storage");
  EXPECT_EQ(doc.get("a", "percent"), "100%");
  // raw returns the stored text with %% unexpanded.
  EXPECT_EQ(doc.raw("a", "percent"), "100%%");
  EXPECT_EQ(failure_text<ConfigParseError>([&] { doc.get("a", "lone"); }),
            "Bad interpolation in [a]lone: '%' must be followed by '%' or '('");
  EXPECT_EQ(failure_text<ConfigParseError>([&] { doc.get("a", "bad_ref"); }),
            "Bad interpolation in [a]bad_ref: bad interpolation variable reference");
  EXPECT_EQ(failure_text<ConfigParseError>([&] { doc.get("a", "missing"); }),
            "Bad interpolation in [a]missing: it refers to 'nothing', which is not a key of [a] "
            "or [DEFAULT]");
  // A self-reference stops at the depth limit instead of recursing without end.
  EXPECT_EQ(failure_text<ConfigParseError>([&] { doc.get("a", "loop"); }),
            "Bad interpolation in [a]loop: references nested deeper than 10 levels (a reference "
            "loop?)");
  EXPECT_THROW(doc.get("a", "dangling"), ConfigParseError);
}

TEST(IniDocument, InterpolationThatMultipliesIsBounded) {
  // Each level doubles the text: 2^40 bytes if nothing stopped it.
  std::string text = "[a]\nv0 = xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx%%\n";
  // v9 nests only nine levels, under the depth limit of ten, so its failure must come from the
  // size bound.
  for (int level = 1; level <= 9; ++level) {
    std::string previous = "%(v" + std::to_string(level - 1) + ")s";
    std::string refs;
    for (int i = 0; i < 16; ++i) refs += previous;
    text += "v" + std::to_string(level) + " = " + refs + "\n";
  }
  IniDocument doc = parse(text);
  EXPECT_THROW(doc.get("a", "v9"), ConfigParseError);
  // v0 reads as 56 characters once %% becomes %, so v1, holding 16 references, is 16 × 56 = 896.
  EXPECT_EQ(doc.get("a", "v1")->size(), 16u * 56);
}

// Each value stays within the per-read bounds, but [DEFAULT] folds them into every section:
// without a total cap a file of a few kilobytes flattened to a gigabyte.
TEST(IniDocument, FlatteningIsBoundedInTotal) {
  // Each level holds 16 references to the one before, so v3 expands to 64 × 16³ = 262144
  // characters.
  std::string text = "[DEFAULT]\nv0 = " + std::string(64, 'x') + "\n";
  for (int level = 1; level <= 3; ++level) {
    std::string previous = "%(v" + std::to_string(level - 1) + ")s";
    std::string refs;
    for (int i = 0; i < 16; ++i) refs += previous;
    text += "v" + std::to_string(level) + " = " + refs + "\n";  // v3: 256 KiB
  }
  const std::string one_section = text + "[s0]\n";
  IniDocument small = parse(one_section);
  EXPECT_EQ(small.flattened().raw("s0", "v3")->size(), 64u * 16 * 16 * 16);
  // 1000 sections each inheriting v3 would flatten to 1000 × 262144 characters, about 262 million,
  // from under 20000 bytes of text.
  for (int i = 1; i < 1000; ++i) text += "[s" + std::to_string(i) + "]\n";
  ASSERT_LT(text.size(), 20000u);
  IniDocument many = parse(text);
  EXPECT_EQ(many.get("s999", "v3")->size(), 64u * 16 * 16 * 16);  // each read is fine
  std::string failure = failure_text<ConfigParseError>([&] { many.flattened(); });
  EXPECT_TRUE(failure.starts_with("The configuration is too large to rewrite")) << failure;

  // Many substitutions of nothing: the output stays small, the work does not.
  std::string empty_refs = "[DEFAULT]\ne =\nr = " ;
  // 1000 references in r, inherited by 200 sections, mean 200000 substitutions during flattening
  // even though each yields nothing.
  for (int i = 0; i < 1000; ++i) empty_refs += "%(e)s";
  empty_refs += "\n";
  for (int i = 0; i < 200; ++i) empty_refs += "[s" + std::to_string(i) + "]\n";
  EXPECT_THROW(parse(empty_refs).flattened(), ConfigParseError);
}

TEST(IniDocument, UnreadableTextIsRefusedWithTheLine) {
  EXPECT_EQ(failure_text<ConfigParseError>([] { parse("k = v\n"); }),
            "File contains no section headers.\nfile: <string>, line: 1");
  EXPECT_EQ(failure_text<ConfigParseError>([] { parse("[a]\nk = v\njust words\n"); }),
            "Source contains parsing errors: <string>\n\t[line 3]: 'just words'");
  EXPECT_THROW(parse("[a]\n= v\n"), ConfigParseError);
  EXPECT_THROW(parse("[]\nk = v\n"), ConfigParseError);
  // Offset 8 is the first byte after "[a]\nk = ", which is four plus four characters.
  EXPECT_EQ(failure_text<ConfigParseError>([] { parse("[a]\nk = \xff\n"); }),
            "<string> is not UTF-8 text (invalid byte at offset 8)");
}

TEST(IniDocument, FlattenedCopyMeansTheSameWithoutInterpolation) {
  IniDocument doc = parse("[DEFAULT]\nd = 5%%\n[a]\nk = %(d)s of %(j)s\nj = 100%%\n");
  IniDocument flat = doc.flattened();
  // Flattening stores expanded values with each % doubled again, so the copy reads the same
  // without further interpolation.
  EXPECT_EQ(flat.raw("a", "k"), "5%% of 100%%");
  // Keys from [DEFAULT] are copied into the section, and [DEFAULT] itself is not written.
  EXPECT_EQ(flat.raw("a", "d"), "5%%");
  IniDocument reread = parse(flat.serialize());
  for (const std::string& key : doc.keys("a")) EXPECT_EQ(reread.get("a", key), doc.get("a", key));
  // Each section ends with a blank line, and the inherited d comes after the section's own keys.
  EXPECT_EQ(flat.serialize(), "[a]\nk = 5%% of 100%%\nj = 100%%\nd = 5%%\n\n");
}

TEST(IniDocument, SerializedMultiLineValuesReadBackTheSame) {
  IniDocument doc;
  doc.set_raw("a", "k", "line one\n\nline three");
  doc.set_raw("a", "empty", "");
  // Continuation lines are written tab-indented. The empty middle line becomes a lone tab, so it
  // reads back as part of the value rather than as a dropped blank line.
  EXPECT_EQ(doc.serialize(), "[a]\nk = line one\n\t\n\tline three\nempty = \n\n");
  EXPECT_EQ(parse(doc.serialize()), doc);
}

}  // namespace
}  // namespace ferrowind::config

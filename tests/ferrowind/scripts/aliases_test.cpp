/*
 * Covers the alias layer below the commands. parse_aliases merges root_dir.cap text (as the
 * "varno" alias) with aliases-file lines, and get_aliases reads both files from a node directory.
 * get_alias splits a path argument into a directory cap (or the default marker) and the rest of
 * the path, normalising alias values, while readonly_dircap and normalise_dircap convert caps.
 * Failures are VarnoError, with UnknownAliasError for missing aliases, and messages are checked
 * not to echo cap or line text.
 */
#include "ferrowind/scripts/aliases.hpp"

#include "ferrowind/scripts/common.hpp"
#include "scripts_test_support.hpp"

#include <gtest/gtest.h>

namespace ferrowind::scripts {
namespace {

TEST(ParseAliases, RootDirCapIsTheDefaultAliasAndFileLinesOverrideInOrder) {
  // Each line is stripped before splitting; comments ("#x: y" included), blank lines and the CR of
  // CRLF are dropped. Later lines win, so "work" ends as w2 and the file's "varno" replaces the
  // root cap.
  auto aliases = parse_aliases("  URI:DIR2:root \n",
                               "# comment\n\n  work: URI:DIR2:w1 \nvarno: URI:DIR2:f\n"
                               "work:URI:DIR2:w2\r\n   \n#x: y\n");
  EXPECT_EQ(aliases, (AliasMap{{"varno", "URI:DIR2:f"}, {"work", "URI:DIR2:w2"}}));
}

TEST(ParseAliases, MissingOrEmptyFilesGiveNoAliases) {
  // nullopt means the file is absent, and a blank root cap adds no "varno" entry.
  EXPECT_TRUE(parse_aliases(std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(parse_aliases(" \n", "").empty());
}

TEST(ParseAliases, LineSplitsAtItsFirstColonAndKeepsTheNameAsWritten) {
  // Only the first colon splits, so the value keeps "x:y", while the name keeps its inner and
  // trailing spaces.
  auto aliases = parse_aliases(std::nullopt, "a b : URI:DIR2:x:y\n");
  EXPECT_EQ(aliases, (AliasMap{{"a b ", "URI:DIR2:x:y"}}));
}

// The message must name the line number and must not contain the line text.
TEST(ParseAliases, LineWithoutColonFailsWithoutShowingTheLine) {
  try {
    parse_aliases(std::nullopt, "good: URI:DIR2:a\nsecretcapnocolon\n");
    FAIL() << "accepted a line without a colon";
  } catch (const VarnoError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("Line 2"), std::string::npos) << message;
    EXPECT_EQ(message.find("secretcap"), std::string::npos) << message;
  }
  // A name that is not UTF-8 also throws.
  EXPECT_THROW(parse_aliases(std::nullopt, "bad\xff: x\n"), VarnoError);
}

TEST(GetAliases, ReadsBothFilesOfANodeDirectory) {
  testing::ScratchDir node;
  // An empty node directory gives no aliases; root_dir.cap is read even without a final newline.
  EXPECT_TRUE(get_aliases(node.path().string()).empty());
  node.write("private/root_dir.cap", "URI:DIR2:r");
  node.write("private/aliases", "x: URI:DIR2:x\n");
  EXPECT_EQ(get_aliases(node.path().string()),
            (AliasMap{{"varno", "URI:DIR2:r"}, {"x", "URI:DIR2:x"}}));
}

}  // namespace
}  // namespace ferrowind::scripts

namespace ferrowind::scripts {
namespace {

// Valid directory write caps (SSK fields: 26 + 52 base-32 characters).
const std::string kWork = "URI:DIR2:" + std::string(26, 'a') + ":" + std::string(51, 'b') + "a";
const std::string kRoot = "URI:DIR2:" + std::string(25, 'c') + "q:" + std::string(51, 'd') + "q";

AliasMap sample_aliases() {
  return {{"work", kWork}, {"varno", kRoot}};
}

// A leading cap (with or without "ro.") is taken up to "/" or ":./", and "name:" picks an alias
// with blanks trimmed. A colon that follows a slash is part of the path, so "dir/x:y" resolves
// against the default alias, or to the default marker when there is none. A tab is not trimmed.
TEST(GetAlias, ResolvesCapabilitiesAliasesAndPlainPaths) {
  const std::string work = sample_aliases().at("work");
  struct Case {
    std::string path;
    std::optional<std::string> default_alias;
    std::optional<std::string> cap;  // nullopt: DefaultAliasMarker
    std::string rest;
  };
  const Case cases[] = {
      {"URI:DIR2:abc:def/sub/file", "varno", "URI:DIR2:abc:def", "sub/file"},
      {"URI:DIR2:abc:def:./x", "varno", "URI:DIR2:abc:def", "x"},
      {"URI:DIR2:abc:def", std::nullopt, "URI:DIR2:abc:def", ""},
      {"ro.URI:DIR2-RO:abc:def/x", std::nullopt, "ro.URI:DIR2-RO:abc:def", "x"},
      {"  work:  ", "varno", work, ""},
      {"work:", "varno", work, ""},
      {"work:a/b:c", std::nullopt, work, "a/b:c"},
      {"dir/x:y", "varno", kRoot, "dir/x:y"},
      {"dir/x:y", std::nullopt, std::nullopt, "dir/x:y"},
      {"plain/path", std::nullopt, std::nullopt, "plain/path"},
      {"plain", "varno", kRoot, "plain"},
      {"c:stuff", std::nullopt, std::nullopt, "c:stuff"},
      {"\tx", "varno", kRoot, "\tx"},  // only blanks are stripped
  };
  AliasMap aliases = sample_aliases();
  aliases["c"] = kRoot;  // no drive letters here: "c:" is an alias
  for (const auto& c : cases) {
    AliasPath resolved = get_alias(aliases, c.path, c.default_alias);
    // The table lists nullopt for this row, but with "c" in the map the path goes through that
    // alias, and this branch checks that instead.
    if (c.path == "c:stuff") {
      EXPECT_EQ(resolved.cap(), kRoot);
      EXPECT_EQ(resolved.path, "stuff");
      continue;
    }
    if (c.cap) {
      ASSERT_FALSE(resolved.is_default_marker()) << c.path;
      EXPECT_EQ(resolved.cap(), *c.cap) << c.path;
    } else {
      EXPECT_TRUE(resolved.is_default_marker()) << c.path;
    }
    EXPECT_EQ(resolved.path, c.rest) << c.path;
  }
}

TEST(GetAlias, AliasValuesAreNormalised) {
  // An MDMF directory cap may carry a tail after its fields; the normalised form drops it.
  const std::string mdmf = "URI:DIR2-MDMF:" + std::string(26, 'e') + ":" + std::string(52, 'q');
  // The value's tail after the two fields is dropped, so cap() equals the bare MDMF cap.
  AliasPath resolved = get_alias({{"m", mdmf + ":3:131073"}}, "m:x", std::nullopt);
  EXPECT_EQ(resolved.cap(), mdmf);
  EXPECT_EQ(resolved.path, "x");
}

// These are the two messages: a named alias that is absent, and no alias given while the default
// is missing.
TEST(GetAlias, UnknownAliasesFailWithTheirMessages) {
  try {
    get_alias(sample_aliases(), "nope:x", "varno");
    FAIL();
  } catch (const UnknownAliasError& e) {
    EXPECT_EQ(std::string(e.what()),
              "error: Unknown alias 'nope', please create it with 'varno add-alias' or "
              "'varno create-alias'.");
  }
  try {
    get_alias(AliasMap{}, "x", "varno");
    FAIL();
  } catch (const UnknownAliasError& e) {
    EXPECT_EQ(std::string(e.what()),
              "error: No alias specified, and the default 'varno' alias doesn't exist. To "
              "create it, use 'varno create-alias varno'.");
  }
}

// A literal file cap as an alias value raises a VarnoError that is not an UnknownAliasError, and
// its message leaves out the cap data.
TEST(GetAlias, AliasThatIsNotADirectoryCapFailsWithoutShowingIt) {
  AliasMap aliases{{"f", "URI:LIT:secretdata"}};
  try {
    get_alias(aliases, "f:x", std::nullopt);
    FAIL();
  } catch (const UnknownAliasError&) {
    FAIL() << "wrong kind";
  } catch (const VarnoError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
  }
}

// The read-only form gets the DIR2-RO prefix and keeps kRoot's second field unchanged, while
// normalise_dircap rejects a file cap.
TEST(Dircaps, ReadonlyFormIsDerived) {
  std::string ro = readonly_dircap(kRoot);
  EXPECT_TRUE(ro.starts_with("URI:DIR2-RO:")) << ro;
  EXPECT_TRUE(ro.ends_with(":" + std::string(51, 'd') + "q")) << ro;
  EXPECT_THROW(normalise_dircap("URI:CHK:x"), VarnoError);
}

}  // namespace
}  // namespace ferrowind::scripts

#include "ferrowind/scripts/aliases.hpp"

#include "ferrowind/scripts/common.hpp"
#include "scripts_test_support.hpp"

#include <gtest/gtest.h>

namespace ferrowind::scripts {
namespace {

TEST(ParseAliases, RootDirCapIsTheDefaultAliasAndFileLinesOverrideInOrder) {
  auto aliases = parse_aliases("  URI:DIR2:root \n",
                               "# comment\n\n  work: URI:DIR2:w1 \nvarno: URI:DIR2:f\n"
                               "work:URI:DIR2:w2\r\n   \n#x: y\n");
  EXPECT_EQ(aliases, (AliasMap{{"varno", "URI:DIR2:f"}, {"work", "URI:DIR2:w2"}}));
}

TEST(ParseAliases, MissingOrEmptyFilesGiveNoAliases) {
  EXPECT_TRUE(parse_aliases(std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(parse_aliases(" \n", "").empty());
}

TEST(ParseAliases, LineSplitsAtItsFirstColonAndKeepsTheNameAsWritten) {
  auto aliases = parse_aliases(std::nullopt, "a b : URI:DIR2:x:y\n");
  EXPECT_EQ(aliases, (AliasMap{{"a b ", "URI:DIR2:x:y"}}));
}

TEST(ParseAliases, LineWithoutColonFailsWithoutShowingTheLine) {
  try {
    parse_aliases(std::nullopt, "good: URI:DIR2:a\nsecretcapnocolon\n");
    FAIL() << "accepted a line without a colon";
  } catch (const VarnoError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("Line 2"), std::string::npos) << message;
    EXPECT_EQ(message.find("secretcap"), std::string::npos) << message;
  }
  EXPECT_THROW(parse_aliases(std::nullopt, "bad\xff: x\n"), VarnoError);
}

TEST(GetAliases, ReadsBothFilesOfANodeDirectory) {
  testing::ScratchDir node;
  EXPECT_TRUE(get_aliases(node.path().string()).empty());
  node.write("private/root_dir.cap", "URI:DIR2:r");
  node.write("private/aliases", "x: URI:DIR2:x\n");
  EXPECT_EQ(get_aliases(node.path().string()),
            (AliasMap{{"varno", "URI:DIR2:r"}, {"x", "URI:DIR2:x"}}));
}

}  // namespace
}  // namespace ferrowind::scripts

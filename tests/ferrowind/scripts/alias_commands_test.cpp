// add-alias and list-aliases, run through the real entry (parsing, dispatch on the worker).

#include "ferrowind/scripts/aliases.hpp"
#include "scripts_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace ferrowind::scripts {
namespace {

using testing::ScratchDir;

const std::string kCapA = "URI:DIR2:" + std::string(26, 'a') + ":" + std::string(52, 'a');
const std::string kCapB = "URI:DIR2-MDMF:" + std::string(26, 'e') + ":" + std::string(52, 'q');

struct RunResult {
  int code;
  std::string out;
  std::string err;
};

class AliasCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.write("node.url", "http://127.0.0.1:1/\n");
    std::filesystem::create_directories(node_.path() / "private");
  }

  RunResult varno(std::vector<std::string> args) {
    args.insert(args.begin(), {"varno", "-d", node_.path().string()});
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    int code = run_to_exit_code([] { return std::make_unique<Options>(); }, args, in, out, err);
    return {code, out.str(), err.str()};
  }

  std::string aliases_file() const {
    std::ifstream in(node_.path() / "private" / "aliases");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  ScratchDir node_;
};

TEST_F(AliasCommands, AddAliasAppendsALineAndRefusesADuplicate) {
  node_.write("private/aliases", "old: " + kCapB);  // no final newline
  auto added = varno({"add-alias", "work:", kCapA});
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "Alias 'work' added\n");
  EXPECT_EQ(aliases_file(), "old: " + kCapB + "\nwork: " + kCapA + "\n");
  for (const auto& entry : std::filesystem::directory_iterator(node_.path() / "private")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(std::filesystem::status(node_.path() / "private" / "aliases").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto again = varno({"add-alias", "work", kCapB});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "Alias 'work' already exists!\n");
  EXPECT_EQ(aliases_file(), "old: " + kCapB + "\nwork: " + kCapA + "\n");
}

TEST_F(AliasCommands, AddAliasRefusesBadNamesAndNonDirectoryCaps) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"add-alias", "a:b", kCapA}, "Alias names cannot contain colons.\n"},
      {{"add-alias", "a b", kCapA}, "Alias names cannot contain spaces.\n"},
      {{"add-alias", "a", "URI:LIT:"},
       "error: the capability is not a directory capability\n"},
  };
  for (const auto& [args, message] : cases) {
    auto result = varno(args);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, message);
  }
  EXPECT_FALSE(std::filesystem::exists(node_.path() / "private" / "aliases"));
}

TEST_F(AliasCommands, DefaultAliasFromRootDirCapCountsAsExisting) {
  node_.write("private/root_dir.cap", kCapA + "\n");
  auto result = varno({"add-alias", "varno", kCapB});
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.err, "Alias 'varno' already exists!\n");
}

TEST_F(AliasCommands, ListAliasesAlignsNamesAndShowsTheChosenForm) {
  node_.write("private/aliases", "a: " + kCapA + "\nlonger: " + kCapB + "\n");
  auto plain = varno({"list-aliases"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, "     a: " + kCapA + "\nlonger: " + kCapB + "\n");

  auto readonly = varno({"list-aliases", "--readonly-uri"});
  std::string ro_a = readonly_dircap(kCapA);
  std::string ro_b = readonly_dircap(kCapB);
  EXPECT_TRUE(ro_b.starts_with("URI:DIR2-MDMF-RO:"));
  EXPECT_EQ(readonly.out, "     a: " + ro_a + "\nlonger: " + ro_b + "\n");
}

TEST_F(AliasCommands, ListAliasesAsJsonKeepsReadwriteFirst) {
  node_.write("private/aliases", "a: " + kCapA + "\n");
  auto json = varno({"list-aliases", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "{\n    \"a\": {\n        \"readwrite\": \"" + kCapA +
                          "\",\n        \"readonly\": \"" + readonly_dircap(kCapA) +
                          "\"\n    }\n}\n");
}

TEST_F(AliasCommands, ListAliasesPrintsNothingWithoutAliases) {
  auto result = varno({"list-aliases"});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST_F(AliasCommands, BrokenAliasFileIsReportedAtTheTop) {
  node_.write("private/aliases", "no colon here\n");
  auto result = varno({"list-aliases"});
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("has no colon"), std::string::npos) << result.err;
}

TEST_F(AliasCommands, QuietDiscardsStandardOutputButNotStandardError) {
  auto quiet = varno({"-q", "add-alias", "w", kCapA});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.out, "");
  auto duplicate = varno({"--quiet", "add-alias", "w", kCapA});
  EXPECT_EQ(duplicate.code, 1);
  EXPECT_EQ(duplicate.out, "");
  EXPECT_EQ(duplicate.err, "Alias 'w' already exists!\n");
}

}  // namespace
}  // namespace ferrowind::scripts

// add-alias and list-aliases, run through the real entry (parsing, dispatch on the worker).

#include "ferrowind/scripts/aliases.hpp"
#include "scripts_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace ferrowind::scripts {
namespace {

using testing::ScratchDir;

// These are directory caps of two kinds built from repeated letters, with fields of 26 and 52
// characters.
const std::string kCapA = "URI:DIR2:" + std::string(26, 'a') + ":" + std::string(52, 'a');
const std::string kCapB = "URI:DIR2-MDMF:" + std::string(26, 'e') + ":" + std::string(52, 'q');

struct RunResult {
  int code;
  std::string out;
  std::string err;
};

class AliasCommands : public ::testing::Test {
 protected:
  // Every test starts from a fresh node directory that has node.url and an empty private/; tests
  // that need an aliases file write it themselves.
  void SetUp() override {
    node_.write("node.url", "http://127.0.0.1:1/\n");
    std::filesystem::create_directories(node_.path() / "private");
  }

  // Runs the full entry point against the scratch node by adding "-d <dir>" in front of the
  // arguments, with empty stdin and captured stdout and stderr. The factory gives each run fresh
  // Options.
  RunResult varno(std::vector<std::string> args) {
    args.insert(args.begin(), {"varno", "-d", node_.path().string()});
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    int code = run_to_exit_code([] { return std::make_unique<Options>(); }, args, in, out, err);
    return {code, out.str(), err.str()};
  }

  // Reads the whole aliases file; if the file cannot be opened, the result has no text.
  std::string aliases_file() const {
    std::ifstream in(node_.path() / "private" / "aliases");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  ScratchDir node_;
};

// The trailing colon of "work:" is dropped from the name. A newline is added before the new line
// because the old file lacked a final one, no ".tmp" file is left behind, and the file ends up
// readable and writable by its owner only.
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

  // A second add under the same name fails with exit code 1 and leaves the file byte-for-byte the
  // same.
  auto again = varno({"add-alias", "work", kCapB});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "Alias 'work' already exists!\n");
  EXPECT_EQ(aliases_file(), "old: " + kCapB + "\nwork: " + kCapA + "\n");
}

// Every refused name would have broken the alias file or been unusable: a line break splits
// the line (after which every alias command fails), "#" makes it a comment, "/" and "" can
// never be named in "ALIAS:path".
TEST_F(AliasCommands, AddAliasRefusesBadNamesAndNonDirectoryCaps) {
  node_.write("private/aliases", "old: " + kCapB + "\n");
  // ":" counts as empty because the trailing colon is dropped. Non-ASCII control characters are
  // refused like ASCII ones, and bytes that are not UTF-8 get their own message. For caps that are
  // not directory caps, the message names their kind but not their text.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"add-alias", "a:b", kCapA}, "Alias names cannot contain colons.\n"},
      {{"add-alias", "a b", kCapA}, "Alias names cannot contain spaces.\n"},
      {{"add-alias", "", kCapA}, "Alias names cannot be empty.\n"},
      {{"add-alias", ":", kCapA}, "Alias names cannot be empty.\n"},
      {{"add-alias", "a\nb", kCapA}, "Alias names cannot contain control characters.\n"},
      {{"add-alias", "a\r", kCapA}, "Alias names cannot contain control characters.\n"},
      {{"add-alias", "\ta", kCapA}, "Alias names cannot contain control characters.\n"},
      {{"add-alias", "a\x7f", kCapA}, "Alias names cannot contain control characters.\n"},
      {{"add-alias", "a\xc2\x85", kCapA}, "Alias names cannot contain control characters.\n"},
      {{"add-alias", "a\xff", kCapA}, "Alias names must be UTF-8 text.\n"},
      {{"add-alias", "#hidden", kCapA}, "Alias names cannot begin with '#'.\n"},
      {{"add-alias", "a/b", kCapA}, "Alias names cannot contain '/'.\n"},
      {{"add-alias", "a", "URI:LIT:"},
       "error: the capability is a LiteralFileURI cap, not a directory capability\n"},
      {{"add-alias", "a", "URI:CHK:secretkey"},
       "error: the capability is a malformed cap, not a directory capability\n"},
  };
  for (const auto& [args, message] : cases) {
    auto result = varno(args);
    EXPECT_EQ(result.code, 1) << args[1];
    EXPECT_EQ(result.out, "") << args[1];
    EXPECT_EQ(result.err, message) << args[1];
  }
  // No refused command touched the file, so listing still shows only the old line.
  EXPECT_EQ(aliases_file(), "old: " + kCapB + "\n");
  auto listed = varno({"list-aliases"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, "old: " + kCapB + "\n");
}

TEST_F(AliasCommands, NamesThatFitTheFileAreAcceptedAndListed) {
  // "#" is refused only at the start of a name; UTF-8 letters and ".-_" are accepted.
  for (const std::string name : {"x#y", "\xc3\xbc", "a.b-c_d"}) {
    auto added = varno({"add-alias", name, kCapA});
    EXPECT_EQ(added.code, 0) << name << added.err;
  }
  auto listed = varno({"list-aliases"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  // Names come out sorted and right-aligned to the longest, "a.b-c_d" (7 characters), so "x#y"
  // gets 4 spaces. The two-byte name gets 6 spaces, which shows that width counts characters, not
  // bytes.
  EXPECT_EQ(listed.out, "a.b-c_d: " + kCapA + "\n    x#y: " + kCapA + "\n      \xc3\xbc: " + kCapA + "\n");
}

// root_dir.cap supplies the default "varno" alias, so adding "varno" is a duplicate even though no
// aliases file exists.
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
  // "a" is padded with 5 spaces to the width of "longer" (6).
  EXPECT_EQ(plain.out, "     a: " + kCapA + "\nlonger: " + kCapB + "\n");

  // With --readonly-uri each alias is shown in the form readonly_dircap derives from it.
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
  // Pretty-printed with a 4-space indent, and "readwrite" comes before "readonly" in each entry.
  EXPECT_EQ(json.out, "{\n    \"a\": {\n        \"readwrite\": \"" + kCapA +
                          "\",\n        \"readonly\": \"" + readonly_dircap(kCapA) +
                          "\"\n    }\n}\n");
}

TEST_F(AliasCommands, ListAliasesPrintsNothingWithoutAliases) {
  // With neither an aliases file nor root_dir.cap, the command succeeds and prints nothing.
  auto result = varno({"list-aliases"});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST_F(AliasCommands, BrokenAliasFileIsReportedWithItsPathNotItsContents) {
  const std::string path = (node_.path() / "private" / "aliases").string();
  node_.write("private/aliases", "good: " + kCapA + "\nsecretcap no colon here\n");
  // Both a read and a write command stop on the same broken line. The message gives the line
  // number and file path but not the line's text.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list-aliases"}, {"add-alias", "new", kCapB}}) {
    auto result = varno(args);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Line 2 of the alias file '" + path +
                              "' has no colon: each line must be 'NAME: DIRCAP'. Fix or remove "
                              "that line.\n");
  }
  // A byte that is not UTF-8 makes the whole file fail, and that message names no line.
  node_.write("private/aliases", "x: URI:DIR2:\xff\n");
  EXPECT_EQ(varno({"list-aliases"}).err,
            "The alias file '" + path + "' is not valid UTF-8 text. Fix or remove it.\n");
}

TEST_F(AliasCommands, AnAliasThatHoldsNoDirectoryCapShowsOnlyItsKind) {
  // A file cap stored as an alias fails list-aliases. The error names the alias and the cap's kind
  // but must not contain the 26-character field of the cap.
  const std::string chk = "URI:CHK:" + std::string(26, 'a') + ":" + std::string(52, 'a') + ":3:10:99";
  node_.write("private/aliases", "file: " + chk + "\n");
  auto result = varno({"list-aliases"});
  EXPECT_EQ(result.code, 1);
  EXPECT_TRUE(result.err.starts_with("error: the alias 'file' holds a CHKFileURI cap (storage "
                                     "index "))
      << result.err;
  EXPECT_EQ(result.err.find(std::string(26, 'a')), std::string::npos) << result.err;
}

TEST_F(AliasCommands, QuietDiscardsStandardOutputButNotStandardError) {
  // -q and --quiet suppress the success line on stdout, but the duplicate error is still written
  // to stderr.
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

// The base-directory rule of node commands and the node URL rule of file commands.

#include "ferrowind/scripts/base_options.hpp"
#include "ferrowind/scripts/common.hpp"
#include "ferrowind/scripts/file_options.hpp"
#include "ferrowind/scripts/node_options.hpp"
#include "scripts_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ferrowind::scripts {
namespace {

using testing::last_line;
using testing::parse;
using testing::ScratchDir;

// Points HOME (and so the default node directory) at a scratch directory for one test.
class HomeFixture : public ::testing::Test {
 protected:
  // Saves HOME (nullopt when unset) and points it at a scratch directory, so "~" and the default
  // ~/.varno resolve there. TearDown restores it or unsets it again.
  void SetUp() override {
    const char* home = std::getenv("HOME");
    saved_ = home ? std::optional<std::string>(home) : std::nullopt;
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  std::string home() const { return home_.path().string(); }

  ScratchDir home_;
  std::optional<std::string> saved_;
};

using BasedirRule = HomeFixture;

// The rules are checked in a fixed order: both options, then -d with an argument, then -C with an
// argument. Each message is the last line of stdout after "varno:  " with two spaces, and the exit
// code is 1.
TEST_F(BasedirRule, ConflictsAreRefusedInTheirOrder) {
  const std::string both_options =
      "The --node-directory (or -d) and --basedir (or -C) options cannot both be used.";
  const std::string global_and_argument =
      "The --node-directory (or -d) option and a basedir argument cannot both be used.";
  const std::string basedir_and_argument =
      "The --basedir (or -C) option and a basedir argument cannot both be used.";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-d", "X", "create-client", "Y"}, global_and_argument},
      {{"-d", "X", "create-client", "-C", "Y"}, both_options},
      {{"create-client", "-C", "X", "Y"}, basedir_and_argument},
      // All three: the first rule in order wins.
      {{"-d", "X", "create-node", "-C", "Y", "Z"}, both_options},
      {{"-d", "X", "run", "--basedir=Y"}, both_options},
      {{"-d", "X", "admin", "migrate-crawler", "Y"}, global_and_argument},
      {{"create-introducer", "--basedir", "X", "Y"}, basedir_and_argument},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    EXPECT_EQ(parsed.exit_code, 1);
    EXPECT_EQ(last_line(parsed.out), "varno:  " + c.message) << parsed.out;
  }
}

// The first source present wins: a positional argument, then --basedir/-C, then the global -d,
// then ~/.varno. Paths are normalised, so "/a/b/" becomes "/a/b", "/c/./d" becomes "/c/d" and "~"
// expands to HOME. basedir, node_directory and param("basedir") all hold the same result.
TEST_F(BasedirRule, FirstPresentOfArgumentOptionGlobalDefault) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"create-client", "/a/b/"}, "/a/b"},
      {{"create-client", "--basedir", "/c"}, "/c"},
      {{"create-client", "-C/c/./d"}, "/c/d"},
      {{"-d", "/e", "create-client"}, "/e"},
      {{"--node-directory=~/n", "create-node", "--listen=none"}, home() + "/n"},
      {{"create-client"}, home() + "/.varno"},
      {{"run"}, home() + "/.varno"},
      {{"create-introducer", "--listen=none", "~/intro"}, home() + "/intro"},
      {{"-d", "/f", "create-introducer", "--listen=none"}, "/f"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_NE(parsed.options, nullptr) << parsed.out;
    auto& level = dynamic_cast<BasedirOptions&>(*parsed.options->sub_options);
    EXPECT_EQ(level.basedir, c.expected);
    EXPECT_EQ(level.node_directory, c.expected);
    EXPECT_EQ(level.param("basedir"), c.expected);
  }
}

// create-introducer skips the ~/.varno fallback even when that directory exists.
TEST_F(BasedirRule, IntroducerHasNoDefaultEvenWhenTheDefaultDirectoryExists) {
  std::filesystem::create_directories(home() + "/.varno");
  auto parsed = parse({"create-introducer"});
  EXPECT_EQ(parsed.exit_code, 1);
  EXPECT_EQ(last_line(parsed.out),
            "varno:  No default basedir available, you must provide one with --node-directory, "
            "--basedir, or a basedir argument");
}

TEST_F(BasedirRule, EmptyDirectoryNameIsRefused) {
  // An empty name is refused whether it comes from the argument, from --basedir= or from -d.
  for (std::vector<std::string> args : {std::vector<std::string>{"create-client", ""},
                                        {"create-client", "--basedir="},
                                        {"-d", "", "run"}}) {
    auto parsed = parse(args);
    EXPECT_EQ(parsed.exit_code, 1);
    EXPECT_EQ(last_line(parsed.out), "varno:  A base directory for the node must be provided.");
  }
}

TEST_F(BasedirRule, DirectoryNamesMayNotLookLikeOptions) {
  // Even after "--", "-dir" is refused as a directory, and the message suggests "./-dir".
  auto parsed = parse({"create-client", "--", "-dir"});
  EXPECT_EQ(parsed.exit_code, 1);
  EXPECT_TRUE(parsed.out.ends_with(
      "varno:  Path argument '-dir' cannot start with '-'.\nUse './-dir' if you intended to "
      "refer to a file.\n"))
      << parsed.out;
  // A -d value that looks like an option makes the parser print the global usage text, which
  // begins with a blank line.
  auto global = parse({"-d", "-x", "ls"});
  EXPECT_EQ(global.exit_code, 1);
  EXPECT_TRUE(global.out.starts_with("\nUsage: varno [global-options] <command>"));
}

using NodeUrlRule = HomeFixture;

TEST_F(NodeUrlRule, GivenUrlIsCheckedAtItsStartAndGetsATrailingSlash) {
  struct Case {
    std::string given;
    std::optional<std::string> expected;  // nullopt: usage error
  };
  const Case cases[] = {
      {"http://127.0.0.1:3456", "http://127.0.0.1:3456/"},
      {"http://127.0.0.1:3456/", "http://127.0.0.1:3456/"},
      {"https://example.org", "https://example.org/"},
      {"http://h:0123", "http://h:0123/"},
      {"ftp://x", std::nullopt},
      {"127.0.0.1:3456", std::nullopt},
      {"HTTP://h:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse({"ls", "--node-url", c.given});
    if (!c.expected) {
      EXPECT_EQ(parsed.exit_code, 1) << c.given;
      EXPECT_EQ(last_line(parsed.out),
                "varno:  --node-url is required to be a string and look like "
                "\"http://HOSTNAMEORADDR:PORT\", not: '" + c.given + "'");
      continue;
    }
    ASSERT_NE(parsed.options, nullptr) << c.given << parsed.out << parsed.err;
    auto& ls = dynamic_cast<FileStoreOptions&>(*parsed.options->sub_options);
    EXPECT_EQ(ls.node_url, *c.expected);
    // Without -d, the node directory is the default under the scratch HOME.
    EXPECT_EQ(ls.node_directory, home() + "/.varno");
  }
}

TEST_F(NodeUrlRule, UrlComesFromNodeUrlFileStrippedWhenTheCommandReadsItsNodeFiles) {
  ScratchDir node;
  // Parsing leaves node_url empty; read_node_files then strips the file's blanks and blank lines
  // and adds the slash.
  node.write("node.url", "  http://127.0.0.1:9999 \n\n");
  auto parsed = parse({"-d", node.path().string(), "mkdir"});
  ASSERT_NE(parsed.options, nullptr) << parsed.err;
  auto& mkdir = dynamic_cast<FileStoreOptions&>(*parsed.options->sub_options);
  EXPECT_EQ(mkdir.node_url, "");  // parsing reads no file
  mkdir.read_node_files();
  EXPECT_EQ(mkdir.node_url, "http://127.0.0.1:9999/");
  EXPECT_FALSE(mkdir.quiet);
}

// Usage is checked before anything of the node is read: a missing or broken node gives the
// usage error, not a file failure.
TEST_F(NodeUrlRule, UsageErrorsComeBeforeAnyNodeFileIsRead) {
  // The node has a broken aliases file and a directory where node.url should be, and the second
  // path does not exist. Both still give only the format usage error with empty stderr, and
  // list-aliases parses there, because parsing reads no node file.
  ScratchDir node;
  node.write("private/aliases", "no colon\n");
  std::filesystem::create_directories(node.path() / "node.url");
  for (const std::string& dir : {node.path().string(), std::string("/nonexistent-varno-node")}) {
    auto parsed = parse({"-d", dir, "mkdir", "--format=bogus"});
    EXPECT_EQ(parsed.exit_code, 1);
    EXPECT_EQ(last_line(parsed.out), "varno:  bogus is an invalid format") << parsed.out;
    EXPECT_EQ(parsed.err, "");
    auto fine = parse({"-d", dir, "list-aliases"});
    EXPECT_NE(fine.options, nullptr) << fine.out << fine.err;
  }
}

// root_dir.cap gives "varno", the aliases file replaces "varno", and --dir-cap replaces only
// "varno" again while "work" stays.
TEST_F(NodeUrlRule, AliasFileOverridesRootDirCapAndDirCapOverridesBoth) {
  ScratchDir node;
  node.write("node.url", "http://127.0.0.1:3456/");
  node.write("private/root_dir.cap", "URI:DIR2:root:cap\n");
  auto aliases_of = [&](std::vector<std::string> args) {
    auto parsed = parse(args);
    EXPECT_NE(parsed.options, nullptr) << parsed.out << parsed.err;
    auto& options = dynamic_cast<FileStoreOptions&>(*parsed.options->sub_options);
    options.read_node_files();
    return options.aliases;
  };
  EXPECT_EQ(aliases_of({"-d", node.path().string(), "ls"}).at("varno"), "URI:DIR2:root:cap");

  node.write("private/aliases", "work: URI:DIR2:work:cap\nvarno: URI:DIR2:file:cap\n");
  AliasMap aliases = aliases_of({"-d", node.path().string(), "ls"});
  EXPECT_EQ(aliases.at("varno"), "URI:DIR2:file:cap");
  EXPECT_EQ(aliases.at("work"), "URI:DIR2:work:cap");

  AliasMap final_aliases =
      aliases_of({"-d", node.path().string(), "ls", "--dir-cap", "URI:DIR2:given:cap"});
  EXPECT_EQ(final_aliases.at("varno"), "URI:DIR2:given:cap");
  EXPECT_EQ(final_aliases.at("work"), "URI:DIR2:work:cap");
}

TEST_F(NodeUrlRule, StatusAndInviteUseTheGlobalNodeDirectoryOrTheDefault) {
  // status and invite take the global -d, with its trailing slash removed, or otherwise the
  // default ~/.varno.
  auto status = parse({"status", "-v"});
  ASSERT_NE(status.options, nullptr);
  EXPECT_EQ(dynamic_cast<StatusOptions&>(*status.options->sub_options).node_directory,
            home() + "/.varno");
  auto invite = parse({"-d", "/srv/node/", "invite", "bob"});
  ASSERT_NE(invite.options, nullptr);
  EXPECT_EQ(dynamic_cast<InviteOptions&>(*invite.options->sub_options).node_directory,
            "/srv/node");
}

}  // namespace
}  // namespace ferrowind::scripts

// The real `varno` binary, run as a separate process: exit codes and which stream each
// text goes to.

#include "scripts_test_support.hpp"

#include <gtest/gtest.h>

namespace ferrowind::scripts {
namespace {

using testing::last_line;
using testing::run_varno;
using testing::ScratchDir;

// A usage error prints usage and the message on standard output, not standard error, and exits
// with 1.
TEST(VarnoBinary, NoArgumentsPrintsUsageAndMustSpecifyACommand) {
  auto result = run_varno({});
  EXPECT_EQ(result.exit_code, 1);
  // The root usage begins with a blank line. The usage of a subcommand, checked below, does not.
  EXPECT_TRUE(result.out.starts_with("\nUsage: varno [global-options] <command>")) << result.out;
  const char* binary = std::getenv("VARNO_BINARY");
  // The message is prefixed with argv[0], which run_varno sets to the VARNO_BINARY path, then a
  // colon and two spaces.
  EXPECT_EQ(last_line(result.out), std::string(binary) + ":  must specify a command");
  EXPECT_EQ(result.err, "");
}

TEST(VarnoBinary, HelpPrintsRootUsageAndExitsZero) {
  auto result = run_varno({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.out.ends_with(
      "Please run 'varno <command> --help' for more details on each command.\n"));
  EXPECT_EQ(result.err, "");
}

TEST(VarnoBinary, BadOptionIsAUsageError) {
  auto result = run_varno({"--no-such-option"});
  EXPECT_EQ(result.exit_code, 1);
  // Only the end is compared, because the line starts with the binary path.
  EXPECT_TRUE(last_line(result.out).ends_with(":  option --no-such-option not recognized"))
      << result.out;
  // An unknown option after a subcommand prints that subcommand's usage instead of the root usage.
  auto nested = run_varno({"admin", "generate-keypair", "--bogus"});
  EXPECT_EQ(nested.exit_code, 1);
  EXPECT_TRUE(nested.out.starts_with("Usage: varno [global-options] admin generate-keypair\n"))
      << nested.out;
}

TEST(VarnoBinary, VersionPrintsVersionAndExitsZero) {
  auto result = run_varno({"--version"});
  EXPECT_EQ(result.exit_code, 0);
  // Compared exactly: the version line is the only output.
  EXPECT_EQ(result.out, "varno-pelm/1.18.0\n");
}

TEST(VarnoBinary, VersionAfterACommandIsAUsageError) {
  // --version is accepted only before the command name. After it, the result is a usage error
  // showing the usage of ls.
  auto result = run_varno({"ls", "--version", "-u", "http://127.0.0.1:1"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.out.starts_with("Usage: varno [global-options] ls [options] [PATH]\n"));
  EXPECT_TRUE(last_line(result.out).ends_with(":  --version not allowed on subcommands"));
}

TEST(VarnoBinary, EachConflictingBaseDirectoryFormIsAUsageError) {
  // The base directory can be named in three ways (-d, -C, or a positional argument), and each
  // case here combines two of them. Each message is expected as the tail of the last output line.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-d", "X", "create-client", "-C", "Y"},
       "The --node-directory (or -d) and --basedir (or -C) options cannot both be used."},
      {{"-d", "X", "create-client", "Y"},
       "The --node-directory (or -d) option and a basedir argument cannot both be used."},
      {{"create-client", "-C", "X", "Y"},
       "The --basedir (or -C) option and a basedir argument cannot both be used."},
  };
  for (const auto& [args, message] : cases) {
    auto result = run_varno(args);
    // The message is streamed on failure, so the report shows which case broke.
    EXPECT_EQ(result.exit_code, 1) << message;
    EXPECT_TRUE(result.out.starts_with("Usage: varno [global-options] create-client"));
    EXPECT_TRUE(last_line(result.out).ends_with(":  " + message)) << result.out;
  }
}

TEST(VarnoBinary, IntroducerWithoutDirectoryIsAUsageErrorEvenWithADefaultNode) {
  ScratchDir home;
  // A default node directory exists under the fake HOME, yet create-introducer must still refuse
  // to run without an explicit directory.
  std::filesystem::create_directories(home.path() / ".varno");
  // HOME points at the scratch directory, so the run never looks at the real home directory.
  auto result = run_varno({"create-introducer"}, {{"HOME", home.path().string()}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(last_line(result.out).ends_with(":  No default basedir available, you must "
                                              "provide one with --node-directory, --basedir, "
                                              "or a basedir argument"));
}

TEST(VarnoBinary, CommandsNotYetAvailableSaySoOnStandardErrorWithExitOne) {
  ScratchDir home;
  // ls parses, but its body is not available in this build: the message goes to standard error,
  // standard output stays empty, and the exit code is 1.
  auto result = run_varno({"ls", "-u", "http://127.0.0.1:1"}, {{"HOME", home.path().string()}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "'varno ls' is not available yet in this build of varno.\n");
}

// What a user without a (running) node meets: one plain message on standard error that
// names the directory or file and says what to do, exit code 1, no failure type names.
TEST(VarnoBinary, MissingOrBrokenNodeGivesOnePlainMessage) {
  // Each subdirectory written below sets up one broken node state, one per case in the table.
  ScratchDir home;
  const std::string h = home.path().string();
  // A regular file where a node directory is expected.
  home.write("plain-file", "x");
  // A directory without varno.cfg.
  home.write("bare/readme", "not a node");
  // A configured node that has never written node.url.
  home.write("stopped/varno.cfg", "[node]\n");
  home.write("empty-url/varno.cfg", "[node]\n");
  // A node.url holding only whitespace counts as empty.
  home.write("empty-url/node.url", " \n");
  home.write("url-dir/varno.cfg", "[node]\n");
  // node.url is a directory, so it cannot be read as a file.
  std::filesystem::create_directories(home.path() / "url-dir" / "node.url");
  home.write("aliases-dir/node.url", "http://127.0.0.1:1/\n");
  // This node has node.url but no varno.cfg. The expected error is about the aliases path being a
  // directory, so a readable node.url gets past the node checks.
  std::filesystem::create_directories(home.path() / "aliases-dir" / "private" / "aliases");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The expected strings leave h unquoted, which assumes the temporary path needs no quoting. The
  // path containing spaces is shown single-quoted inside the suggested commands.
  const Case cases[] = {
      {{"list-aliases"},
       "The node directory '" + h + "/.varno' does not exist.\nCreate a node with \"varno "
       "create-client " + h + "/.varno\" and start it with \"varno run " + h + "/.varno\".\nTo "
       "use another node directory, name it with --node-directory (-d).\n"},
      {{"-d", "/nonexistent varno node", "list-aliases"},
       "The node directory '/nonexistent varno node' does not exist.\nCreate a node with "
       "\"varno create-client '/nonexistent varno node'\" and start it with \"varno run "
       "'/nonexistent varno node'\".\nTo use another node directory, name it with "
       "--node-directory (-d).\n"},
      {{"-d", h + "/plain-file", "add-alias", "a", "URI:DIR2:x:y"},
       "'" + h + "/plain-file' is not a directory. Name a node directory with --node-directory "
       "(-d).\n"},
      {{"-d", h + "/bare", "list-aliases"},
       "'" + h + "/bare' is not a node directory (it has no varno.cfg).\nCreate a node with "
       "\"varno create-client " + h + "/bare\" and start it with \"varno run " + h + "/bare\".\n"},
      {{"-d", h + "/stopped", "list-aliases"},
       "The node in '" + h + "/stopped' has no node.url: it is not running, or runs without a "
       "web API.\nStart it with \"varno run " + h + "/stopped\", or give the URL of a running "
       "node with --node-url.\n"},
      {{"-d", h + "/empty-url", "list-aliases"},
       "'" + h + "/empty-url/node.url' is empty.\nStart the node with \"varno run " + h +
       "/empty-url\", or give the URL of a running node with --node-url.\n"},
      {{"-d", h + "/url-dir", "list-aliases"},
       "Unable to read " + h + "/url-dir/node.url: it is not a regular file\n"},
      {{"-d", h + "/aliases-dir", "list-aliases"},
       "Unable to read " + h + "/aliases-dir/private/aliases: it is not a regular file\n"},
  };
  for (const Case& c : cases) {
    auto result = run_varno(c.args, {{"HOME", h}});
    // The last argument labels the failing case: the command name, or the alias target for
    // add-alias.
    EXPECT_EQ(result.exit_code, 1) << c.args.back();
    EXPECT_EQ(result.out, "") << c.args.back();
    EXPECT_EQ(result.err, c.err);
  }
  // With --node-url no node directory is needed; the alias files are simply absent.
  auto remote = run_varno({"list-aliases", "-u", "http://127.0.0.1:1"}, {{"HOME", h}});
  // The error text is printed on failure to explain a non-zero exit.
  EXPECT_EQ(remote.exit_code, 0) << remote.err;
  EXPECT_EQ(remote.err, "");
}

// Usage is settled before the node is looked at, and a command that does not exist yet says
// so whatever state the node is in.
TEST(VarnoBinary, UsageErrorsAndUnavailableCommandsComeBeforeNodeFiles) {
  ScratchDir home;
  const std::string h = home.path().string();
  // HOME is empty, so a node lookup would fail. The usage error must appear instead, showing that
  // option checking comes first.
  auto usage = run_varno({"mkdir", "--format=bogus"}, {{"HOME", h}});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_TRUE(usage.out.starts_with("Usage: varno [global-options] mkdir")) << usage.out;
  EXPECT_TRUE(last_line(usage.out).ends_with(":  bogus is an invalid format")) << usage.out;
  EXPECT_EQ(usage.err, "");
  // Each command is pointed at a node directory that does not exist. The expected message is the
  // one about availability, not the one about the missing node.
  for (const std::string command : {"ls", "mkdir", "get", "backup"}) {
    std::vector<std::string> args = {"-d", "/nonexistent-varno-node", command};
    // get and backup are given positional arguments so that the expected outcome is the
    // availability message rather than a usage error.
    if (command == "get") args.push_back("varno:x");
    if (command == "backup") args.insert(args.end(), {h, "varno:b"});
    auto result = run_varno(args, {{"HOME", h}});
    EXPECT_EQ(result.exit_code, 1) << command;
    // Standard output is not checked here, only the exit code and standard error.
    EXPECT_EQ(result.err, "'varno " + command + "' is not available yet in this build of varno.\n");
  }
}

// The short form -V before the command prints the version and then runs ls. Since ls is
// unavailable, the exit code is 1 even though the version was printed.
TEST(VarnoBinary, VersionWithACommandIsPrintedBeforeTheCommandRuns) {
  ScratchDir home;
  auto result =
      run_varno({"-V", "ls", "-u", "http://127.0.0.1:1"}, {{"HOME", home.path().string()}});
  EXPECT_EQ(result.out, "varno-pelm/1.18.0\n");
  EXPECT_EQ(result.exit_code, 1);
}

TEST(VarnoBinary, BadLogDestinationIsAUsageError) {
  ScratchDir home;
  auto result = run_varno({"--log-destination=syslog:x", "ls", "-u", "http://127.0.0.1:1"},
                          {{"HOME", home.path().string()}});
  EXPECT_EQ(result.exit_code, 1);
  // A bad global option value yields the root usage, including its leading blank line.
  EXPECT_TRUE(result.out.starts_with("\nUsage: varno [global-options] <command>"));
  // The destination message may appear anywhere in the output, not only on the last line.
  EXPECT_NE(result.out.find("Unknown destination description: 'syslog:x'"), std::string::npos);
}

TEST(VarnoBinary, LogDestinationFileIsCreatedWithItsParents) {
  ScratchDir home;
  auto log = home.path() / "logs" / "deep" / "varno.json";
  // None of the directories on the log path exist before the run.
  auto result = run_varno({"--log-destination=file:" + log.string(), "ls", "-u",
                           "http://127.0.0.1:1"},
                          {{"HOME", home.path().string()}});
  EXPECT_EQ(result.exit_code, 1);
  // The file exists even though the command fails with 1, so the log destination is set up,
  // parents included, before the command is dispatched.
  EXPECT_TRUE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace ferrowind::scripts

namespace ferrowind::scripts {
namespace {

TEST(VarnoBinary, QuietHidesStandardOutputOnly) {
  ScratchDir node;
  // The node directory has only node.url and the aliases file. That is enough for list-aliases to
  // read the aliases.
  node.write("node.url", "http://127.0.0.1:1/");
  // A URI:DIR2 string whose two fields are 26 and 52 'a' characters long.
  const std::string cap = "URI:DIR2:" + std::string(26, 'a') + ":" + std::string(52, 'a');
  // One alias per line, written as the name, a colon and a space, then the cap.
  node.write("private/aliases", "x: " + cap + "\n");
  auto loud = run_varno({"-d", node.path().string(), "list-aliases"});
  EXPECT_EQ(loud.exit_code, 0);
  EXPECT_EQ(loud.out, "x: " + cap + "\n");
  // With -q standard output is empty, but the exit code is still 0.
  auto quiet = run_varno({"-q", "-d", node.path().string(), "list-aliases"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");
  // Adding an alias that already exists fails. The error still reaches standard error under -q,
  // because -q hides only standard output.
  auto failing = run_varno({"-q", "-d", node.path().string(), "add-alias", "x", cap});
  EXPECT_EQ(failing.exit_code, 1);
  EXPECT_EQ(failing.out, "");
  EXPECT_EQ(failing.err, "Alias 'x' already exists!\n");
}

}  // namespace
}  // namespace ferrowind::scripts

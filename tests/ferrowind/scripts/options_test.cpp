// The root options and the command table: usage texts, usage errors and the option rules
// of individual commands.

#include "ferrowind/config/privacy_support.hpp"
#include "ferrowind/scripts/admin_options.hpp"
#include "ferrowind/scripts/file_options.hpp"
#include "ferrowind/scripts/node_options.hpp"
#include "ferrowind/util/version.hpp"
#include "scripts_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace ferrowind::scripts {
namespace {

using testing::last_line;
using testing::parse;
using testing::ScratchDir;

// Every command of the table, in the order of the usage text.
const std::vector<std::string> kCommands = {
    "create-node", "create-client", "create-introducer", "admin", "run", "debug",
    "mkdir", "add-alias", "create-alias", "list-aliases", "ls", "get", "put", "cp",
    "unlink", "mv", "ln", "backup", "webopen", "manifest", "stats", "check",
    "deep-check", "status", "invite"};

TEST(RootUsage, NoArgumentsPrintsRootUsageAndMustSpecifyACommand) {
  auto parsed = parse({});
  EXPECT_EQ(parsed.exit_code, 1);
  // With no command, both the root usage and the error go to standard output and standard error
  // stays empty. The exit status is 1 and no options are returned.
  EXPECT_EQ(parsed.options, nullptr);
  EXPECT_TRUE(parsed.out.starts_with(
      "\nUsage: varno [global-options] <command> [command-options]\n\nGlobal options:\n"))
      << parsed.out;
  EXPECT_TRUE(parsed.out.ends_with(
      "\nPlease run 'varno <command> --help' for more details on each command.\n"
      "varno:  must specify a command\n"))
      << parsed.out;
  EXPECT_EQ(parsed.err, "");
}

TEST(RootUsage, ListsEveryCommandInTableOrderWithItsDescription) {
  auto parsed = parse({"--help"});
  EXPECT_EQ(parsed.exit_code, 0);
  // Each command is searched for from the previous one's position, so a change in table order
  // fails the test. The surrounding spaces require the whole name.
  std::size_t position = parsed.out.find("Commands:\n");
  ASSERT_NE(position, std::string::npos);
  for (const auto& name : kCommands) {
    std::size_t found = parsed.out.find("    " + name + " ", position);
    ASSERT_NE(found, std::string::npos) << name;
    position = found;
  }
  EXPECT_NE(parsed.out.find("    invite             Invite a new node to this grid\n"),
            std::string::npos);
  EXPECT_NE(parsed.out.find("  -d, --node-directory="), std::string::npos);
  // The root text uses its own "Global options:" heading in place of the generic "Options:".
  EXPECT_EQ(parsed.out.find("Options:"), std::string::npos) << "heading not replaced";
}

TEST(RootOptions, VersionAloneEndsWithTheVersionString) {
  // All three spellings print only the version string and exit 0.
  for (const char* option : {"--version", "-V", "--version-and-path"}) {
    auto parsed = parse({option});
    EXPECT_EQ(parsed.exit_code, 0) << option;
    EXPECT_EQ(parsed.out, "varno-pelm/1.18.0\n") << option;
  }
  // util::version_string() returns the same text that the version options print.
  EXPECT_EQ(util::version_string(), "varno-pelm/1.18.0");
}

TEST(RootOptions, GlobalValuesReachTheCommand) {
  ScratchDir dir;
  dir.write("node.url", "http://127.0.0.1:3456/\n");
  // -q and the node directory are root options. --log-destination repeats, and both values are
  // kept in the order given.
  auto parsed = parse({"-q", "--node-directory", dir.path().string(), "--log-destination",
                       "file:a", "--log-destination=file:b", "ls"});
  ASSERT_NE(parsed.options, nullptr) << parsed.out << parsed.err;
  EXPECT_TRUE(parsed.options->flag("quiet"));
  EXPECT_EQ(parsed.options->list("log-destination"),
            (std::vector<std::string>{"file:a", "file:b"}));
  EXPECT_EQ(parsed.options->sub_command, "ls");
  // The wormhole server has a value even though none was given on the command line.
  EXPECT_EQ(parsed.options->param("wormhole-server"), "ws://relay.magic-wormhole.io:4000/v1");
  // The ls options carry the root's quiet flag and node directory, and parent points back to the
  // root options.
  auto& ls = dynamic_cast<FileStoreOptions&>(*parsed.options->sub_options);
  EXPECT_TRUE(ls.quiet);
  EXPECT_EQ(ls.node_directory, dir.path().string());
  EXPECT_EQ(ls.parent, parsed.options.get());
}

TEST(RootOptions, HelpLogDestinationsPrintsTheForms) {
  auto parsed = parse({"--help-log-destinations"});
  EXPECT_EQ(parsed.exit_code, 0);
  // The list of destination forms starts with the file form.
  EXPECT_TRUE(parsed.out.starts_with("Available destinations:\n\tfile:")) << parsed.out;
}

// A usage error prints the usage text of the innermost level reached, then the message.
TEST(UsageErrors, PrintInnermostUsageThenProgramAndMessage) {
  ScratchDir dir;
  dir.write("node.url", "http://127.0.0.1:3456/");
  std::string d = dir.path().string();
  // Each case gives the start of the innermost usage text reached and the message that must close
  // standard output after "varno:  ".
  struct Case {
    std::vector<std::string> args;
    std::string usage_start;
    std::string message;
  };
  // --version and -V are refused once a command is chosen. admin and debug need a subcommand.
  // mkdir refuses chk and put refuses LIT. get refuses a local path starting with '-' even after
  // "--", suggesting a ./ prefix.
  const std::vector<Case> cases = {
      {{"frobnicate"}, "\nUsage: varno [global-options] <command>", "Unknown command: frobnicate"},
      {{"--bogus"}, "\nUsage: varno [global-options] <command>", "option --bogus not recognized"},
      {{"-d", d, "ls", "--version"}, "Usage: varno [global-options] ls [options] [PATH]",
       "--version not allowed on subcommands"},
      {{"-d", d, "ls", "-V"}, "Usage: varno [global-options] ls ",
       "--version not allowed on subcommands"},
      {{"-d", d, "ls", "a", "b"}, "Usage: varno [global-options] ls ", "Too many arguments."},
      {{"-d", d, "mv", "a"}, "Usage: varno [global-options] mv [options] FROM TO",
       "Not enough arguments."},
      {{"admin"}, "Usage: varno [global-options] admin SUBCOMMAND", "must specify a subcommand"},
      {{"debug"}, "Usage: varno [global-options] debug COMMAND", "must specify a subcommand"},
      {{"admin", "derive-pubkey"}, "Usage: varno [global-options] admin derive-pubkey PRIVKEY",
       "Not enough arguments."},
      {{"debug", "catalog-shares"}, "Usage: varno [global-options] debug catalog-shares",
       "must specify at least one node directory"},
      {{"-d", d, "cp", "one"}, "Usage: varno [global-options] cp [options] FROM.. TO",
       "cp requires at least two arguments"},
      {{"-d", d, "mkdir", "--format=chk"}, "Usage: varno [global-options] mkdir ",
       "chk is an invalid format"},
      {{"-d", d, "put", "--format", "LIT"}, "Usage: varno [global-options] put ",
       "LIT is an invalid format"},
      {{"invite"}, "Usage: varno [global-options] invite [options] <nickname>",
       "Provide a single argument: the new node's nickname"},
      {{"invite", "a", "b"}, "Usage: varno [global-options] invite ",
       "Provide a single argument: the new node's nickname"},
      {{"create-client", "--shares-needed=x", d + "/new"}, "Usage: varno [global-options] create-client",
       "--shares-needed must be an integer"},
      {{"-d", d, "get", "REMOTE", "--", "-local"}, "Usage: varno [global-options] get ",
       "Path argument '-local' cannot start with '-'.\nUse './-local' if you intended to refer "
       "to a file."},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    EXPECT_EQ(parsed.exit_code, 1) << c.message;
    // No case returns options, and every one exits 1.
    EXPECT_EQ(parsed.options, nullptr);
    EXPECT_TRUE(parsed.out.starts_with(c.usage_start)) << c.message << "\n" << parsed.out;
    EXPECT_TRUE(parsed.out.ends_with("\nvarno:  " + c.message + "\n"))
        << c.message << "\n" << parsed.out;
  }
}

TEST(CommandUsage, EveryCommandAnswersHelpWithItsUsageLine) {
  // Every command in the table must answer --help with exit 0, its own usage line first and the
  // global-options hint before its Options heading.
  for (const auto& name : kCommands) {
    auto parsed = parse({name, "--help"});
    EXPECT_EQ(parsed.exit_code, 0) << name;
    EXPECT_TRUE(parsed.out.starts_with("Usage: varno [global-options] " + name))
        << parsed.out;
    EXPECT_NE(parsed.out.find("\n(use 'varno --help' to view global options)\n\nOptions:\n"),
              std::string::npos)
        << parsed.out;
  }
}

TEST(CommandUsage, SynopsesAreAsListed) {
  // A synopsis ending in a newline shows that the command takes no arguments. The admin and debug
  // pairs check nested levels.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"create-node"}, "create-node [options] [NODEDIR]"},
      {{"create-introducer"}, "create-introducer NODEDIR"},
      {{"add-alias"}, "add-alias [options] ALIAS[:] DIRCAP"},
      {{"get"}, "get [options] REMOTE_FILE LOCAL_FILE"},
      {{"backup"}, "backup [options] FROM ALIAS:TO"},
      {{"ln"}, "ln [options] FROM_LINK TO_LINK"},
      {{"admin", "migrate-crawler"}, "admin migrate-crawler\n"},
      {{"admin", "generate-keypair"}, "admin generate-keypair\n"},
      {{"debug", "dump-share"}, "debug dump-share [options] SHARE_FILENAME"},
  };
  for (const auto& [args, synopsis] : cases) {
    // --help is appended after the command words, so nested subcommands are reached before help is
    // asked for.
    auto with_help = args;
    with_help.push_back("--help");
    auto parsed = parse(with_help);
    EXPECT_TRUE(parsed.out.starts_with("Usage: varno [global-options] " + synopsis))
        << parsed.out;
  }
}

TEST(CommandUsage, AdminTextsEndAsSpecified) {
  auto admin = parse({"admin", "--help"});
  // The admin, generate-keypair and debug texts must end exactly as given, including their line
  // breaks.
  EXPECT_TRUE(admin.out.ends_with(
      "\n\nPlease run e.g. 'varno admin generate-keypair --help' for more details on\n"
      "each subcommand.\n"))
      << admin.out;
  auto keypair = parse({"admin", "generate-keypair", "--help"});
  EXPECT_TRUE(keypair.out.ends_with(
      "\nGenerate a public/private keypair, dumped to stdout as two lines of ASCII..\n"))
      << keypair.out;
  auto debug = parse({"debug", "--help"});
  EXPECT_TRUE(debug.out.ends_with(
      "Please run e.g. 'varno debug dump-share --help' for more details on each\n"
      "subcommand.\n"))
      << debug.out;
}

TEST(CommandUsage, DescriptionIsRewrappedToColumns) {
  const char* saved = std::getenv("COLUMNS");
  std::string saved_value = saved ? saved : "";
  // COLUMNS is restored right after parsing, before the assertions run.
  setenv("COLUMNS", "40", 1);
  auto parsed = parse({"ls", "--help"});
  if (saved) {
    setenv("COLUMNS", saved_value.c_str(), 1);
  } else {
    unsetenv("COLUMNS");
  }
  // Everything from the start of the ls description must fit in 40 columns, wrap into more than 10
  // lines and keep its paragraph break before "If PATH is omitted".
  std::string description = parsed.out.substr(parsed.out.find("List the contents"));
  std::istringstream lines(description);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_LE(line.size(), 40u) << line;
  }
  EXPECT_GT(count, 10);
  EXPECT_NE(description.find("\n\nIf PATH is omitted"), std::string::npos) << description;
}

TEST(CommandOptions, TrailingColonOfAliasIsDropped) {
  ScratchDir dir;
  dir.write("node.url", "http://127.0.0.1:3456/");
  std::string d = dir.path().string();
  // Only one trailing colon is dropped: "work:" becomes "work" and "w::" becomes "w:". The cap is
  // stored as given.
  auto added = parse({"-d", d, "add-alias", "work:", "URI:DIR2:x:y"});
  ASSERT_NE(added.options, nullptr) << added.out << added.err;
  auto& add = dynamic_cast<AddAliasOptions&>(*added.options->sub_options);
  EXPECT_EQ(add.alias, "work");
  EXPECT_EQ(add.cap, "URI:DIR2:x:y");
  auto created = parse({"-d", d, "create-alias", "w::"});
  ASSERT_NE(created.options, nullptr);
  EXPECT_EQ(dynamic_cast<CreateAliasOptions&>(*created.options->sub_options).alias, "w:");
}

TEST(CommandOptions, LocalPathsBecomeAbsoluteAndDashMeansStandardStreams) {
  ScratchDir dir;
  dir.write("node.url", "http://127.0.0.1:3456/");
  std::string d = dir.path().string();
  // ~ is expanded and the local path made absolute, while the remote path stays as typed.
  auto get = parse({"-d", d, "get", "varno:f", "~/out"});
  ASSERT_NE(get.options, nullptr);
  auto& g = dynamic_cast<GetOptions&>(*get.options->sub_options);
  EXPECT_EQ(g.from_file, "varno:f");
  ASSERT_TRUE(g.to_file);
  EXPECT_TRUE(g.to_file->ends_with("/out"));
  EXPECT_TRUE(g.to_file->starts_with("/"));
  EXPECT_EQ(g.to_file->find('~'), std::string::npos);

  // A lone "-" leaves to_file unset for get and from_file unset for put, standing for standard
  // output and standard input.
  auto stdout_get = parse({"-d", d, "get", "varno:f", "-"});
  EXPECT_FALSE(dynamic_cast<GetOptions&>(*stdout_get.options->sub_options).to_file);

  auto put = parse({"-d", d, "put", "-", "varno:f", "--format=mdmf", "-m"});
  ASSERT_NE(put.options, nullptr) << put.out;
  auto& p = dynamic_cast<PutOptions&>(*put.options->sub_options);
  EXPECT_FALSE(p.from_file);
  EXPECT_EQ(p.to_file, "varno:f");
  EXPECT_TRUE(p.flag("mutable"));
  EXPECT_EQ(p.param("format"), "mdmf");  // kept as typed
}

TEST(CommandOptions, CpSplitsSourcesAndDestination) {
  ScratchDir dir;
  dir.write("node.url", "http://127.0.0.1:3456/");
  // -r sets recursive. The last argument is the destination and all those before it are sources.
  auto parsed = parse({"-d", dir.path().string(), "cp", "-r", "a", "b", "varno:c"});
  ASSERT_NE(parsed.options, nullptr);
  auto& cp = dynamic_cast<CpOptions&>(*parsed.options->sub_options);
  EXPECT_EQ(cp.sources, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cp.destination, "varno:c");
  EXPECT_TRUE(cp.flag("recursive"));
}

TEST(CommandOptions, InviteStripsTheNickname) {
  // Spaces around the nickname are stripped. A shares option that was never given reads as unset.
  auto parsed = parse({"invite", "--shares-needed=2", "  bob  "});
  ASSERT_NE(parsed.options, nullptr) << parsed.out;
  auto& invite = dynamic_cast<InviteOptions&>(*parsed.options->sub_options);
  EXPECT_EQ(invite.nickname, "bob");
  EXPECT_EQ(invite.param("shares-needed"), "2");
  EXPECT_FALSE(invite.param("shares-total"));
}

TEST(CommandOptions, RunPassesOptionsAfterNodedirToTheRunner) {
  ScratchDir dir;
  // Everything after the node directory goes to the runner, including words that look like
  // options. basedir is taken as given.
  auto parsed = parse({"run", dir.path().string(), "--some-runner-option", "x"});
  ASSERT_NE(parsed.options, nullptr) << parsed.out;
  auto& run = dynamic_cast<RunOptions&>(*parsed.options->sub_options);
  EXPECT_EQ(run.basedir, dir.path().string());
  EXPECT_EQ(run.runner_options, (std::vector<std::string>{"--some-runner-option", "x"}));
}

TEST(BackupOptionsTest, ExcludePatternsAreStrippedDeduplicatedAndExtended) {
  ScratchDir dir;
  dir.write("node.url", "http://127.0.0.1:3456/");
  // The exclude file mixes padded patterns, blank lines and a CRLF ending. Each pattern is
  // stripped and blank lines are skipped.
  dir.write("excludes", " *.tmp \n\n*.bak\r\n  \n");
  // The empty --exclude= adds no pattern.
  auto parsed = parse({"-d", dir.path().string(), "backup", "--exclude", " *.o ", "--exclude=",
                       "--exclude-from-utf-8", (dir.path() / "excludes").string(),
                       "--exclude-vcs", "src", "varno:backups"});
  ASSERT_NE(parsed.options, nullptr) << parsed.out;
  auto& backup = dynamic_cast<BackupOptions&>(*parsed.options->sub_options);
  EXPECT_EQ(BackupOptions::vcs_patterns().size(), 18u);
  // The 3 user patterns (*.o, *.tmp and *.bak) plus 18 VCS patterns give 21, so none of them
  // collide. count() checks that each sample appears exactly once.
  EXPECT_EQ(backup.exclude_patterns.size(), 3u + 18u);
  for (const char* pattern : {"*.o", "*.tmp", "*.bak", ".git", "{arch}", "_darcs"}) {
    EXPECT_EQ(backup.exclude_patterns.count(pattern), 1u) << pattern;
  }
  // The local source is made absolute, while the destination keeps its alias form.
  EXPECT_TRUE(backup.from_dir.starts_with("/"));
  EXPECT_EQ(backup.to_dir, "varno:backups");
}

TEST(BackupOptionsTest, UnreadableExcludeFileIsRefused) {
  ScratchDir dir;
  dir.write("node.url", "http://127.0.0.1:3456/");
  std::string missing = (dir.path() / "missing").string();
  auto parsed = parse({"-d", dir.path().string(), "backup", "--exclude-from-utf-8", missing,
                       "src", "varno:b"});
  EXPECT_EQ(parsed.exit_code, 1);
  // The last line names the file and the system's error text.
  EXPECT_EQ(last_line(parsed.out),
            "varno:  Error opening exclude file " + missing +
                ". (Error: No such file or directory)");
}

}  // namespace
}  // namespace ferrowind::scripts

namespace ferrowind::scripts {
namespace {

TEST(ListenerRules, CreateNodeAndIntroducerRefuseInconsistentListeners) {
  ScratchDir dir;
  const std::string d = (dir.path() / "new").string();
  // An empty message means the arguments must parse. Otherwise exit 1 is expected, with the error
  // as the last line of standard output. create-node and create-introducer listen on tcp unless
  // told otherwise, so they need --hostname, while create-client does not. --listen=none forbids a
  // hostname, port and location. --port and --location go together and exclude --hostname. Tor and
  // I2P options need their listener and take either launch or a port, not both.
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: accepted
  };
  // Empty values are refused by name. An unknown listener word alone cannot carry --port and
  // --location, but beside tcp it can. For share counts, 0256 reads as 256 and passes, and a
  // 20-digit number is reported as out of range. When all three counts are 0, shares-needed is
  // named.
  const Case cases[] = {
      {{"create-node", d}, "--listen=tcp requires --hostname="},
      {{"create-node", "--hostname=h", d}, ""},
      {{"create-node", "--listen=none", d}, ""},
      {{"create-node", "--listen=none", "--hostname=h", d},
       "--hostname cannot be used when --listen=none"},
      {{"create-node", "--listen=none", "--port=tcp:1", d},
       "--port/--location cannot be used when --listen=none"},
      {{"create-node", "--location=tcp:h:1", d}, "--location must be used with --port"},
      {{"create-node", "--port=tcp:1", d}, "--port must be used with --location"},
      {{"create-node", "--port=tcp:1", "--location=tcp:h:1", d}, ""},
      {{"create-node", "--port=tcp:1", "--location=tcp:h:1", "--hostname=h", d},
       "--hostname cannot be used with --location/--port"},
      {{"create-node", "--listen=tcp,udp", "--hostname=h", d},
       "--listen= must be none, or one/some of: tcp, tor, i2p"},
      {{"create-node", "--join=1-abc", d}, ""},
      {{"create-node", "--listen=tor", d}, ""},
      {{"create-node", "--listen=tor,tcp", "--hostname=h", "--tor-launch", "--tor-executable=/t", d}, ""},
      {{"create-node", "--listen=i2p", "--i2p-sam-port=tcp:127.0.0.1:7656", d}, ""},
      {{"create-node", "--hostname=h", "--tor-launch", d}, "--tor-launch requires --listen=tor"},
      {{"create-node", "--hostname=h", "--tor-control-port=tcp:127.0.0.1:9051", d},
       "--tor-control-port= requires --listen=tor"},
      {{"create-node", "--listen=tor", "--tor-launch", "--tor-control-port=tcp:127.0.0.1:9051", d},
       "use either --tor-launch or --tor-control-port=, not both"},
      {{"create-node", "--hostname=h", "--i2p-sam-port=tcp:127.0.0.1:7656", d},
       "--i2p-sam-port= requires --listen=i2p"},
      {{"create-node", "--hostname=h", "--i2p-launch", d}, "--i2p-launch requires --listen=i2p"},
      {{"create-node", "--listen=i2p", "--i2p-launch", "--i2p-sam-port=tcp:127.0.0.1:7656", d},
       "use either --i2p-launch or --i2p-sam-port=, not both"},
      {{"create-node", "--listen=i2p", "--i2p-launch", d}, "--i2p-launch is under development"},
      {{"create-client", "--hide-ip", d}, ""},
      // Values that would make a configuration the node cannot start with.
      {{"create-node", "--hostname=", d}, "--hostname= must not be empty"},
      {{"create-introducer", "--hostname=", d}, "--hostname= must not be empty"},
      {{"create-node", "--port=", "--location=", d}, "--port= must not be empty"},
      {{"create-node", "--port=tcp:1", "--location=", d}, "--location= must not be empty"},
      {{"create-node", "--listen=foo", "--port=tcp:1", "--location=tcp:h:1", d},
       "--listen= must name a listener (tcp, tor, i2p) to use --port/--location"},
      {{"create-node", "--listen=tcp,foo", "--port=tcp:1", "--location=tcp:h:1", d}, ""},
      {{"create-client", "--shares-needed=0", d}, "--shares-needed must be between 1 and 256"},
      {{"create-client", "--shares-total=257", d}, "--shares-total must be between 1 and 256"},
      {{"create-client", "--shares-happy=99999999999999999999", d},
       "--shares-happy must be between 1 and 256"},
      {{"create-client", "--shares-needed=0", "--shares-happy=0", "--shares-total=0", d},
       "--shares-needed must be between 1 and 256"},
      {{"create-client", "--shares-needed=4", "--shares-happy=3", "--shares-total=3", d},
       "--shares-needed must not be more than --shares-total"},
      {{"create-client", "--shares-needed=2", "--shares-happy=4", "--shares-total=3", d},
       "--shares-happy must not be more than --shares-total"},
      {{"create-client", "--shares-needed=1", "--shares-happy=1", "--shares-total=1", d}, ""},
      {{"create-client", "--shares-needed=0256", "--shares-happy=256", "--shares-total=256", d}, ""},
      {{"create-introducer", "--hostname=h", d}, ""},
      {{"create-introducer", d}, "--listen=tcp requires --hostname="},
      {{"create-introducer", "--listen=none", d}, ""},
      {{"create-client", d}, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    if (c.message.empty()) {
      // Accepted cases only require options to be returned.
      EXPECT_NE(parsed.options, nullptr) << c.args[1] << "\n" << parsed.out;
    } else {
      EXPECT_EQ(parsed.exit_code, 1);
      EXPECT_EQ(last_line(parsed.out), "varno:  " + c.message) << c.args[1];
    }
  }
}

TEST(ListenerRules, BuildsWithoutTorOrI2pRefuseTheirOptions) {
  ScratchDir dir;
  const std::string d = (dir.path() / "new").string();
  struct Case {
    config::PrivacySupport support;
    std::vector<std::string> args;
    std::string message;
  };
  // Each setting leaves out one network or both. Tor or I2P options then fail by naming the
  // missing support, and --hide-ip fails when neither is present.
  const config::PrivacySupport no_tor{.tor = false, .i2p = true};
  const config::PrivacySupport no_i2p{.tor = true, .i2p = false};
  const config::PrivacySupport neither{.tor = false, .i2p = false};
  const Case cases[] = {
      {no_tor, {"create-node", "--listen=tor", d},
       "Specifying any Tor options requires Tor support, which this build of varno does not "
       "include"},
      {no_tor, {"create-node", "--hostname=h", "--tor-launch", d},
       "Specifying any Tor options requires Tor support, which this build of varno does not "
       "include"},
      {no_i2p, {"create-node", "--hostname=h", "--i2p-sam-port=tcp:127.0.0.1:7656", d},
       "Specifying any I2P options requires I2P support, which this build of varno does not "
       "include"},
      {neither, {"create-client", "--hide-ip", d},
       "--hide-ip was specified but neither 'tor' nor 'i2p' support is installed in this "
       "build of varno"},
  };
  for (const auto& c : cases) {
    // Support is switched for one parse and reset with a default-constructed value straight after,
    // before any assertion, so the next case and later tests start from the default.
    config::set_privacy_support_for_testing(c.support);
    auto parsed = parse(c.args);
    config::set_privacy_support_for_testing({});
    EXPECT_EQ(parsed.exit_code, 1);
    EXPECT_EQ(last_line(parsed.out), "varno:  " + c.message) << c.args[1];
  }
}

}  // namespace
}  // namespace ferrowind::scripts

// create-node, create-client and create-introducer: the files they write, line by line, and
// what they print; each run in this process through the command-line entry, and the refusal
// of a non-empty directory once through the real binary (exit status 255).

#include "ferrowind/config/config.hpp"
#include "ferrowind/config/introducer_configuration.hpp"
#include "ferrowind/config/privacy_support.hpp"
#include "ferrowind/scripts/runner.hpp"
#include "scripts_test_support.hpp"
#include "support/disk_change_recorder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace ferrowind::scripts {
namespace {

namespace fs = std::filesystem;
using testing::last_line;
using testing::run_varno;
using testing::invoke;
using testing::ProcessResult;
using testing::ScratchDir;
using testing::slurp;

// Splits with getline on '\n', so a trailing newline adds no empty last element and a '\r' stays
// part of its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// True only for a whole-line match, so a key line cannot be found inside a longer line or a
// commented one.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text)) {
    if (l == line) return true;
  }
  return false;
}

// Fixed preamble that every generated varno.cfg starts with, ending in two blank lines before the
// first section.
const char* const HEADER =
    "# -*- mode: conf; coding: utf-8 -*-\n"
    "\n"
    "# This file configures the varno node that lives in this directory.\n"
    "# The node reads it only when it starts: restart the node after a change.\n"
    "# Every section and key that a node understands is listed in the\n"
    "# configuration documentation that comes with varno; keys that a node\n"
    "# does not know stop it from starting, so that a typing error is noticed.\n"
    "\n"
    "\n";

// Commented-out keys closing the [node] section, framed by blank lines, written the same way by
// create-node, create-client and create-introducer; an introducer's file ends with them.
const char* const PLACEHOLDERS =
    "\n"
    "#log_gatherer.furl =\n"
    "#timeout.keepalive =\n"
    "#timeout.disconnect =\n"
    "#ssh.port = 8022\n"
    "#ssh.authorized_keys_file = ~/.ssh/authorized_keys\n"
    "\n";

// Builds the [client], [storage] and [helper] sections in the exact layout the writers produce;
// the caller passes the share counts, both enabled flags and the whole storage_dir line, which
// stays commented out when no directory was given.
std::string client_sections(const std::string& needed, const std::string& happy,
                            const std::string& total, const std::string& storage_enabled,
                            const std::string& storage_dir_line, const std::string& helper) {
  return "[client]\n"
         "helper.furl =\n"
         "\n"
         "# Encoding parameters this node uses for newly uploaded files.\n"
         "# They may be changed at any time: the encoding of each file is\n"
         "# stored in its file capability, so files uploaded with other\n"
         "# parameters can still be downloaded.\n"
         "shares.needed = " + needed + "\n"
         "shares.happy = " + happy + "\n"
         "shares.total = " + total + "\n"
         "\n"
         "[storage]\n"
         "# Shall this node provide storage service to the grid?\n"
         "enabled = " + storage_enabled + "\n"
         "#readonly =\n"
         "reserved_space = 1G\n" +
         storage_dir_line + "\n"
         "#expire.enabled =\n"
         "#expire.mode =\n"
         "\n"
         "[helper]\n"
         "# Shall this node run a helper service that clients can use?\n"
         "enabled = " + helper + "\n"
         "\n";
}

// Compares the whole file byte for byte with every value given, so any change of order, spacing or
// comment text in the writer must be mirrored in HEADER, PLACEHOLDERS or client_sections.
TEST(CreateNode, GivenPortAndLocationAreWrittenUnchangedInTheWholeFile) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "node";
  auto result = invoke({"create-node", "--port=tcp:1234", "--location=tcp:h:1234",
                        "--nickname=alice", "--introducer=pb://tub@tcp:h:1/swiss",
                        "--shares-needed=2", "--shares-happy=4", "--shares-total=5",
                        "--helper", dir.string()});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "Node created in '" + dir.string() + "'\n");
  EXPECT_EQ(result.err, "");
  const std::string expected = std::string(HEADER) +
                               "[node]\n"
                               "nickname = alice\n"
                               "reveal-IP-address = true\n"
                               "web.port = tcp:3456:interface=127.0.0.1\n"
                               "web.static = public_html\n"
                               "tub.port = tcp:1234\n"
                               "tub.location = tcp:h:1234\n" +
                               PLACEHOLDERS +
                               client_sections("2", "4", "5", "true", "#storage_dir =", "true");
  EXPECT_EQ(slurp(dir / "varno.cfg"), expected);
  // The introducer's reference is a secret: it is not in varno.cfg.
  EXPECT_EQ(slurp(dir / "varno.cfg").find("swiss"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "varno-client.tac"));
}

TEST(CreateNode, TheConfigurationIsWrittenDurablyAndLast) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "node";
  std::vector<std::string> changes;
  {
    // The recorder logs file operations while it lives; summary(dir) is read inside this scope and
    // gives paths relative to dir, with temporary name suffixes shown as '*'.
    ferrowind::testing::DiskChangeRecorder recorder;
    ASSERT_EQ(invoke({"create-node", "--hostname=h", "--introducer=pb://t@h:1/s", dir.string()})
                  .exit_code,
              0);
    changes = recorder.summary(dir);
  }
  // Whole files under new names, flushed, renamed into place: a crash leaves the old state
  // or the complete file, never part of one.
  std::vector<std::string> config_changes;
  // Keeps only operations on varno.cfg; exactly these three show the file is written once under a
  // temporary name and never edited in place.
  for (const auto& change : changes) {
    if (change.find("varno.cfg") != std::string::npos) config_changes.push_back(change);
  }
  EXPECT_EQ(config_changes, (std::vector<std::string>{"write varno.cfg.tmp-*",
                                                       "sync varno.cfg.tmp-*",
                                                       "rename varno.cfg.tmp-* varno.cfg"}));
  ASSERT_FALSE(changes.empty());
  // The directory sync comes last and the varno.cfg rename just before it, so the configuration is
  // the final file to appear and its rename is made durable.
  EXPECT_EQ(changes.back(), "sync_directory .");
  EXPECT_EQ(changes[changes.size() - 2], "rename varno.cfg.tmp-* varno.cfg");
  // The marker and the introducer list came before it, the same way.
  auto at = [&](const std::string& line) {
    // Index of the first match, or changes.size() when absent, so a missing rename makes the
    // EXPECT_LT below fail instead of passing.
    return std::find(changes.begin(), changes.end(), line) - changes.begin();
  };
  EXPECT_LT(at("rename varno-client.tac.tmp-* varno-client.tac"),
            at("rename varno.cfg.tmp-* varno.cfg"));
  EXPECT_LT(at("rename private/introducers.yaml.tmp-* private/introducers.yaml"),
            at("rename varno.cfg.tmp-* varno.cfg"));
}

// --hostname without --port picks a port itself; the same number must be in both the listener and
// the advertised location, and it must not be 0.
TEST(CreateNode, HostnameGetsOneFreshPortForListenerAndLocation) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "node";
  ASSERT_EQ(invoke({"create-node", "--hostname=myhost", dir.string()}).exit_code, 0);
  const std::string text = slurp(dir / "varno.cfg");
  std::smatch port;
  std::smatch location;
  // Anchoring on newlines keeps the pattern from matching a commented-out or differently named
  // key.
  ASSERT_TRUE(std::regex_search(text, port, std::regex("\ntub\\.port = tcp:([0-9]+)\n"))) << text;
  ASSERT_TRUE(std::regex_search(text, location,
                                std::regex("\ntub\\.location = tcp:myhost:([0-9]+)\n")));
  EXPECT_EQ(port[1].str(), location[1].str());
  EXPECT_NE(port[1].str(), "0");
}

TEST(CreateNode, StorageAndHelperOptionsSetTheirLines) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> lines;
  };
  // Each case pairs options with the whole lines they must produce; the share counts show leading
  // zeros are dropped, 007 becoming 7, and --webport=NONE leaves an empty value after "web.port =
  // ".
  const Case cases[] = {
      {{"--storage-dir=/srv/s"}, {"storage_dir = /srv/s", "enabled = true"}},
      {{"--no-storage"}, {"enabled = false", "#storage_dir ="}},
      {{"--helper"}, {"enabled = true"}},
      {{"--webport=NONE"}, {"web.port = "}},
      {{"--listen=none"}, {"tub.port = disabled", "tub.location = disabled"}},
      {{"--shares-needed=007", "--shares-total=010"}, {"shares.needed = 7", "shares.total = 10"}},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    const fs::path dir = scratch.path() / "node";
    std::vector<std::string> args = {"create-node"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Runs with --listen=none get no --hostname; every other case gets --hostname=h so the
    // listener lines can be filled in.
    if (std::find(c.options.begin(), c.options.end(), "--listen=none") == c.options.end()) {
      args.push_back("--hostname=h");
    }
    args.push_back(dir.string());
    auto result = invoke(args);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::string text = slurp(dir / "varno.cfg");
    for (const auto& line : c.lines) EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  }
  // Without --no-storage storage is on; without --helper the helper is off.
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "node";
  ASSERT_EQ(invoke({"create-node", "--hostname=h", dir.string()}).exit_code, 0);
  const std::string text = slurp(dir / "varno.cfg");
  // Searched together with the heading and comment, because a bare "enabled = ..." line occurs in
  // both [storage] and [helper].
  EXPECT_NE(text.find("[storage]\n# Shall this node provide storage service to the grid?\n"
                      "enabled = true\n"),
            std::string::npos);
  EXPECT_NE(text.find("[helper]\n# Shall this node run a helper service that clients can use?\n"
                      "enabled = false\n"),
            std::string::npos);
}

// create-client turns storage and the helper off, disables the listener and uses shares 3, 7 and
// 10; given no introducer or nickname, it prints two reminders and writes no introducers.yaml.
TEST(CreateClient, WritesAClientWithoutStorageOrListener) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "client";
  auto result = invoke({"create-client", "--webport=NONE", dir.string()});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  const std::string expected = std::string(HEADER) +
                               "[node]\n"
                               "nickname = \n"
                               "reveal-IP-address = true\n"
                               "web.port = \n"
                               "web.static = public_html\n"
                               "tub.port = disabled\n"
                               "tub.location = disabled\n" +
                               PLACEHOLDERS +
                               client_sections("3", "7", "10", "false", "#storage_dir =", "false");
  EXPECT_EQ(slurp(dir / "varno.cfg"), expected);
  EXPECT_EQ(result.out, "Node created in '" + dir.string() +
                            "'\n"
                            " Please add introducers to '" +
                            (dir / "private" / "introducers.yaml").string() +
                            "'!\n"
                            " The node cannot connect to a grid without it.\n"
                            " Please set [node]nickname= in '" +
                            (dir / "varno.cfg").string() + "'\n");
  EXPECT_FALSE(fs::exists(dir / "private" / "introducers.yaml"));
}

TEST(CreateClient, ThePrivateDirectoryIsOwnerOnlyWithItsNotice) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "client";
  ::mode_t old = ::umask(0);  // even a permissive umask must not widen it
  auto result = invoke({"create-client", dir.string()});
  ::umask(old);
  ASSERT_EQ(result.exit_code, 0);
  // Only the permission bits are compared; with umask 0 in effect, 0700 shows the mode is set
  // explicitly rather than left to the umask.
  struct stat info {};
  ASSERT_EQ(::stat((dir / "private").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(dir / "private" / "README"));
}

TEST(CreateClient, TheIntroducerReferenceReadsBackFromIntroducersYaml) {
  // Each reference must survive writing and come back unchanged through both the raw YAML parser
  // and the node's own configuration reader.
  const std::string furls[] = {
      "pb://tubid@tcp:127.0.0.1:1234/swissnum",
      // Characters that YAML would otherwise read as structure, a type or a comment.
      "pb://a@b:1/c: #d, [e] {f} 'g' \"h\" \\i",
      "true",
      "pb://t@h:1/\xc3\xa9t\xc3\xa9",
  };
  for (const auto& furl : furls) {
    ScratchDir scratch;
    const fs::path dir = scratch.path() / "client";
    ASSERT_EQ(invoke({"create-client", "--introducer=" + furl, dir.string()}).exit_code, 0);
    const std::string yaml = slurp(dir / "private" / "introducers.yaml");
    // Non-ASCII input must be escaped inside the quoted scalar, so the file itself holds only
    // ASCII bytes.
    for (unsigned char c : yaml) EXPECT_LT(c, 0x80) << "not ASCII: " << yaml;
    auto read = config::parse_introducers_yaml(yaml, "introducers.yaml");
    ASSERT_EQ(read.size(), 1u) << yaml;
    EXPECT_EQ(read.at("default"), furl) << yaml;
    // The node reads its own new configuration without complaint.
    config::Config cfg = config::read_config(dir, "client.port", {}, config::client_valid_config());
    EXPECT_EQ(config::read_introducer_configuration(cfg).at("default").furl, furl);
  }
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "client";
  ASSERT_EQ(invoke({"create-client", "--introducer=pb://t@h:1/s", dir.string()}).exit_code, 0);
  // Exact layout for a plain reference: key and value both double-quoted, indented by two and four
  // spaces.
  EXPECT_EQ(slurp(dir / "private" / "introducers.yaml"),
            "introducers:\n  \"default\":\n    furl: \"pb://t@h:1/s\"\n");
}

// The nickname holds '%' and "%(x)s", which any interpolation by the reader would alter, plus
// non-ASCII bytes; it must read back unchanged.
TEST(CreateClient, ValuesReadBackAsGiven) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "client";
  const std::string nickname = "100% %(x)s b\xc3\xa9";
  ASSERT_EQ(invoke({"create-client", "--nickname=" + nickname, dir.string()}).exit_code, 0);
  config::Config cfg = config::read_config(dir, "client.port", {}, config::client_valid_config());
  EXPECT_EQ(cfg.nickname(), nickname);
  // Defaults for a client with no options: ten total shares and storage disabled.
  EXPECT_EQ(cfg.get_config("client", "shares.total"), "10");
  EXPECT_EQ(cfg.get_config("storage", "enabled"), "false");
}

TEST(CreateNode, ValuesThatWouldBreakTheFileAreUsageErrors) {
  struct Case {
    std::string command;
    std::string option;
    std::string value;
    std::string message;
  };
  // Built with an explicit length so the NUL stays inside the value instead of ending it.
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {"create-client", "nickname", "a\nb", "--nickname must not contain a line break or NUL character"},
      {"create-client", "nickname", "a\rb", "--nickname must not contain a line break or NUL character"},
      {"create-client", "nickname", nul, "--nickname must not contain a line break or NUL character"},
      {"create-client", "nickname", "\xff\xfe", "--nickname must be UTF-8 text"},
      {"create-client", "introducer", "pb://x\n[storage]", "--introducer must not contain a line break or NUL character"},
      {"create-client", "webport", "tcp:1\nx", "--webport must not contain a line break or NUL character"},
      {"create-node", "location", "tcp:h:1\n[helper]", "--location must not contain a line break or NUL character"},
      {"create-node", "storage-dir", "/srv/a\nb", "--storage-dir must not contain a line break or NUL character"},
      {"create-introducer", "location", "tcp:h:1\nx", "--location must not contain a line break or NUL character"},
  };
  // Each value would break the line-based file if written, so the command must stop with exit 1
  // before creating the directory.
  for (const auto& c : cases) {
    ScratchDir scratch;
    const fs::path dir = scratch.path() / "node";
    std::vector<std::string> args = {c.command, "--" + c.option + "=" + c.value};
    // Location cases also get --port, and other create-node cases get --hostname, so the tested
    // value is the only fault in each run.
    if (c.option == "location") args.push_back("--port=tcp:1");
    if (c.command == "create-node" && c.option != "location") args.push_back("--hostname=h");
    args.push_back(dir.string());
    auto result = invoke(args);
    EXPECT_EQ(result.exit_code, 1) << c.option;
    // The usage message is the last line of standard output, after "varno:" and two spaces.
    EXPECT_EQ(last_line(result.out), "varno:  " + c.message);
    EXPECT_FALSE(fs::exists(dir)) << "nothing is written for a refused value";
  }
}

TEST(CreateNode, ShareCountsMustBeIntegers) {
  for (const char* name : {"shares-needed", "shares-happy", "shares-total"}) {
    // Empty, fractional and negative counts are all refused; the target path never exists, so
    // validation must happen before any directory is touched.
    for (const char* value : {"x", "", "1.5", "-1"}) {
      auto result = invoke({"create-node", "--hostname=h", std::string("--") + name + "=" + value,
                            "/nonexistent/never-made"});
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(last_line(result.out), std::string("varno:  --") + name + " must be an integer");
    }
  }
}

// All three commands refuse with the same text on standard error and print nothing on standard
// output.
TEST(CreateNode, ANonEmptyDirectoryIsRefusedAndLeftAlone) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "node";
  scratch.write("node/precious", "keep me");
  const std::string expected_err = "The base directory '" + dir.string() +
                                   "' is not empty.\n"
                                   "To avoid clobbering anything, I am going to quit now.\n"
                                   "Please use a different directory, or empty this one.\n";
  const std::vector<std::string> commands[] = {
      {"create-node", "--listen=none", dir.string()},
      {"create-client", dir.string()},
      {"create-introducer", "--listen=none", dir.string()},
  };
  for (const auto& command : commands) {
    auto result = invoke(command);
    EXPECT_EQ(result.exit_code, -1) << command[0];
    EXPECT_EQ(result.err, expected_err);
    EXPECT_EQ(result.out, "");
  }
  // The shell sees -1 as 255.
  auto binary = run_varno({"create-client", dir.string()});
  EXPECT_EQ(binary.exit_code, 255);
  EXPECT_EQ(binary.err, expected_err);
  std::vector<std::string> names;
  // Afterwards the directory holds only the original file with its content, so no partial node was
  // left behind.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"precious"});
  EXPECT_EQ(slurp(dir / "precious"), "keep me");
}

TEST(CreateNode, AnEmptyExistingDirectoryIsUsed) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "node";
  fs::create_directories(dir);
  EXPECT_EQ(invoke({"create-client", dir.string()}).exit_code, 0);
  EXPECT_TRUE(fs::exists(dir / "varno.cfg"));
}

// A missing parent is not created and its message carries the system error text; a plain file at
// the path gets its own message; both exit 1, unlike the -1 for a non-empty directory.
TEST(CreateNode, AMissingParentOrAFileInTheWayFailsPlainly) {
  ScratchDir scratch;
  auto missing = invoke({"create-client", (scratch.path() / "no" / "node").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Unable to create the base directory '" +
                             (scratch.path() / "no" / "node").string() +
                             "': No such file or directory\n");
  scratch.write("file", "x");
  auto file = invoke({"create-client", (scratch.path() / "file").string()});
  EXPECT_EQ(file.exit_code, 1);
  EXPECT_EQ(file.err,
            "The base directory '" + (scratch.path() / "file").string() + "' is not a directory.\n");
}

// An introducer gets only [node] and the placeholders: no client, storage or helper sections, an
// empty web port, and its own .tac marker instead of the client one.
TEST(CreateIntroducer, WritesTheNodeSectionOnly) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "intro";
  auto result = invoke({"create-introducer", "--port=tcp:5555:interface=127.0.0.1",
                        "--location=tcp:127.0.0.1:5555", dir.string()});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "Introducer created in '" + dir.string() + "'\n");
  EXPECT_EQ(slurp(dir / "varno.cfg"), std::string(HEADER) +
                                          "[node]\n"
                                          "nickname = \n"
                                          "reveal-IP-address = true\n"
                                          "web.port = \n"
                                          "web.static = public_html\n"
                                          "tub.port = tcp:5555:interface=127.0.0.1\n"
                                          "tub.location = tcp:127.0.0.1:5555\n" +
                                          PLACEHOLDERS);
  EXPECT_TRUE(fs::exists(dir / "varno-introducer.tac"));
  EXPECT_FALSE(fs::exists(dir / "varno-client.tac"));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "private").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The introducer reads it with the common table.
  EXPECT_NO_THROW(config::read_config(dir, "client.port"));
}

TEST(CreateIntroducer, HideIpWritesTheConnectionsSection) {
  ScratchDir scratch;
  // With Tor support (always built in) tcp hints go through Tor.
  const fs::path tor_dir = scratch.path() / "intro-tor";
  ASSERT_EQ(invoke({"create-introducer", "--hide-ip", "--listen=none", tor_dir.string()}).exit_code, 0);
  EXPECT_NE(slurp(tor_dir / "varno.cfg").find("[connections]\ntcp = tor\n\n[node]\n"), std::string::npos);
  // A build with I2P but no Tor disables them.
  config::set_privacy_support_for_testing({.tor = false, .i2p = true});
  const fs::path dir = scratch.path() / "intro";
  int exit_code = invoke({"create-introducer", "--hide-ip", "--listen=none", dir.string()}).exit_code;
  config::set_privacy_support_for_testing({});
  ASSERT_EQ(exit_code, 0);
  // Without Tor, tcp is set to disabled instead of tor, and reveal-IP-address is still false.
  EXPECT_EQ(slurp(dir / "varno.cfg"), std::string(HEADER) +
                                          "[connections]\n"
                                          "tcp = disabled\n"
                                          "\n"
                                          "[node]\n"
                                          "nickname = \n"
                                          "reveal-IP-address = false\n"
                                          "web.port = \n"
                                          "web.static = public_html\n"
                                          "tub.port = disabled\n"
                                          "tub.location = disabled\n" +
                                          PLACEHOLDERS);
}


}  // namespace
}  // namespace ferrowind::scripts

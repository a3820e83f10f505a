/*
 * These tests check the node configuration: reading varno.cfg from a node directory or from a
 * string, case-insensitive lookup, [DEFAULT] values and %-interpolation, and refusal of unknown
 * sections, unknown keys and old-style files. set_config must validate first, then rewrite the
 * whole file by way of a temporary file, so that a failed or killed write leaves the old file and
 * the old values whole. Files under private/ must be created owner-only, and directories made by
 * create_node_dir must be flushed before the first write.
 */
#include "ferrowind/config/config.hpp"
#include "support/disk_change_recorder.hpp"

#include "temp_node_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace ferrowind::config {
namespace {

using testing::failure_text;
using testing::TempNodeDir;

// Only the permission bits are kept; the 07777 mask drops the file-type bits, so results compare
// directly with 0600 or 0700.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The names are sorted because directory iteration has no fixed order. Tests compare the list to
// check that no temporary file is left behind.
std::vector<std::string> directory_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ConfigTest : public ::testing::Test {
 protected:
  // Reads the real varno.cfg in the temporary directory. The empty list means no old-style file is
  // exempt.
  Config read(const ValidConfiguration& valid = client_valid_config()) {
    return read_config(dir.path(), "client.port", {}, valid);
  }
  std::string cfg_path() const { return (dir.path() / "varno.cfg").string(); }

  TempNodeDir dir;
};

TEST_F(ConfigTest, MissingFileIsAnEmptyConfiguration) {
  Config config = read();
  EXPECT_EQ(config.nickname(), "<unspecified>");
  EXPECT_EQ(config.config_path(), dir.path() / "varno.cfg");
  EXPECT_EQ(config.portnum_fname(), dir.path() / "client.port");
  EXPECT_EQ(config.get_config("node", "web.port", "none"), "none");
  EXPECT_EQ(config.try_get_config("node", "web.port"), std::nullopt);
}

TEST_F(ConfigTest, NodeDirectoryIsMadeAbsoluteWithHomeExpanded) {
  // If HOME is unset, the expected home falls back to "/".
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/";
  // The ".." is folded away and the trailing slash dropped, so "~/some/../node/" becomes
  // HOME/node.
  Config config = config_from_string("~/some/../node/", "client.port", "");
  EXPECT_EQ(config.get_config_path(), std::filesystem::path(home) / "node");
  EXPECT_EQ(config.get_private_path("secret"), std::filesystem::path(home) / "node/private/secret");
  EXPECT_EQ(absolute_expanded_path("~root/x/"), std::filesystem::path("/root/x"));
  EXPECT_EQ(expand_user("~"), std::filesystem::path(home));
  EXPECT_EQ(expand_user("~/x"), std::filesystem::path(home) / "x");
  EXPECT_EQ(expand_user("~root"), std::filesystem::path("/root"));
  // An unknown user leaves the tilde in place. A tilde that is not at the start is never expanded
  // (next line), and the unexpanded path is later made absolute against the working directory.
  EXPECT_EQ(expand_user("~no-such-user-here/y"), std::filesystem::path("~no-such-user-here/y"));
  EXPECT_EQ(expand_user("a/~/b"), std::filesystem::path("a/~/b"));
  EXPECT_EQ(absolute_expanded_path("~no-such-user-here/x"),
            std::filesystem::current_path() / "~no-such-user-here/x");
  Config relative = config_from_string("rel", "client.port", "");
  EXPECT_EQ(relative.get_config_path("a", "b"), std::filesystem::current_path() / "rel/a/b");
}

TEST_F(ConfigTest, ValuesAreReadCaseInsensitivelyAndFurlsWithHashAreRefused) {
  dir.write("varno.cfg",
            "[node]\nnickname = a # b\nReveal-IP-Address = False\n"
            "[client]\nhelper.furl = pb://x#y\nintroducer.furl = pb://ok\n");
  Config config = read();
  // " # b" stays part of the value, so an inline '#' does not start a comment.
  EXPECT_EQ(config.nickname(), "a # b");
  EXPECT_FALSE(config.get_config_bool("node", "reveal-ip-address", true));
  // Option names match in any case, and "False" in any case reads as false.
  EXPECT_FALSE(config.get_config_bool("node", "REVEAL-IP-ADDRESS"));
  EXPECT_EQ(config.get_config("client", "introducer.furl"), "pb://ok");
  EXPECT_EQ(failure_text<UnescapedHashError>([&] { config.get_config("client", "helper.furl"); }),
            "The configuration entry '[client]helper.furl = pb://<redacted>' contained an "
            "unescaped '#' character.");
  // A default does not help here, because the entry exists and its value is checked.
  EXPECT_THROW(config.get_config("client", "helper.furl", "default"), UnescapedHashError);
}

TEST_F(ConfigTest, MissingEntriesAndBadBooleans) {
  dir.write("varno.cfg", "[storage]\nenabled = maybe\n");
  Config config = read();
  EXPECT_EQ(failure_text<MissingConfigEntry>([&] { config.get_config("node", "web.port"); }),
            "'" + cfg_path() + "' is missing the [node]web.port entry");
  EXPECT_EQ(failure_text<ConfigValueError>([&] { config.get_config_bool("storage", "enabled", true); }),
            cfg_path() + " [storage]enabled: Not a boolean: maybe");
  // Defaults are returned as given, so only values found in the file are parsed as booleans.
  EXPECT_TRUE(config.get_config_bool("storage", "readonly", true));  // defaults are not checked
  Config in_memory = config_from_string(dir.path(), "client.port", "");
  EXPECT_EQ(failure_text<MissingConfigEntry>([&] { in_memory.get_config("node", "x"); }),
            "'<string>' is missing the [node]x entry");
}

TEST_F(ConfigTest, ItemsIncludeDefaultsAndInterpolation) {
  // Worked case: enabled = %(x)s becomes "yes". The [sftpd] items list its own key first, then the
  // [DEFAULT] keys in file order.
  dir.write("varno.cfg", "[DEFAULT]\nenabled = %(x)s\nx = yes\n[helper]\n[sftpd]\nport = tcp:1\n");
  Config config = read(ValidConfiguration::everything());
  EXPECT_EQ(config.items("sftpd"),
            (Config::Items{{"port", "tcp:1"}, {"enabled", "yes"}, {"x", "yes"}}));
  // For a missing section, a given default list stands in for it; with no default, reading it
  // raises.
  EXPECT_EQ(config.items("nosuch", {{"k", "v"}}), (Config::Items{{"k", "v"}}));
  EXPECT_EQ(failure_text<MissingConfigEntry>([&] { config.items("nosuch"); }),
            "'" + cfg_path() + "' is missing the [nosuch] section");
}

TEST_F(ConfigTest, UnknownSectionsAndKeysStopTheRead) {
  dir.write("varno.cfg", "[node]\nnickname = n\n[nosuch]\n");
  EXPECT_EQ(failure_text<UnknownConfigError>([&] { read(); }),
            "'" + cfg_path() + "' contains unknown section [nosuch]");
  // NickName is accepted because matching ignores case, and the unknown key is reported in lower
  // case.
  dir.write("varno.cfg", "[node]\nNickName = n\nTub.Prot = 1\n");
  EXPECT_EQ(failure_text<UnknownConfigError>([&] { read(); }),
            "'" + cfg_path() + "' section [node] contains unknown option 'tub.prot'");
  // With config_from_string's default validation, [client] is refused, even though the fixture's
  // client validation accepts it.
  EXPECT_EQ(failure_text<UnknownConfigError>([&] {
              config_from_string(dir.path(), "client.port", "[client]\nshares.needed = 2\n");
            }),
            "'<string>' contains unknown section [client]");
  // [DEFAULT] keys count as keys of every section.
  EXPECT_THROW(config_from_string(dir.path(), "client.port", "[DEFAULT]\nfoo = 1\n[node]\n"),
               UnknownConfigError);
}

TEST_F(ConfigTest, PluginSectionsAreClientOnly) {
  const char* text =
      "[storageclient.plugins.anything]\nwhatever = 1\n"
      "[storageserver.plugins.other]\nAny-Key = x\n";
  // Client validation accepts any section named storageclient.plugins.<name> or
  // storageserver.plugins.<name> with any keys; the common validation refuses them.
  EXPECT_NO_THROW(config_from_string(dir.path(), "client.port", text, client_valid_config()));
  EXPECT_EQ(failure_text<UnknownConfigError>(
                [&] { config_from_string(dir.path(), "client.port", text, common_valid_config()); }),
            "'<string>' contains unknown section [storageclient.plugins.anything]");
  // The bare prefix without a plugin name does not count as a plugin section.
  EXPECT_THROW(config_from_string(dir.path(), "client.port", "[storageclient.plugins]\nx = 1\n",
                                  client_valid_config()),
               UnknownConfigError);
}

TEST_F(ConfigTest, OldConfigFilesAreRefusedUnlessGeneratedByTheNodeKind) {
  dir.write("webport", "8080");
  dir.write("introducer.furl", "pb://x");
  std::string expected = "Found pre-Varno-PELM-v1.3 configuration file(s):\n'" +
                         (dir.path() / "webport").string() + "'\n'" +
                         (dir.path() / "introducer.furl").string() +
                         "'\nSee docs/historical/configuration.rst.";
  // The two file names may come in either order, so the test checks each piece and the total
  // length instead of the whole string.
  std::string text = failure_text<OldConfigError>([&] { read(); });
  // Both files, one per line, in any order.
  EXPECT_NE(text.find("(s):\n"), std::string::npos);
  EXPECT_NE(text.find("\n'" + (dir.path() / "webport").string() + "'\n"), std::string::npos);
  EXPECT_NE(text.find("\n'" + (dir.path() / "introducer.furl").string() + "'\n"), std::string::npos);
  EXPECT_EQ(text.size(), expected.size());
  std::filesystem::remove(dir.path() / "webport");
  // The names passed as the third argument are exempt. Once webport is removed, only the exempt
  // introducer.furl is left and the read succeeds.
  EXPECT_NO_THROW(read_config(dir.path(), "client.port", {"introducer.furl"}));
}

TEST_F(ConfigTest, SetConfigRewritesTheFileWithValuesAsRead) {
  // Worked case for the rewrite below: the comment is dropped, [DEFAULT] is folded into each
  // section, and values are written as read, with '%' doubled. So "100%% %(base)s" reads as "100%
  // /srv" and is written back as "100%% /srv". The new value "tcp:0 50% %(base)s" is written as
  // "tcp:0 50%% %%(base)s", and the new [client] section is appended last.
  dir.write("varno.cfg",
            "# a comment that the rewrite drops\n"
            "[DEFAULT]\nbase = /srv\n"
            "[node]\nnickname = 100%% %(base)s\n"
            "[storage]\nstorage_dir = %(base)s/shares\n");
  Config config = read(ValidConfiguration::everything());
  // The key is given as "Web.Port" but is stored and written in lower case.
  config.set_config("node", "Web.Port", "tcp:0 50% %(base)s");
  config.set_config("client", "shares.needed", "2");
  EXPECT_EQ(dir.read("varno.cfg"),
            "[node]\nnickname = 100%% /srv\nbase = /srv\nweb.port = tcp:0 50%% %%(base)s\n\n"
            "[storage]\nstorage_dir = /srv/shares\nbase = /srv\n\n"
            "[client]\nshares.needed = 2\n\n");
  EXPECT_EQ(config.get_config("node", "web.port"), "tcp:0 50% %(base)s");  // stored literally
  EXPECT_EQ(config.nickname(), "100% /srv");
  Config reread = read(ValidConfiguration::everything());
  // Reading the rewritten file back gives the same items as the config in memory, so the doubled
  // '%' round-trips.
  EXPECT_EQ(reread.items("node"), config.items("node"));
  EXPECT_EQ(reread.get_config("storage", "storage_dir"), "/srv/shares");

  config.set_config("node", "nickname", "renamed");
  EXPECT_EQ(config.nickname(), "renamed");
}

TEST_F(ConfigTest, SetConfigValidatesBeforeItAdoptsAnything) {
  dir.write("varno.cfg", "[node]\nnickname = old\n");
  Config config = read();
  const std::string before = dir.read("varno.cfg");
  // Checks that a refused set_config changed nothing: the file, the value in memory, and the
  // directory, where a leftover temporary file would show up.
  auto unchanged = [&] {
    EXPECT_EQ(dir.read("varno.cfg"), before);
    EXPECT_EQ(config.get_config("node", "nickname"), "old");
    EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"varno.cfg"});
  };
  EXPECT_EQ(failure_text<UnknownConfigError>([&] { config.set_config("nosuch", "k", "v"); }),
            "'" + cfg_path() + "' contains unknown section [nosuch]");
  unchanged();
  // Keys with a newline or '=', the [DEFAULT] section, and an unescaped '#' in a furl are all
  // refused before any write.
  EXPECT_THROW(config.set_config("node", "nickname\n[evil]\nx", "v"), ConfigValueError);
  EXPECT_THROW(config.set_config("node", "nick=name", "v"), ConfigValueError);
  EXPECT_THROW(config.set_config("DEFAULT", "nickname", "v"), ConfigValueError);
  EXPECT_EQ(failure_text<UnescapedHashError>([&] { config.set_config("client", "helper.furl", "pb://a#b"); }),
            "The configuration entry '[client]helper.furl = pb://<redacted>' contained an "
            "unescaped '#' character.");
  unchanged();
  // A value cannot smuggle in a section: its lines stay continuation lines.
  config.set_config("node", "nickname", "two\n[evil]\nlines");
  EXPECT_EQ(read().get_config("node", "nickname"), "two\n[evil]\nlines");
}

TEST_F(ConfigTest, SetConfigWithoutFileOnlyChangesMemory) {
  // A config made from a string has no file, so set_config changes only memory and the directory
  // stays empty.
  Config config = config_from_string(dir.path(), "client.port", "[node]\nnickname = a\n");
  config.set_config("node", "nickname", "b");
  EXPECT_EQ(config.nickname(), "b");
  EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{});
}

// A write that fails part-way (here: the file-size limit is hit while the new file is
// written) must leave the old file and the old configuration in place.
TEST_F(ConfigTest, FailedWriteLeavesOldFileAndOldConfiguration) {
  dir.write("varno.cfg", "[node]\nnickname = old\n");
  Config config = read();
  const std::string before = dir.read("varno.cfg");
  std::string big(100000, 'n');

  // The soft file-size limit drops to 50000 bytes, under the 100000-byte nickname. SIGXFSZ is
  // ignored, so the oversized write fails with "File too large" instead of killing the test
  // process.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 50000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string text;
  try {
    config.set_config("node", "nickname", big);
  } catch (const ConfigError& error) {
    text = error.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous_handler);

  EXPECT_EQ(text, "Unable to write '" + cfg_path() + "': File too large");
  EXPECT_EQ(dir.read("varno.cfg"), before);
  EXPECT_EQ(config.get_config("node", "nickname"), "old");
  EXPECT_EQ(config.nickname(), "old");
  EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"varno.cfg"});  // no temporary left
  // With the limit restored, the same write succeeds, so the earlier failure came only from the
  // limit.
  config.set_config("node", "nickname", big);
  EXPECT_EQ(read().nickname(), big);
}

// A process killed at any moment of set_config leaves either the old file or the new one.
TEST_F(ConfigTest, KilledWriterLeavesOldOrNewFileNeverAMix) {
  // Values of tens of kilobytes make each write take long enough for a kill to land in the middle
  // of one.
  const std::string value_a(60000, 'a');
  const std::string value_b(90000, 'b');
  dir.write("varno.cfg", "[node]\nnickname = " + value_a + "\n");
  // A fixed seed makes the kill delays, up to 0.2 s, repeat from run to run.
  std::mt19937 random(12345);
  int saw_a = 0;
  int saw_b = 0;
  for (int round = 0; round < 16; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child starts with value_b (i = 0) and alternates forever; only the SIGKILL ends it.
    if (child == 0) {
      Config config = read_config(dir.path(), "client.port");
      for (int i = 0;; ++i) config.set_config("node", "nickname", i % 2 ? value_a : value_b);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 200000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string nickname = read_config(dir.path(), "client.port").nickname();
    // A torn or mixed file would give a nickname that matches neither value.
    ASSERT_TRUE(nickname == value_a || nickname == value_b) << "round " << round << ": "
                                                            << nickname.size() << " bytes";
    (nickname == value_a ? saw_a : saw_b)++;
  }
  // Rounds killed between creating and renaming a temporary leave it behind.
  RecordProperty("temporaries_left", static_cast<int>(directory_names(dir.path()).size() - 1));
  // saw_a is recorded, not asserted, because which value survives depends on timing.
  RecordProperty("saw_a", saw_a);
  EXPECT_EQ(saw_a + saw_b, 16);
}

TEST_F(ConfigTest, PrivateFilesAreReadStrippedAndCreatedOwnerOnly) {
  create_node_dir(dir.path());
  Config config = read();
  EXPECT_EQ(failure_text<MissingConfigEntry>([&] { config.get_private_config("secret"); }),
            "The required configuration file '" + (dir.path() / "private/secret").string() +
                "' is missing.");
  // A fallback is returned without creating the file.
  EXPECT_EQ(config.get_private_config("secret", "fallback"), "fallback");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "private/secret"));

  // The returned value is stripped, but the file keeps the raw text and gets mode 0600.
  EXPECT_EQ(config.get_or_create_private_config("secret", "  made\n"), "made");
  EXPECT_EQ(dir.read("private/secret"), "  made\n");
  EXPECT_EQ(mode_of(dir.path() / "private/secret"), 0600u);
  // An existing file wins over the new default.
  EXPECT_EQ(config.get_or_create_private_config("secret", "other"), "made");  // kept

  int calls = 0;
  // The generator is called only when the file is missing, and the counter proves it ran once.
  auto make = [&] {
    ++calls;
    return std::string("generated\n");
  };
  EXPECT_EQ(config.get_or_create_private_config("convergence", make), "generated");
  EXPECT_EQ(config.get_or_create_private_config("convergence", make), "generated");
  EXPECT_EQ(calls, 1);
  // With no default and no file, the call raises instead of creating anything.
  EXPECT_THROW(config.get_or_create_private_config("absent"), MissingConfigEntry);

  ::chmod((dir.path() / "private/secret").c_str(), 0644);
  // Writing over a file set to 0644 makes it 0600 again.
  config.write_private_config("secret", "replaced\n");
  EXPECT_EQ(config.get_private_config("secret"), "replaced");
  EXPECT_EQ(mode_of(dir.path() / "private/secret"), 0600u);
}

TEST_F(ConfigTest, NodeDirectoryFilesAndTheirFailures) {
  Config config = read();
  // The result is optional and nullopt when the file is missing, unless the second argument
  // requires the file.
  EXPECT_EQ(config.get_config_from_file("node.url"), std::nullopt);
  EXPECT_EQ(failure_text<MissingConfigEntry>([&] { config.get_config_from_file("node.url", true); }),
            "The required configuration file '" + (dir.path() / "node.url").string() +
                "' is missing.");
  config.write_config_file("node.url", "http://127.0.0.1:3456/\n");
  // The trailing newline is stripped on read.
  EXPECT_EQ(config.get_config_from_file("node.url"), "http://127.0.0.1:3456/");
  // A write that fails is logged, not raised.
  testing::LogCapture log;
  EXPECT_NO_THROW(config.write_config_file("no/such/dir/file", "x"));
  // The failed write shows up only as this one log message, with the path and the system error
  // text.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Unable to write config file '" +
                                                     (dir.path() / "no/such/dir/file").string() +
                                                     "': No such file or directory"});
  std::filesystem::create_directory(dir.path() / "a_directory");
  // A path that names a directory raises ConfigError.
  EXPECT_THROW(config.get_config_from_file("a_directory"), ConfigError);
}

TEST_F(ConfigTest, CreateNodeDirMakesPrivateDirectoryOnce) {
  std::filesystem::path node = dir.path() / "deep/node";
  // With umask 0, the 0700 checked below must come from create_node_dir itself, not from the
  // umask.
  mode_t old_umask = ::umask(0);
  create_node_dir(node, "readme text\n");
  ::umask(old_umask);
  EXPECT_EQ(mode_of(node / "private"), 0700u);
  std::ifstream readme(node / "private/README");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(readme), {}), "readme text\n");

  std::filesystem::remove(node / "private/README");
  create_node_dir(node, "other\n");
  // Because private/ already exists, the call changes nothing, so README is not made again.
  EXPECT_FALSE(std::filesystem::exists(node / "private/README"));  // existing private/ is left alone
  create_node_dir(dir.path() / "default");
  // With no README text given, the default PRIV_README is written.
  EXPECT_EQ(dir.read("default/private/README"), PRIV_README);
}

// The directories made for a new node are flushed into their parents before the first
// secret is written inside private/, so a crash cannot keep the file and lose its directory.
TEST_F(ConfigTest, CreateNodeDirFlushesEachNewDirectoryIntoItsParent) {
  const std::filesystem::path node = dir.path() / "deep/node";
  ferrowind::testing::DiskChangeRecorder recorder;
  create_node_dir(node, "readme text\n");
  const std::vector<std::string> changes = recorder.summary(dir.path());
  // Gives the index of the first matching change, or the size of the list when there is none, so
  // "less than size" means the change happened.
  auto at = [&](const std::string& line) {
    return std::find(changes.begin(), changes.end(), line) - changes.begin();
  };
  // Index of the first file write, which the syncs of every new directory must come before.
  const auto first_write = std::find_if(changes.begin(), changes.end(), [](const std::string& c) {
                             return c.starts_with("write ");
                           }) - changes.begin();
  const auto size = static_cast<std::ptrdiff_t>(changes.size());
  // "." is the temporary directory, which gains "deep", and "deep" gains "node". Each parent that
  // gained a new entry must be synced, and synced before the first write.
  for (const char* parent : {".", "deep", "deep/node"}) {
    SCOPED_TRACE(parent);
    const std::string line = std::string("sync_directory ") + parent;
    EXPECT_LT(at(line), size) << ::testing::PrintToString(changes);
    EXPECT_LT(at(line), first_write) << ::testing::PrintToString(changes);
  }
}

}  // namespace
}  // namespace ferrowind::config

/*
 * Checks the durable file helpers: write_file_durably writes to a uniquely named temporary, syncs
 * it, renames it onto the target and syncs the directory; publish_file moves an already written
 * file in the same way; read_file_if_exists reads a whole file up to a size limit. Each test works
 * in its own directory made by mkdtemp and removed afterwards, so the names() listing shows that
 * no temporary remains. A DiskChangeRecorder created before the calls it watches reports the
 * writes, syncs, renames and directory syncs below dir in the order they happened.
 */
#include "ferrowind/util/durable_file.hpp"

#include "support/disk_change_recorder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace ferrowind;
using util::IfExists;

class DurableFile : public ::testing::Test {
 protected:
  DurableFile() {
    std::string pattern = (fs::temp_directory_path() / "varno-durable-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and returns null on failure, which is why it gets the
    // string's writable buffer.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
  }
  ~DurableFile() override {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The mode is set explicitly after writing, so fixture files do not depend on the process umask.
  static void write(const fs::path& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, static_cast<fs::perms>(mode));
  }
  static mode_t mode_of(const fs::path& path) {
    // lstat reports a symbolic link's own mode rather than its target's; the mask keeps the
    // permission, setuid, setgid and sticky bits.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // The names in `dir`, to show that no temporary is left behind.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) found.insert(entry.path().filename());
    return found;
  }

  fs::path dir;
};

TEST_F(DurableFile, NewFileGetsExactlyTheModeAskedForWhateverTheUmask) {
  // The umask is tightened around the writes and restored before the checks, so the explicit modes
  // are shown to ignore it.
  const mode_t old_umask = ::umask(077);
  util::write_file_durably(dir / "public", "p", 0644);
  util::write_file_durably(dir / "secret", "s", 0600);
  util::write_file_durably(dir / "plain", "x");
  ::umask(old_umask);
  EXPECT_EQ(mode_of(dir / "public"), 0644u);
  EXPECT_EQ(mode_of(dir / "secret"), 0600u);
  // With no mode given, the usual rule applies: 0666 less the 077 umask is 0600.
  EXPECT_EQ(mode_of(dir / "plain"), 0600u);  // 0666 less the umask
  EXPECT_EQ(read(dir / "secret"), "s");
  EXPECT_EQ(names(), (std::set<std::string>{"public", "secret", "plain"}));
}

TEST_F(DurableFile, ReplacingKeepsTheOldModeUnlessOneIsGiven) {
  write(dir / "f", "old", 0640);
  // With no mode given, the replacement inherits the 0640 of the file it replaces.
  util::write_file_durably(dir / "f", "new");
  EXPECT_EQ(read(dir / "f"), "new");
  EXPECT_EQ(mode_of(dir / "f"), 0640u);
  util::write_file_durably(dir / "f", "newer", 0600);
  EXPECT_EQ(mode_of(dir / "f"), 0600u);
}

// Writers used to go through "<name>.tmp" opened without O_EXCL: a stale world-readable file
// there kept its mode for the private file, and a symbolic link there was followed.
TEST_F(DurableFile, StaleFileOrLinkAtTheOldFixedTemporaryNameChangesNothing) {
  // A stale regular file and a symbolic link sit at the old fixed temporary names, to show that
  // the writes neither use nor remove them.
  write(dir / "node.pem.tmp", "stale", 0644);
  write(dir / "elsewhere", "victim", 0644);
  fs::create_symlink(dir / "elsewhere", dir / "aliases.tmp");

  util::write_file_durably(dir / "node.pem", "key", 0600);
  util::write_file_durably(dir / "aliases", "a: b\n", 0600);

  EXPECT_EQ(read(dir / "node.pem"), "key");
  EXPECT_EQ(mode_of(dir / "node.pem"), 0600u);
  EXPECT_EQ(mode_of(dir / "aliases"), 0600u);
  // The symbolic link's target keeps its contents, so it was not written through.
  EXPECT_EQ(read(dir / "elsewhere"), "victim");
  EXPECT_EQ(read(dir / "node.pem.tmp"), "stale");
  EXPECT_TRUE(fs::is_symlink(dir / "aliases.tmp"));
  EXPECT_EQ(names(), (std::set<std::string>{"node.pem", "node.pem.tmp", "elsewhere", "aliases",
                                            "aliases.tmp"}));
}

TEST_F(DurableFile, ALinkAtTheTargetIsReplacedNotFollowed) {
  write(dir / "elsewhere", "victim", 0644);
  fs::create_symlink(dir / "elsewhere", dir / "target");
  // The rename replaces the link itself; the file it pointed to is left alone.
  util::write_file_durably(dir / "target", "mine", 0600);
  EXPECT_FALSE(fs::is_symlink(dir / "target"));
  EXPECT_EQ(read(dir / "target"), "mine");
  EXPECT_EQ(read(dir / "elsewhere"), "victim");
}

TEST_F(DurableFile, RefusingToReplaceLeavesTheTargetAndNoTemporary) {
  write(dir / "share", "first", 0644);
  try {
    // In refuse mode an existing target ends the call with file_exists, and neither the target nor
    // a temporary is left changed.
    util::write_file_durably(dir / "share", "second", std::nullopt, IfExists::refuse);
    FAIL() << "an existing file was replaced";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_EQ(read(dir / "share"), "first");
  EXPECT_EQ(names(), (std::set<std::string>{"share"}));
  // Refuse mode writes normally when the target is absent.
  util::write_file_durably(dir / "other", "x", std::nullopt, IfExists::refuse);
  EXPECT_EQ(read(dir / "other"), "x");
}

TEST_F(DurableFile, FailureLeavesTheTargetAsItWas) {
  write(dir / "f", "old", 0644);
  // The last argument names the directory for the temporary; a missing one fails before the target
  // is touched.
  EXPECT_THROW(util::write_file_durably(dir / "f", "new", std::nullopt, IfExists::replace, dir / "missing"),
               fs::filesystem_error);
  // A missing parent directory fails the same way.
  EXPECT_THROW(util::write_file_durably(dir / "missing" / "f", "new"), fs::filesystem_error);
  EXPECT_EQ(read(dir / "f"), "old");
  EXPECT_EQ(names(), (std::set<std::string>{"f"}));
}

TEST_F(DurableFile, ContentIsFlushedBeforeTheRenameAndTheDirectoryAfterIt) {
  fs::create_directory(dir / "staging");
  ferrowind::testing::DiskChangeRecorder recorder;
  util::write_file_durably(dir / "f", "content", 0600);
  util::write_file_durably(dir / "g", "content", std::nullopt, IfExists::replace, dir / "staging");
  // Content is synced before the rename, and the directory after it. For g the temporary lives in
  // staging and is renamed into dir, so the directory synced is dir itself (".").
  EXPECT_EQ(recorder.summary(dir),
            (std::vector<std::string>{"write f.tmp-*", "sync f.tmp-*", "rename f.tmp-* f",
                                      "sync_directory .", "write staging/g.tmp-*",
                                      "sync staging/g.tmp-*", "rename staging/g.tmp-* g",
                                      "sync_directory ."}));
  // The staging directory is empty afterwards, so the temporary was moved rather than copied.
  EXPECT_TRUE(fs::is_empty(dir / "staging"));
}

TEST_F(DurableFile, PublishingAWrittenFileSyncsItRenamesWithoutReplacingAndSyncsTheDirectory) {
  fs::create_directory(dir / "incoming");
  fs::create_directory(dir / "final");
  write(dir / "incoming" / "0", "share zero");
  write(dir / "incoming" / "1", "share one");
  write(dir / "final" / "1", "already there");
  ferrowind::testing::DiskChangeRecorder recorder;
  // Nothing is written: the source is synced, renamed into place, and the destination directory is
  // synced.
  util::publish_file(dir / "incoming" / "0", dir / "final" / "0", IfExists::refuse);
  EXPECT_EQ(recorder.summary(dir),
            (std::vector<std::string>{"sync incoming/0", "rename incoming/0 final/0",
                                      "sync_directory final"}));
  EXPECT_EQ(read(dir / "final" / "0"), "share zero");
  try {
    util::publish_file(dir / "incoming" / "1", dir / "final" / "1", IfExists::refuse);
    FAIL() << "an existing share was replaced";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_EQ(read(dir / "final" / "1"), "already there");
  // A refused publish leaves both the destination and the source as they were.
  EXPECT_EQ(read(dir / "incoming" / "1"), "share one");
}

TEST_F(DurableFile, ReadingAWholeFile) {
  // A missing file gives nullopt instead of an error.
  EXPECT_EQ(util::read_file_if_exists(dir / "missing"), std::nullopt);
  write(dir / "f", std::string(40000, 'x'));
  EXPECT_EQ(util::read_file_if_exists(dir / "f"), std::string(40000, 'x'));
  struct Case {
    fs::path path;
    std::uint64_t max_size;
    std::errc expected;
  };
  fs::create_directory(dir / "directory");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Each failure reports its own error code and the path that was asked for; the 40000-byte file
  // goes over a 39999 limit by a single byte.
  for (const Case& c : {Case{dir / "directory", util::MAX_WHOLE_FILE_SIZE, std::errc::is_a_directory},
                        Case{dir / "fifo", util::MAX_WHOLE_FILE_SIZE, std::errc::invalid_argument},
                        Case{dir / "f", 39999, std::errc::file_too_large},
                        Case{dir / "f" / "below", util::MAX_WHOLE_FILE_SIZE, std::errc::not_a_directory}}) {
    SCOPED_TRACE(c.path.string());
    try {
      util::read_file_if_exists(c.path, c.max_size);
      ADD_FAILURE() << "read";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), c.expected);
      EXPECT_EQ(e.path1(), c.path);
    }
  }
}

}  // namespace

// The access blacklist against a real file edited while it is in use.

#include "ferrowind/nodemaker/blacklist.hpp"

#include "ferrowind/config/temp_node_dir.hpp"
#include "ferrowind/util/base32.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace ferrowind::nodemaker {
namespace {

namespace fs = std::filesystem;
using ferrowind::testing::LogCapture;
using ferrowind::testing::TempNodeDir;

const std::string SI_A(16, 'a');
const std::string SI_B(16, 'b');

class BlacklistTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / BLACKLIST_FILE_NAME; }
  void write(const std::string& text) const { dir.write(BLACKLIST_FILE_NAME, text); }
  // Sets the file's modification time to `seconds` exactly (no nanoseconds).
  void set_mtime(std::int64_t seconds) const {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  }
  std::string line(const std::string& si, const std::string& reason) const {
    return util::si_b2a(si) + " " + reason + "\n";
  }

  TempNodeDir dir;
};

TEST_F(BlacklistTest, EditsTakeEffectAtTheNextCheckWithoutARestart) {
  Blacklist blacklist(file());
  EXPECT_FALSE(blacklist.check_storageindex(SI_A));

  write("# the operator's list\n\n" + line(SI_A, "first reason") + line(SI_B, "b") +
        "  " + line(SI_A, "it is not allowed"));
  LogCapture log;
  EXPECT_EQ(blacklist.check_storageindex(SI_A), "it is not allowed");  // the later line wins
  EXPECT_TRUE(log.contains("blacklist prohibited access to SI '" + util::si_b2a(SI_A) +
                           "': 'it is not allowed'"));
  EXPECT_EQ(blacklist.check_storageindex(SI_B), "b");
  EXPECT_FALSE(blacklist.check_storageindex(std::string(16, 'c')));

  // An edit within the same clock tick (same modification time to the nanosecond).
  set_mtime(1'700'000'000);
  write(line(SI_B, "only b now"));
  set_mtime(1'700'000'000);
  EXPECT_FALSE(blacklist.check_storageindex(SI_A));
  EXPECT_EQ(blacklist.check_storageindex(SI_B), "only b now");

  // The file replaced by an older copy of the same size.
  dir.write("older", line(SI_A, "only a now"));
  fs::rename(dir.path() / "older", file());
  set_mtime(1'600'000'000);
  EXPECT_EQ(blacklist.check_storageindex(SI_A), "only a now");
  EXPECT_FALSE(blacklist.check_storageindex(SI_B));

  fs::remove(file());
  EXPECT_FALSE(blacklist.check_storageindex(SI_A));
}

TEST_F(BlacklistTest, AFileThatCannotBeReadFailsEveryCheckUntilFixed) {
  const std::string malformed[] = {
      util::si_b2a(SI_A) + "\n",                       // no reason
      util::si_b2a(SI_A) + "   \n",                    // blanks are no reason
      "not-base32!! reason\n",                         // not a storage index
      util::si_b2a(SI_A).substr(0, 20) + " short\n",   // too short for a storage index
  };
  for (const std::string& text : malformed) {
    SCOPED_TRACE(text);
    write(line(SI_B, "fine") + text);
    LogCapture log;
    Blacklist blacklist(file());  // construction does not fail
    EXPECT_THROW(blacklist.check_storageindex(SI_B), BlacklistError);
    EXPECT_THROW(blacklist.check_storageindex(SI_A), BlacklistError);  // still, unchanged file
    EXPECT_TRUE(log.contains("unparseable blacklist file"));
    write(line(SI_B, "fine"));
    EXPECT_EQ(blacklist.check_storageindex(SI_B), "fine");
  }

  // Something that is not a readable file fails closed too.
  fs::remove(file());
  fs::create_directory(file());
  Blacklist blacklist(file());
  EXPECT_THROW(blacklist.check_storageindex(SI_A), BlacklistError);
  fs::remove(file());
  EXPECT_FALSE(blacklist.check_storageindex(SI_A));
}

// A bad file fails every check but is logged once per version of the file, not per check.
TEST_F(BlacklistTest, ABadFileIsLoggedOncePerVersion) {
  auto unparseable_lines = [](const LogCapture& log) {
    const auto messages = log.messages();
    return std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
      return m.find("unparseable blacklist file") != std::string::npos;
    });
  };
  LogCapture log;
  write(line(SI_B, "fine") + "no-reason\n");
  Blacklist blacklist(file());
  for (int check = 0; check < 3; ++check) {
    EXPECT_THROW(blacklist.check_storageindex(SI_B), BlacklistError);
  }
  EXPECT_EQ(unparseable_lines(log), 1);
  // Another bad version is news.
  write(line(SI_B, "fine") + "still-no-reason-here\n");
  EXPECT_THROW(blacklist.check_storageindex(SI_B), BlacklistError);
  EXPECT_THROW(blacklist.check_storageindex(SI_B), BlacklistError);
  EXPECT_EQ(unparseable_lines(log), 2);
  // Fixed, then broken again the same way: logged again.
  write(line(SI_B, "fine"));
  EXPECT_EQ(blacklist.check_storageindex(SI_B), "fine");
  write(line(SI_B, "fine") + "no-reason\n");
  EXPECT_THROW(blacklist.check_storageindex(SI_B), BlacklistError);
  EXPECT_EQ(unparseable_lines(log), 3);

  // A path that cannot be examined (it goes through a plain file): once, however often.
  Blacklist through_file(file() / "x");
  for (int check = 0; check < 3; ++check) {
    EXPECT_THROW(through_file.check_storageindex(SI_B), BlacklistError);
  }
  EXPECT_EQ(unparseable_lines(log), 4);
}

TEST(FileProhibited, TextShowsTheReasonWithoutQuoteMarks) {
  const FileProhibited failure("court order \xc3\xa9");
  EXPECT_STREQ(failure.what(), "Access Prohibited: court order \xc3\xa9");
  EXPECT_EQ(failure.reason(), "court order \xc3\xa9");
}

}  // namespace
}  // namespace ferrowind::nodemaker

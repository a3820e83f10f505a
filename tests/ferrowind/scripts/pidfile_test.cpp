// The pid file and its lock, in this process: parsing, claiming and removing.

#include "ferrowind/scripts/pidfile.hpp"
#include "scripts_test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace ferrowind::scripts {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::slurp;

// Each case overwrites the same pid file and is read back. A valid file holds a positive pid and a
// start time separated by whitespace, and may have whitespace around them. Every other shape must
// throw InvalidPidFile: a missing or third field, text, a fractional, zero, negative or oversized
// pid (99999999999 is beyond a 32-bit pid_t), or a negative or NaN start time.
TEST(PidFile, ParsesTwoNumbersAndNothingElse) {
  ScratchDir scratch;
  const fs::path pidfile = scratch.path() / PIDFILE_NAME;
  // pid and start are only compared when valid is true, so rejected cases leave them 0.
  struct Case {
    std::string content;
    bool valid;
    pid_t pid;
    double start;
  };
  const Case cases[] = {
      {"123 1700000000.25\n", true, 123, 1700000000.25},
      {"  7\t42 \n", true, 7, 42.0},
      {"abc", false, 0, 0},
      {"", false, 0, 0},
      {"123", false, 0, 0},
      {"123 4.5 6", false, 0, 0},
      {"123 x", false, 0, 0},
      {"1.5 2", false, 0, 0},
      {"0 1", false, 0, 0},
      {"-1 1", false, 0, 0},
      {"99999999999 1", false, 0, 0},
      {"5 -1", false, 0, 0},
      {"5 nan", false, 0, 0},
  };
  for (const auto& c : cases) {
    scratch.write(PIDFILE_NAME, c.content);
    if (!c.valid) {
      try {
        parse_pidfile(pidfile);
        // Reached only when parsing did not throw; ADD_FAILURE records the failure and lets the
        // remaining cases run.
        ADD_FAILURE() << "accepted: " << c.content;
      } catch (const InvalidPidFile& e) {
        // The message must name the full path of the pid file, not just its name.
        EXPECT_EQ(std::string(e.what()), "found invalid PID file in " + pidfile.string());
      }
      continue;
    }
    PidFileContent parsed = parse_pidfile(pidfile);
    EXPECT_EQ(parsed.pid, c.pid);
    EXPECT_DOUBLE_EQ(parsed.start_time, c.start);
  }
}

// On an empty directory the claim prints nothing and writes this process's pid and creation time.
// Cleanup removes only a pid file that names this process, and it keeps the lock file.
TEST(PidFile, ClaimWritesThisProcessAndCleanupRemovesOnlyItsOwn) {
  ScratchDir scratch;
  const fs::path pidfile = scratch.path() / PIDFILE_NAME;
  std::ostringstream out;
  check_pid_process(pidfile, out);
  EXPECT_EQ(out.str(), "");
  PidFileContent mine = parse_pidfile(pidfile);
  EXPECT_EQ(mine.pid, ::getpid());
  // The creation time is in the past, and not long before the test binary started.
  EXPECT_LE(mine.start_time, static_cast<double>(::time(nullptr)) + 1);
  EXPECT_GT(mine.start_time, static_cast<double>(::time(nullptr)) - 3600);
  // Reading the file twice must give the same start time.
  EXPECT_DOUBLE_EQ(mine.start_time, parse_pidfile(pidfile).start_time);
  cleanup_pidfile(pidfile);
  EXPECT_FALSE(fs::exists(pidfile));
  // The lock file survives removal of the pid file.
  EXPECT_TRUE(fs::exists(lock_path(pidfile)));
  cleanup_pidfile(pidfile);  // nothing left to remove is no failure

  // A pid file of another process belongs to it.
  scratch.write(PIDFILE_NAME, "1 5.0\n");
  // Pid 1 is not this process, so cleanup must leave the file byte for byte as it was.
  cleanup_pidfile(pidfile);
  EXPECT_EQ(slurp(pidfile), "1 5.0\n");
}

// The lock is opened without O_CREAT, so this relies on the claim at the start having created the
// lock file and released it.
TEST(PidFile, AHeldLockFailsClaimAndCleanupAfterTheWait) {
  ScratchDir scratch;
  const fs::path pidfile = scratch.path() / PIDFILE_NAME;
  std::ostringstream out;
  check_pid_process(pidfile, out);
  // flock locks belong to an open file, so a second open in this process conflicts too.
  int fd = ::open(lock_path(pidfile).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // A blocking LOCK_EX that returns shows the earlier claim left the lock free.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  try {
    // With the lock held elsewhere, the claim is expected to give up and throw ProcessInTheWay
    // instead of waiting forever.
    check_pid_process(pidfile, out);
    ADD_FAILURE() << "claimed while locked";
  } catch (const ProcessInTheWay& e) {
    EXPECT_EQ(std::string(e.what()), "Another process is still locking " + pidfile.string());
  }
  try {
    // Cleanup must refuse too, and its message names both the pid file and the lock file.
    cleanup_pidfile(pidfile);
    ADD_FAILURE() << "removed while locked";
  } catch (const CannotRemovePidFile& e) {
    EXPECT_EQ(std::string(e.what()), "Couldn't remove '" + pidfile.string() +
                                         "': another process is still locking " +
                                         lock_path(pidfile).string() + ".");
  }
  ::close(fd);
  // Once the descriptor is closed the lock is released, and cleanup succeeds.
  cleanup_pidfile(pidfile);
  EXPECT_FALSE(fs::exists(pidfile));
}

// The file names this very process with a start time of 1.0. The claim must report it as not
// running and take it over, rather than refuse as it would for another live process.
TEST(PidFile, ThisProcesssOwnIdIsStale) {
  ScratchDir scratch;
  const fs::path pidfile = scratch.path() / PIDFILE_NAME;
  scratch.write(PIDFILE_NAME, std::to_string(::getpid()) + " 1.0\n");
  std::ostringstream out;
  check_pid_process(pidfile, out);
  EXPECT_EQ(out.str(), "'" + pidfile.string() + "' refers to " + std::to_string(::getpid()) +
                           " that isn't running\n");
  // After the notice the file names this process again.
  EXPECT_EQ(parse_pidfile(pidfile).pid, ::getpid());
}

}  // namespace
}  // namespace ferrowind::scripts

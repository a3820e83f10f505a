#pragma once
// The pid file of a running node, `running.process`, and the lock that guards it.
//
// The pid file is one line: the process ID in decimal, one blank, the process's creation
// time in seconds since the epoch with a fraction, and a newline. It is written durably under
// a new name and renamed into place, so a crash never leaves a truncated file that would
// block the next start.
//
// Every read, write and removal of the pid file happens while holding an exclusive advisory
// lock (flock) on "<pidfile>.lock" in the same directory, so two `varno run` for one node
// are serialised: the second sees the first's process ID. The lock is held only while the
// pid file is examined, written or removed, never while the node runs. The lock file itself
// stays: removing it would let two processes lock two different files of the same name.
//
// Blocking calls (at most LOCK_WAIT_SECONDS waiting for the lock), made by `varno run`
// before the node exists and after it stopped.

#include <filesystem>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <sys/types.h>

namespace ferrowind::scripts {

inline constexpr const char* PIDFILE_NAME = "running.process";
inline constexpr double LOCK_WAIT_SECONDS = 2.0;

// Another live process owns the node, or holds the lock for too long.
class ProcessInTheWay : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The pid file is not two numbers: "found invalid PID file in <path>".
class InvalidPidFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Couldn't remove '<path>': <reason>."
class CannotRemovePidFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PidFileContent {
  pid_t pid = 0;
  double start_time = 0.0;
};

// The lock file that guards `pidfile`: its name with ".lock" appended.
std::filesystem::path lock_path(const std::filesystem::path& pidfile);

// Parses the pid file's content: exactly two blank-separated fields (surrounding white space
// ignored), a positive decimal process ID and a non-negative decimal number. Anything else
// fails with InvalidPidFile (also a file that cannot be read).
PidFileContent parse_pidfile(const std::filesystem::path& pidfile);

// Claims `pidfile` for this process: takes the lock (waiting at most LOCK_WAIT_SECONDS, else
// ProcessInTheWay "Another process is still locking <pidfile>"); when a pid file exists,
// parses it (InvalidPidFile, the file is left for the operator), fails with ProcessInTheWay
// "A process is already running as PID <pid>" when a process with that ID exists (even when
// it is not a node: the safe side), else writes "'<pidfile>' refers to <pid> that isn't
// running" to `out` and removes the file; then writes this process's ID and creation time and
// releases the lock. A pid file naming this very process counts as stale.
void check_pid_process(const std::filesystem::path& pidfile, std::ostream& out);

// Removes `pidfile` under the lock, when it names this process (a pid file that names
// another process belongs to that one and stays). Failures (also the lock not had in
// LOCK_WAIT_SECONDS) throw CannotRemovePidFile "Couldn't remove '<pidfile>': <reason>.".
void cleanup_pidfile(const std::filesystem::path& pidfile);

// This process's creation time in seconds since the epoch, as the kernel reports it (its
// start in clock ticks after boot plus the boot time); the current time when the process
// table cannot be read.
double process_creation_time();

// Whether a process with this ID exists now (also one of another user).
bool process_exists(pid_t pid);

}  // namespace ferrowind::scripts

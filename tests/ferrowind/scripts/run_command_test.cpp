// `varno run` as a real process: what it prints, its exit codes, the pid file and its lock,
// signals, start-up failures by kind, runner options, two runs racing for one directory and a
// restart after kill -9.

#include "ferrowind/config/config_errors.hpp"
#include "ferrowind/config/local_network.hpp"
#include "ferrowind/storage/crawler_state.hpp"
#include "ferrowind/scripts/pidfile.hpp"
#include "ferrowind/scripts/run_command.hpp"
#include "scripts_test_support.hpp"
#include "support/varno_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

namespace ferrowind::scripts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_varno;
using testing::ScratchDir;
using varno_test::read_text_file;
using varno_test::VarnoProcess;
using varno_test::wait_for;

// An introducer directory made by the real command, listening on a free loopback port.
fs::path make_introducer(const ScratchDir& scratch, const std::string& name = "intro",
                         const std::vector<std::string>& extra = {}) {
  // One port serves as both the listening port and the location hint, so the introducer can be
  // reached where it says it is.
  const fs::path dir = scratch.path() / name;
  const std::string port = std::to_string(config::allocate_tcp_port());
  std::vector<std::string> args = {"create-introducer", "--port=tcp:" + port + ":interface=127.0.0.1",
                                   "--location=tcp:127.0.0.1:" + port};
  // Extra options go before the directory, which stays the last argument.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(dir.string());
  auto created = run_varno(args);
  // EXPECT, not ASSERT, because gtest's ASSERT cannot be used in a function that returns a value;
  // the directory is returned even if creation failed.
  EXPECT_EQ(created.exit_code, 0) << created.out << created.err;
  return dir;
}

// The exact standard output of a run that reached the node before any further output.
std::string started_lines(const fs::path& dir) {
  return "'varno run' in '" + dir.string() + "'\nrunning node in '" + dir.string() + "'\n";
}

// Waits until the runner logged that this process's node started (logs are appended to, so
// the lines of an earlier run do not count).
bool wait_started(VarnoProcess& process, const fs::path& dir,
                  const fs::path& log = fs::path("logs") / "node.log") {
  // The pid in this line tells this run's start apart from earlier runs' starts in the same
  // appended log.
  const std::string mine = "Node.startService pid " + std::to_string(process.pid()) + "\n";
  return wait_for(
      [&] {
        // An exited process ends the wait early; the trailing !process.exited() then turns that
        // into false.
        if (process.exited()) return true;
        const std::string text = read_text_file(dir / log);
        std::size_t at = text.find(mine);
        // "node started" only counts when it follows this process's startService line. With an
        // earlier run's lines for pid 100 above those for pid 200, only the text after "pid 200"
        // is searched.
        return at != std::string::npos &&
               text.find("[varno.runner] OPERATIONAL: node started", at) != std::string::npos;
      },
      60s) &&
         !process.exited();
}

pid_t recorded_pid(const fs::path& dir) { return parse_pidfile(dir / PIDFILE_NAME).pid; }

// A process ID that names no process now: a child that has ended and been reaped.
pid_t vanished_pid() {
  // The child exits at once; after waitpid reaps it, its pid names no process.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(RunCommand, IntroducerRunsUntilEachSignalAndLeavesNoPidFile) {
  // Each signal gets a fresh introducer directory.
  for (int signal : {SIGTERM, SIGINT}) {
    ScratchDir scratch;
    const fs::path dir = make_introducer(scratch);
    VarnoProcess run({"run", dir.string()});
    ASSERT_TRUE(wait_started(run, dir)) << run.err();
    EXPECT_EQ(recorded_pid(dir), run.pid());
    const std::string pidfile = read_text_file(dir / PIDFILE_NAME);
    // The pid file is a pid, a space, a start time with a fractional part and a newline.
    EXPECT_TRUE(std::regex_match(pidfile, std::regex("[0-9]+ [0-9]+\\.[0-9]+\n"))) << pidfile;
    EXPECT_TRUE(fs::exists(dir / "private" / "introducer.furl"));
    // The run must end with status 0 on either signal.
    EXPECT_EQ(run.stop(signal), 0) << run.err();
    EXPECT_EQ(run.out(), started_lines(dir));
    EXPECT_EQ(run.err(), "");
    // A clean stop removes the pid file.
    EXPECT_FALSE(fs::exists(dir / PIDFILE_NAME));
    // The services stopped in order: the node's own log says so last.
    EXPECT_NE(read_text_file(dir / "logs" / "node.log").find("node stopped"), std::string::npos);
  }
}

TEST(RunCommand, ASignalWhileTheNodeStartsStillStopsItCleanly) {
  ScratchDir scratch;
  const fs::path dir = make_introducer(scratch);
  // Three attempts raise the chance of landing the signal inside the start-up window.
  for (int attempt = 0; attempt < 3; ++attempt) {
    VarnoProcess run({"run", dir.string()});
    // The pid file is written just before the node is made: signal at once.
    const std::string mine = std::to_string(run.pid()) + " ";
    ASSERT_TRUE(wait_for([&] { return read_text_file(dir / PIDFILE_NAME).rfind(mine, 0) == 0; },
                         60s));
    run.kill(SIGTERM);
    // A signal during start-up still ends in status 0, with nothing on standard error.
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(run.err(), "");
    EXPECT_FALSE(fs::exists(dir / PIDFILE_NAME));
  }
}

// Calls the reporter directly with each failure kind. Configuration errors get a heading, and port
// and privacy errors appear bare, each between blank lines. The crawler error gives advice naming
// basedir, and anything else prints its type and message.
TEST(RunCommand, EachStartUpFailureKindHasItsText) {
  const fs::path basedir = "/srv/node";
  struct Case {
    std::exception_ptr failure;
    std::string text;
  };
  const Case cases[] = {
      {std::make_exception_ptr(config::UnknownConfigError("section [x] is not known")),
       "\nConfiguration error:\nsection [x] is not known\n\n"},
      {std::make_exception_ptr(config::MissingConfigEntry("varno.cfg is missing [a]b")),
       "\nConfiguration error:\nvarno.cfg is missing [a]b\n\n"},
      {std::make_exception_ptr(config::PortAssignmentRequired()),
       "\ntub.port cannot be 0: you must choose.\n\n"},
      {std::make_exception_ptr(config::PrivacyError("tub.location includes tcp: hint")),
       "\ntub.location includes tcp: hint\n\n"},
      {std::make_exception_ptr(storage::MigratePickleFileError("/srv/node/storage/bucket_counter.state")),
       "Error\n"
       "At least one old-format crawler state file exists.\n"
       "The file is /srv/node/storage/bucket_counter.state\n"
       "Either delete old-format state files, or migrate them to the JSON format with\n"
       "\"varno admin migrate-crawler --basedir /srv/node\"\n"
       "\n"},
      {std::make_exception_ptr(std::runtime_error("disk on fire")),
       "\nUnknown error\nstd::runtime_error: disk on fire\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    report_startup_failure(c.failure, basedir, err);
    EXPECT_EQ(err.str(), c.text);
  }
}

// A directory with no recognised marker and one holding only an unknown .tac file are both "not
// recognizable". A regular file and a missing path are "not a directory". Standard output holds
// only the header line.
TEST(RunCommand, DirectoriesThatHoldNoNodeAreRefused) {
  ScratchDir scratch;
  scratch.write("empty/some-file", "");
  scratch.write("other/varno-web.tac", "");
  scratch.write("file", "");
  struct Case {
    fs::path dir;
    std::string message;
  };
  const Case cases[] = {
      {scratch.path() / "empty", "is not a recognizable node directory"},
      {scratch.path() / "other", "is not a recognizable node directory"},
      {scratch.path() / "file", "does not look like a directory at all"},
      {scratch.path() / "missing", "does not look like a directory at all"},
  };
  for (const auto& c : cases) {
    auto result = run_varno({"run", c.dir.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "'varno run' in '" + c.dir.string() + "'\n");
    EXPECT_EQ(result.err, "'" + c.dir.string() + "' " + c.message + "\n");
  }
}

// The kind comes from the first .tac file in name order. A missing directory yields nullopt
// instead of throwing.
TEST(RunCommand, NodeKindComesFromTheMarkerFileName) {
  ScratchDir scratch;
  scratch.write("c/varno-client.tac", "");
  scratch.write("i/varno-introducer.tac", "");
  scratch.write("both/a-client.tac", "");
  scratch.write("both/b-introducer.tac", "");
  scratch.write("none/notes.txt", "");
  // The first marker in name order decides, even when a later one names a kind.
  scratch.write("other/z-introducer.tac", "");
  scratch.write("other/a-unknown.tac", "");
  scratch.write("other/0-notes.txt", "");
  // "0-notes.txt" sorts first but is no marker; "a-unknown.tac" is the first marker and names no
  // kind, so z-introducer.tac is never reached.
  EXPECT_EQ(identify_node_type(scratch.path() / "other"), std::nullopt);
  EXPECT_EQ(identify_node_type(scratch.path() / "c"), "client");
  EXPECT_EQ(identify_node_type(scratch.path() / "i"), "introducer");
  // "a-client.tac" sorts before "b-introducer.tac", so the client kind wins.
  EXPECT_EQ(identify_node_type(scratch.path() / "both"), "client");
  EXPECT_EQ(identify_node_type(scratch.path() / "none"), std::nullopt);
  EXPECT_EQ(identify_node_type(scratch.path() / "missing"), std::nullopt);
}

TEST(RunCommand, AStalePidFileIsReplacedWithANotice) {
  ScratchDir scratch;
  const fs::path dir = make_introducer(scratch);
  // The pid is free, so the run is expected to treat the file as stale.
  const pid_t gone = vanished_pid();
  // The relative path is the pid file of the "intro" directory, named running.process.
  scratch.write("intro/running.process", std::to_string(gone) + " 1700000000.25\n");
  VarnoProcess run({"run", dir.string()});
  ASSERT_TRUE(wait_started(run, dir)) << run.err();
  EXPECT_EQ(recorded_pid(dir), run.pid());
  EXPECT_EQ(run.stop(), 0);
  // The stale notice comes between the header line and "running node".
  EXPECT_EQ(run.out(), "'varno run' in '" + dir.string() + "'\n'" +
                           (dir / PIDFILE_NAME).string() + "' refers to " + std::to_string(gone) +
                           " that isn't running\nrunning node in '" + dir.string() + "'\n");
}

// Each of these contents stops the run with exit code 1 and a single error line, and leaves the
// file exactly as it was.
TEST(RunCommand, InvalidPidFilesStopTheCommandAndStay) {
  for (const char* content : {"abc", "", "123", "123 abc", "123 4.5 6", "-5 1.0", "0 1.0",
                              "12x 1.0"}) {
    ScratchDir scratch;
    const fs::path dir = make_introducer(scratch);
    scratch.write("intro/running.process", content);
    auto result = run_varno({"run", dir.string()});
    EXPECT_EQ(result.exit_code, 1) << content;
    EXPECT_EQ(result.out, "'varno run' in '" + dir.string() + "'\n");
    EXPECT_EQ(result.err, "ERROR: found invalid PID file in " + (dir / PIDFILE_NAME).string() + "\n");
    EXPECT_EQ(read_text_file(dir / PIDFILE_NAME), content);
  }
}

TEST(RunCommand, ALiveProcessWithTheRecordedIdBlocksEvenWhenItIsNoNode) {
  ScratchDir scratch;
  const fs::path dir = make_introducer(scratch);
  // This test process is alive, so its pid blocks the run even though it is no node.
  const std::string content = std::to_string(::getpid()) + " 1700000000.5\n";
  scratch.write("intro/running.process", content);
  auto result = run_varno({"run", dir.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "ERROR: A process is already running as PID " +
                            std::to_string(::getpid()) + "\n");
  EXPECT_EQ(read_text_file(dir / PIDFILE_NAME), content);
}

TEST(RunCommand, ALockHeldByAnotherProcessStopsTheCommandAfterTheWait) {
  ScratchDir scratch;
  const fs::path dir = make_introducer(scratch);
  const fs::path pidfile = dir / PIDFILE_NAME;
  // O_CREAT because the lock file may not exist yet in a freshly made directory; the lock is held
  // across the whole run.
  int fd = ::open(lock_path(pidfile).c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto before = std::chrono::steady_clock::now();
  auto result = run_varno({"run", dir.string()});
  const auto waited = std::chrono::steady_clock::now() - before;
  ::close(fd);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "ERROR: Another process is still locking " + pidfile.string() + "\n");
  // The run waits at least two seconds for the lock before giving up.
  EXPECT_GE(waited, 2s);
  // Giving up on the lock writes no pid file.
  EXPECT_FALSE(fs::exists(pidfile));
}

// `varno run DIR -l - | head -c 10`: the reader goes away after a few bytes; the node keeps
// running without its log and still stops in order on a signal.
TEST(RunCommand, ALogToAClosedPipeDoesNotEndTheNode) {
  ScratchDir scratch;
  const fs::path dir = make_introducer(scratch);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // argv points into strings, which must outlive the execv in the child.
  std::string binary = varno_test::varno_binary();
  std::vector<std::string> strings = {binary, "run", dir.string(), "-l", "-"};
  std::vector<char*> argv;
  for (auto& text : strings) argv.push_back(text.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child's standard output becomes the pipe; exit code 127 marks a failed exec.
  if (child == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  char head[10];
  std::size_t got = 0;
  // Reads exactly ten bytes like head -c 10, stopping early on end of file or error. Closing the
  // read end afterwards leaves the node writing into a pipe without a reader.
  while (got < sizeof head) {
    const ssize_t n = ::read(pipe_fds[0], head + got, sizeof head - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(pipe_fds[0]);
  EXPECT_EQ(got, sizeof head);
  const std::string mine = std::to_string(child) + " ";
  // The pid file naming the child shows the node kept running past the lost reader.
  const bool running = wait_for(
      [&] { return read_text_file(dir / PIDFILE_NAME).rfind(mine, 0) == 0; }, 60s);
  // The node logs as it stops (writes into the closed pipe).
  ::kill(child, SIGTERM);
  int status = 0;
  // Polls with WNOHANG so a hung child cannot block the test.
  const bool ended = wait_for([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 60s);
  // A child that ignored SIGTERM is killed and reaped so it does not outlive the test.
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_TRUE(running);
  ASSERT_TRUE(ended);
  // The child must exit normally; a death by a signal such as SIGPIPE shows up here with its
  // number.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  // Even without a log reader, the stop removed the pid file.
  EXPECT_FALSE(fs::exists(dir / PIDFILE_NAME));
}

// A pid file or lock that cannot be used at all is an error with its reason, not a failure
// the command did not expect.
TEST(RunCommand, UnusablePidFilesAreReportedAsErrors) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> spoil;
    std::string expected_err;  // a substring of standard error
  };
  const std::vector<Case> cases = {
      {"a directory as the lock",
       [](const fs::path& dir) { fs::create_directory(lock_path(dir / PIDFILE_NAME)); },
       "running.process.lock"},
      {"a directory as the pid file",
       [](const fs::path& dir) { fs::create_directory(dir / PIDFILE_NAME); }, "ERROR: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const fs::path dir = make_introducer(scratch);
    c.spoil(dir);
    auto result = run_varno({"run", dir.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.starts_with("ERROR: ")) << result.err;
    EXPECT_NE(result.err.find(c.expected_err), std::string::npos) << result.err;
    // Neither case may surface as an unhandled failure.
    EXPECT_EQ(result.err.find("Unhandled"), std::string::npos) << result.err;
  }
}

TEST(RunCommand, RunnerOptionsAfterTheDirectory) {
  ScratchDir scratch;
  const fs::path dir = make_introducer(scratch);
  {
    // Runner options follow the directory; the log file name is relative to the node directory.
    VarnoProcess run({"run", dir.string(), "--logfile=elsewhere.log", "--umask=077"});
    ASSERT_TRUE(wait_started(run, dir, "elsewhere.log")) << run.err();
    EXPECT_EQ(run.stop(), 0);
    EXPECT_NE(read_text_file(dir / "elsewhere.log").find("introducer running"), std::string::npos);
    // With --logfile set, the default log is never created.
    EXPECT_FALSE(fs::exists(dir / "logs" / "node.log"));
  }
  {
    // "-l -" sends the log to standard output, so the wait watches standard output instead of a
    // file.
    VarnoProcess run({"run", dir.string(), "-l", "-"});
    ASSERT_TRUE(wait_for([&] { return run.out().find("node started") != std::string::npos; }, 60s))
        << run.out() << run.err();
    EXPECT_EQ(run.stop(), 0);
    // Log lines follow the two start lines, so only the start of the output is compared.
    EXPECT_TRUE(run.out().starts_with(started_lines(dir))) << run.out();
  }
  auto help = run_varno({"run", dir.string(), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: varno run [options] NODEDIR [runner options]\n"),
            std::string::npos);
  EXPECT_NE(help.out.find("--logfile="), std::string::npos);
  // Printing help must not claim the directory.
  EXPECT_FALSE(fs::exists(dir / PIDFILE_NAME));
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  // Each bad runner option is a usage error: the usage text goes first and the message last, on
  // standard error.
  const Case bad[] = {
      {{"--bogus"}, "option --bogus not recognized"},
      {{"--umask=999"}, "--umask must be an octal number from 0 to 0777, not 999"},
      {{"--pidfile=x"}, "--pidfile is not supported: the node keeps its own pid file, running.process"},
      {{"extra"}, "unexpected argument: extra"},
  };
  for (const auto& c : bad) {
    std::vector<std::string> args = {"run", dir.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto result = run_varno(args);
    EXPECT_EQ(result.exit_code, 1) << c.message;
    EXPECT_EQ(result.out, "'varno run' in '" + dir.string() + "'\n");
    EXPECT_TRUE(result.err.starts_with("Usage: varno [global-options] run [options] "
                                       "[NODEDIR [runner options]]\n"))
        << result.err;
    EXPECT_TRUE(result.err.ends_with("\nvarno run: runner reported a usage error: " + c.message +
                                     "\n"))
        << result.err;
    // No rejected option leaves a pid file.
    EXPECT_FALSE(fs::exists(dir / PIDFILE_NAME));
  }
}

TEST(RunCommand, StartUpFailuresAreReportedByKindWithoutATrace) {
  struct Case {
    std::string name;
    std::function<fs::path(const ScratchDir&)> make;
    std::function<std::string(const fs::path&)> expected_err;
  };
  // These failures happen after the start lines are printed. Each must exit with 1, print exactly
  // its text and leave no pid file.
  const Case cases[] = {
      {"unknown key",
       [](const ScratchDir& s) {
         fs::path dir = make_introducer(s);
         // Appends a second [node] section carrying the unknown key, rewriting the whole file.
         s.write("intro/varno.cfg", read_text_file(dir / "varno.cfg") + "[node]\nbogus = 1\n");
         return dir;
       },
       [](const fs::path& dir) {
         return "\nConfiguration error:\n'" + (dir / "varno.cfg").string() +
                "' section [node] contains unknown option 'bogus'\n\n";
       }},
      {"port zero",
       [](const ScratchDir& s) {
         fs::path dir = s.path() / "zero";
         // tcp:0 leaves the port to be chosen at start, which the run refuses.
         EXPECT_EQ(run_varno({"create-introducer", "--port=tcp:0", "--location=tcp:127.0.0.1:1",
                              dir.string()})
                       .exit_code,
                   0);
         return dir;
       },
       [](const fs::path&) { return std::string("\ntub.port cannot be 0: you must choose.\n\n"); }},
      {"privacy",
       [](const ScratchDir& s) { return make_introducer(s, "private-intro", {"--hide-ip"}); },
       [](const fs::path&) { return std::string("\ntub.location includes tcp: hint\n\n"); }},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    const fs::path dir = c.make(scratch);
    VarnoProcess run({"run", dir.string()});
    EXPECT_EQ(run.wait(), 1) << c.name << run.err();
    EXPECT_EQ(run.out(), started_lines(dir)) << c.name;
    EXPECT_EQ(run.err(), c.expected_err(dir)) << c.name;
    EXPECT_FALSE(fs::exists(dir / PIDFILE_NAME)) << c.name;
  }
}

TEST(RunCommand, TwoRunsRacingForOneDirectoryLeaveOneRunning) {
  ScratchDir scratch;
  const fs::path dir = make_introducer(scratch);
  VarnoProcess first({"run", dir.string()});
  VarnoProcess second({"run", dir.string()});
  // One run must give up while the other keeps the directory.
  ASSERT_TRUE(wait_for([&] { return first.exited() || second.exited(); }, 60s));
  // Whichever exited first lost. If both have exited, second is taken as the winner and
  // wait_started fails.
  VarnoProcess& loser = first.exited() ? first : second;
  VarnoProcess& winner = first.exited() ? second : first;
  EXPECT_EQ(loser.wait(), 1);
  // The loser names the winner's pid as the one already running.
  EXPECT_EQ(loser.err(), "ERROR: A process is already running as PID " +
                             std::to_string(winner.pid()) + "\n");
  ASSERT_TRUE(wait_started(winner, dir)) << winner.err();
  EXPECT_EQ(recorded_pid(dir), winner.pid());
  EXPECT_EQ(winner.stop(), 0);
  EXPECT_EQ(winner.out(), started_lines(dir));
  EXPECT_FALSE(fs::exists(dir / PIDFILE_NAME));
}

TEST(RunCommand, AfterKillNineTheNodeRestartsCleanly) {
  ScratchDir scratch;
  const fs::path dir = make_introducer(scratch);
  pid_t killed = 0;
  std::string furl;
  {
    VarnoProcess run({"run", dir.string()});
    ASSERT_TRUE(wait_started(run, dir)) << run.err();
    furl = read_text_file(dir / "private" / "introducer.furl");
    killed = run.pid();
    // SIGKILL gives the node no chance to remove its pid file.
    run.kill(SIGKILL);
  }
  EXPECT_EQ(recorded_pid(dir), killed);  // left behind by the killed process
  VarnoProcess again({"run", dir.string()});
  // The leftover pid names no live process, so the restart treats it as stale.
  ASSERT_TRUE(wait_started(again, dir)) << again.err();
  EXPECT_EQ(recorded_pid(dir), again.pid());
  // The restart keeps the introducer's furl unchanged.
  EXPECT_EQ(read_text_file(dir / "private" / "introducer.furl"), furl);
  EXPECT_EQ(again.stop(), 0);
  EXPECT_EQ(again.out(), "'varno run' in '" + dir.string() + "'\n'" +
                             (dir / PIDFILE_NAME).string() + "' refers to " +
                             std::to_string(killed) + " that isn't running\nrunning node in '" +
                             dir.string() + "'\n");
  EXPECT_EQ(again.err(), "");
  EXPECT_FALSE(fs::exists(dir / PIDFILE_NAME));
}

#if VARNO_HAVE_CLIENT

TEST(RunCommand, ClientNodeRunsUntilStopped) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "client";
  // --webport=none keeps the client from opening a web port.
  ASSERT_EQ(run_varno({"create-client", "--webport=none", dir.string()}).exit_code, 0);
  VarnoProcess run({"run", dir.string()});
  ASSERT_TRUE(wait_started(run, dir)) << run.err();
  EXPECT_NE(read_text_file(dir / "logs" / "node.log").find("client running"), std::string::npos);
  EXPECT_EQ(recorded_pid(dir), run.pid());
  EXPECT_EQ(run.stop(SIGINT), 0) << run.err();
  EXPECT_EQ(run.out(), started_lines(dir));
  EXPECT_EQ(run.err(), "");
  EXPECT_FALSE(fs::exists(dir / PIDFILE_NAME));
}

// The exit_trigger file exists before the run starts. Removing it must make the node stop itself
// with the same output and status as after a signal, and log why.
TEST(RunCommand, AClientWhoseExitTriggerGoesStopsLikeAfterASignal) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "client";
  ASSERT_EQ(run_varno({"create-client", "--webport=none", dir.string()}).exit_code, 0);
  scratch.write("client/exit_trigger", "");
  VarnoProcess run({"run", dir.string()});
  ASSERT_TRUE(wait_started(run, dir)) << run.err();
  fs::remove(dir / "exit_trigger");
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.out(), started_lines(dir));
  EXPECT_EQ(run.err(), "");
  EXPECT_FALSE(fs::exists(dir / PIDFILE_NAME));
  const std::string log = read_text_file(dir / "logs" / "node.log");
  EXPECT_NE(log.find("the node asked to shut down"), std::string::npos) << log;
  EXPECT_NE(log.find("node stopped"), std::string::npos) << log;
}

TEST(RunCommand, AnOldCrawlerStateFileStopsAStorageNodeWithTheMigrateAdvice) {
  ScratchDir scratch;
  const fs::path dir = scratch.path() / "storage";
  const std::string port = std::to_string(config::allocate_tcp_port());
  ASSERT_EQ(run_varno({"create-node", "--webport=none",
                       "--port=tcp:" + port + ":interface=127.0.0.1",
                       "--location=tcp:127.0.0.1:" + port, dir.string()})
                .exit_code,
            0);
  // Any content at this state path counts as an old-format file, and the run refuses to start.
  scratch.write("storage/storage/lease_checker.state", "old binary state");
  VarnoProcess run({"run", dir.string()});
  EXPECT_EQ(run.wait(), 1) << run.err();
  EXPECT_EQ(run.out(), started_lines(dir));
  // The error names the file found and puts the node directory into the migrate command.
  EXPECT_EQ(run.err(),
            "Error\n"
            "At least one old-format crawler state file exists.\n"
            "The file is " + (dir / "storage" / "lease_checker.state").string() + "\n"
            "Either delete old-format state files, or migrate them to the JSON format with\n"
            "\"varno admin migrate-crawler --basedir " + dir.string() + "\"\n"
            "\n");
  EXPECT_FALSE(fs::exists(dir / PIDFILE_NAME));
}

#endif

}  // namespace
}  // namespace ferrowind::scripts

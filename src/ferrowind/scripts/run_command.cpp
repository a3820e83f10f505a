/*
 * Runs a node in the foreground for `varno run`: it finds the node type from the directory's
 * ".tac" file, parses the runner options built from NODEDIR and the user's options, changes into
 * the run directory and sets the umask, claims the pid file, opens the log, then starts a top
 * service whose DaemonizeTheRealService child makes the node through a NodeFactory and starts it.
 * A RunState shared by the signal handler, the start-up hook and the node's shut-down hook tells
 * run_node when to stop. Signals are taken before the pid file is written, the log closes before
 * the pid file is removed, and removal happens on every path after the pid file was claimed.
 */
#include "ferrowind/scripts/run_command.hpp"

#include "ferrowind/config/config_errors.hpp"
#include "ferrowind/grid/introducer_node.hpp"
#if VARNO_HAVE_CLIENT
#include "ferrowind/web/introducer_web.hpp"
#endif
#include "ferrowind/scripts/create_node.hpp"
#include "ferrowind/scripts/node_options.hpp"
#include "ferrowind/scripts/pidfile.hpp"
#include "ferrowind/scripts/runner.hpp"
#include "ferrowind/storage/crawler_state.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/quote_output.hpp"
#include "runtime/event.hpp"
#include "runtime/log.hpp"

#if VARNO_HAVE_CLIENT
#include "ferrowind/client/client.hpp"
#endif

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <ostream>
#include <system_error>

namespace ferrowind::scripts {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using util::quote_output;

namespace {

// The only application name parse_args accepts; runner_arguments always puts it last.
constexpr const char* APPLICATION_NAME = "varnonode";
// Relative, so it is taken in the node directory when --logfile is not given.
constexpr const char* DEFAULT_LOGFILE = "logs/node.log";

// Logs under the "varno.runner" source, at operational level unless told otherwise.
void log(const std::string& message, runtime::Level level = runtime::Level::OPERATIONAL) {
  runtime::log_msg(message, level, "varno.runner");
}

}  // namespace

std::optional<std::string> identify_node_type(const fs::path& basedir) {
  // The first ".tac" name in name order decides; only the least one seen is kept, so a
  // directory of many files costs no memory.
  std::optional<std::string> first;
  std::error_code ec;
  // An unreadable directory ends the loop with `ec` set, giving nullopt. With "b-client.tac" and
  // "a-introducer.tac", "a-introducer.tac" is the least name, so the type is "introducer"; a name
  // holding both words counts as "client", which is checked first.
  for (fs::directory_iterator it(basedir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".tac") && (!first || name < *first)) first = std::move(name);
  }
  if (ec || !first) return std::nullopt;
  if (first->find("client") != std::string::npos) return "client";
  if (first->find("introducer") != std::string::npos) return "introducer";
  return std::nullopt;
}

// ---- the application runner's options ----

RunnerOptions::RunnerOptions() {
  add_flag("nodaemon", 'n', "Run in the foreground (always: nodes never detach).");
  add_param("rundir", 'd', std::nullopt, "Change to this directory before running.");
  add_param("pidfile", 0, std::nullopt, "A pid file of the runner (not supported).");
  add_param("logfile", 'l', std::nullopt,
            "Write the node's log to this file ('-' for standard output). A relative name is "
            "taken in the node directory. [default: logs/node.log]");
  add_param("umask", 0, std::nullopt, "The file-mode creation mask to use, in octal.");
  // Hidden from the usage text but still parsed: runner_arguments passes all three itself.
  hide("nodaemon");
  hide("rundir");
  hide("pidfile");
}

std::string RunnerOptions::usage_line() const {
  return "Usage: varno run [options] NODEDIR [runner options]";
}

std::string RunnerOptions::description() const {
  return "Runner options follow NODEDIR on the command line of 'varno run'.";
}

// `args` are the positional arguments. Since runner_arguments appends APPLICATION_NAME last, a
// stray user argument "foo" gives ["foo", "varnonode"] and fails with "unexpected argument: foo".
void RunnerOptions::parse_args(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("no application name given");
  // The user's options stand before the application name, so a surplus argument is theirs.
  if (args.size() > 1) throw UsageError("unexpected argument: " + args[0]);
  if (args[0] != APPLICATION_NAME) throw UsageError("Unknown command: " + args[0]);
  application = args[0];
}

void RunnerOptions::post_options() {
  // runner_arguments always passes an empty "--pidfile=", so only a non-empty value fails here.
  if (!param("pidfile").value_or("").empty()) {
    throw UsageError("--pidfile is not supported: the node keeps its own pid file, " +
                     std::string(PIDFILE_NAME));
  }
  if (auto mask = param("umask")) {
    // At most four octal digits: "0022" gives 022, and masking with 0777 keeps only permission
    // bits, so "1777" becomes 0777.
    const bool octal = !mask->empty() && mask->size() <= 4 &&
                       mask->find_first_not_of("01234567") == std::string::npos;
    if (!octal) throw UsageError("--umask must be an octal number from 0 to 0777, not " + *mask);
    umask_ = static_cast<mode_t>(std::stoul(*mask, nullptr, 8) & 0777);
  }
  // An empty name is rejected, while "-" selects standard output (see LogFile).
  if (auto logfile = param("logfile"); logfile && logfile->empty()) {
    throw UsageError("--logfile needs a file name, or '-' for standard output");
  }
}

std::vector<std::string> runner_arguments(const std::string& basedir,
                                          const std::vector<std::string>& user_options) {
  // The fixed runner options come first, then the user's, then the application name.
  std::vector<std::string> args = {"--nodaemon", "--rundir=" + basedir, "--pidfile="};
  args.insert(args.end(), user_options.begin(), user_options.end());
  args.push_back(APPLICATION_NAME);
  return args;
}

// ---- the node service ----

NodeFactory default_node_factory() {
  return [](const std::string& nodetype, const fs::path& basedir,
            asio::any_io_executor executor, runtime::Clock& clock,
            std::function<void()> shut_down) -> std::unique_ptr<runtime::MultiService> {
#if VARNO_HAVE_CLIENT
    if (nodetype == "introducer") {
      auto node = grid::create_introducer(basedir, executor, clock);
      web::add_introducer_web_server(*node, executor);
      return node;
    }
    // Any type other than "introducer" becomes a client; identify_node_type only yields "client"
    // or "introducer".
    std::unique_ptr<client::Client> made = client::create_client(basedir, executor, clock);
    // Its own default would stop the event loop under the runner, which would then neither
    // stop the node's services nor remove the pid file.
    made->set_shut_down(std::move(shut_down));
    return made;
#else
    if (nodetype == "introducer") return grid::create_introducer(basedir, executor, clock);
    (void)shut_down;
    throw std::runtime_error("this build of varno cannot run client nodes yet");
#endif
  };
}

DaemonizeTheRealService::DaemonizeTheRealService(std::string nodetype, fs::path basedir,
                                                 NodeFactory factory, runtime::Clock& clock,
                                                 RunningHook running,
                                                 std::function<void()> shut_down)
    : Service("daemonize"),
      nodetype_(std::move(nodetype)),
      basedir_(std::move(basedir)),
      factory_(std::move(factory)),
      clock_(clock),
      running_(std::move(running)),
      shut_down_(std::move(shut_down)) {}

asio::awaitable<void> DaemonizeTheRealService::on_start() {
  // The parent is set only once this service has been added to the top service, which run_node
  // does before starting it.
  runtime::MultiService* top = parent();
  FERROWIND_ASSERT_MSG(top != nullptr, "the node service runs below the runner's top service");
  std::exception_ptr failure;
  runtime::MultiService* node = nullptr;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  try {
    std::unique_ptr<runtime::MultiService> made =
        factory_(nodetype_, basedir_, executor, clock_, shut_down_);
    // Added before it starts, so the top service owns the node; when the start throws, it is
    // removed again below.
    node = &top->add_service(std::move(made));
    co_await node->start();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && node != nullptr) {
    // The parent would otherwise start it again, or stop a node that never started.
    co_await top->remove_service(node->name());
  }
  // The hook gets a null pointer on success and the failure otherwise, always after any removal is
  // done.
  if (running_) running_(failure);
}

std::unique_ptr<DaemonizeTheRealService> DaemonizeVarnoNodePlugin(
    const std::string& nodetype, const fs::path& basedir, NodeFactory factory,
    runtime::Clock& clock, DaemonizeTheRealService::RunningHook running,
    std::function<void()> shut_down) {
  return std::make_unique<DaemonizeTheRealService>(nodetype, basedir, std::move(factory), clock,
                                                   std::move(running), std::move(shut_down));
}

// The catch clauses are tried from top to bottom and the first match wins, so the specific
// configuration failures stand above config::ConfigError.
void report_startup_failure(std::exception_ptr failure, const fs::path& basedir,
                            std::ostream& err) {
  try {
    std::rethrow_exception(failure);
  } catch (const config::PortAssignmentRequired&) {
    err << "\ntub.port cannot be 0: you must choose.\n\n";
  } catch (const config::PrivacyError& e) {
    err << "\n" << e.what() << "\n\n";
  } catch (const config::ConfigError& e) {
    // Every configuration failure (an unknown key, a bad value, a missing entry) names the
    // file and key at fault: plain words, no trace.
    err << "\nConfiguration error:\n" << e.what() << "\n\n";
  } catch (const storage::MigratePickleFileError& e) {
    err << "Error\n"
        << "At least one old-format crawler state file exists.\n"
        << "The file is " << e.old_file().string() << "\n"
        << "Either delete old-format state files, or migrate them to the JSON format with\n"
        << "\"varno admin migrate-crawler --basedir " << basedir.string() << "\"\n"
        << "\n";
  } catch (...) {
    err << "\nUnknown error\n" << describe_failure(failure) << "\n";
  }
  err.flush();
}

// ---- the command ----

namespace {

// What the signal handler, the start-up hook and the command share while the node runs.
struct RunState {
  explicit RunState(asio::any_io_executor executor) : wake(executor) {}
  runtime::Event wake;
  // Set by request_stop; run_node waits for it through `wake`.
  bool stop_requested = false;
  // Once set, a further SIGINT or SIGTERM ends the process at once instead of asking for a stop
  // again.
  bool stopping = false;
  std::exception_ptr start_failure;
};

void request_stop(RunState& state) {
  // The flag is set before waking, so the waiter's condition is already true when it checks it.
  state.stop_requested = true;
  state.wake.notify_all();
}

// Built outside the coroutine: lambdas made inside coroutines are where GCC 12 goes wrong.
DaemonizeTheRealService::RunningHook running_hook(RunState& state, const fs::path& basedir,
                                                  std::ostream& err) {
  // `state` and `err` are captured by reference and must outlive the node; both live in run_node
  // until after the top service has stopped.
  return [&state, basedir, &err](std::exception_ptr failure) {
    if (!failure) {
      log("node started");
      return;
    }
    report_startup_failure(failure, basedir, err);
    // Kept so that run_node exits with 1 even when stopping succeeds.
    state.start_failure = failure;
    request_stop(state);
  };
}

std::function<void()> shut_down_hook(RunState& state) {
  return [&state] {
    log("the node asked to shut down");
    request_stop(state);
  };
}

// SIGINT and SIGTERM stop the node; another one while it stops ends the process at once
// (after removing the pid file), for a node whose services do not stop.
void watch_signals(asio::signal_set& signals, RunState& state, const fs::path& pidfile,
                   std::ostream& err) {
  // The handler re-arms itself at the end, because async_wait completes only once. It completes
  // with an error after signals.cancel(), and then it returns without re-arming.
  signals.async_wait([&signals, &state, pidfile, &err](const boost::system::error_code& ec,
                                                       int signal_number) {
    if (ec) return;
    if (state.stopping) {
      err << "Received signal " << signal_number << " again while stopping: exiting now.\n";
      err.flush();
      // Nothing may escape a signal handler's completion: the process ends here either way.
      try {
        cleanup_pidfile(pidfile);
      } catch (const std::exception& e) {
        err << e.what() << "\n";
      } catch (...) {
        err << "Couldn't remove '" << pidfile.string() << "'.\n";
      }
      err.flush();
      // Ends the process without running destructors or exit handlers, so nothing that is stuck is
      // waited for.
      std::_Exit(1);
    }
    log("received signal " + std::to_string(signal_number) + ", stopping the node");
    state.stopping = true;
    request_stop(state);
    watch_signals(signals, state, pidfile, err);
  });
}

// The node's text log, for the life of the node.
class LogFile {
 public:
  // "-" is the command's standard output (a discarding stream under --quiet).
  LogFile(const std::optional<std::string>& logfile, const fs::path& basedir, std::ostream& out) {
    const std::string name = logfile.value_or(DEFAULT_LOGFILE);
    if (name == "-") {
      sink_ = std::make_shared<runtime::TextLogSink>(out);
    } else {
      // A relative name is taken in the node directory, so the default gives
      // basedir/logs/node.log, and create_directories makes `logs/` first.
      fs::path path = fs::path(name).is_absolute() ? fs::path(name) : basedir / name;
      fs::create_directories(path.parent_path());
      // Append mode keeps the log of earlier runs.
      file_.open(path, std::ios::app);
      if (!file_) throw std::runtime_error("cannot open the log file " + path.string());
      sink_ = std::make_shared<runtime::TextLogSink>(file_);
    }
    runtime::add_log_sink(sink_);
  }
  // The destructor body runs before the members are destroyed, so the sink leaves the registry
  // while `file_` is still open.
  ~LogFile() { runtime::remove_log_sink(sink_); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

 private:
  // Declared before `sink_`, so it is destroyed after the sink that writes to it.
  std::ofstream file_;
  std::shared_ptr<runtime::TextLogSink> sink_;
};

}  // namespace

asio::awaitable<int> run_node(OptionLevel& options, asio::io_context& io, NodeFactory factory) {
  // A reference dynamic_cast throws std::bad_cast when `options` is not RunOptions.
  auto& run = dynamic_cast<RunOptions&>(options);
  std::ostream& out = *options.std_out;
  std::ostream& err = *options.std_err;
  const fs::path basedir = run.basedir;

  out << "'varno run' in " << quote_output(basedir.string()) << "\n";
  out.flush();
  std::error_code ec;
  if (!fs::is_directory(basedir, ec)) {
    err << quote_output(basedir.string()) << " does not look like a directory at all\n";
    co_return 1;
  }
  std::optional<std::string> nodetype = identify_node_type(basedir);
  if (!nodetype) {
    err << quote_output(basedir.string()) << " is not a recognizable node directory\n";
    co_return 1;
  }

  RunnerOptions runner;
  try {
    // EarlyExit carries output and an exit code for options such as help, which end the command
    // without running the node.
    runner.parse_options(runner_arguments(basedir.string(), run.runner_options));
  } catch (const EarlyExit& exit) {
    out << exit.output();
    co_return exit.exit_code();
  } catch (const UsageError& e) {
    err << run.get_usage() << "\n"
        << run.command_name() << " run: runner reported a usage error: " << e.what() << "\n";
    co_return 1;
  }
  // Changes the working directory of the whole process, not only of this coroutine.
  if (::chdir(runner.rundir().c_str()) != 0) {
    err << "Cannot change to the node directory " << quote_output(runner.rundir()) << ": "
        << std::error_code(errno, std::generic_category()).message() << "\n";
    co_return 1;
  }
  // Applied only when --umask was given; like chdir, it affects the whole process.
  if (runner.umask()) ::umask(*runner.umask());

  RunState state(io.get_executor());
  const fs::path pidfile = basedir / PIDFILE_NAME;
  // Signals are ours from before the pid file exists, so none ends the process between
  // writing the pid file and running the node.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  watch_signals(signals, state, pidfile, err);
  // On failure nothing else was started; the signal set is released when the coroutine returns.
  try {
    check_pid_process(pidfile, out);
  } catch (const std::exception& e) {
    // Another node in the way, an unreadable pid file, or one that cannot be locked or
    // written (a directory in its place, no permission, a full disk).
    err << "ERROR: " << e.what() << "\n";
    co_return 1;
  }

  int code = 0;
  {
    // Optional, so the log opens only after the pid file is claimed and closes at the end of this
    // block, before the pid file is removed.
    std::optional<LogFile> logfile;
    try {
      logfile.emplace(runner.param("logfile"), basedir, out);
    } catch (const std::exception& e) {
      err << "ERROR: " << e.what() << "\n";
      // Skips running the node but still reaches the pid file removal below.
      code = 1;
    }
    if (code == 0) {
      out << "running node in " << quote_output(basedir.string()) << "\n";
      out.flush();
      runtime::RealClock clock(io.get_executor());
      runtime::MultiService top("application");
      top.add_service(DaemonizeVarnoNodePlugin(*nodetype, basedir, std::move(factory), clock,
                                               running_hook(state, basedir, err),
                                               shut_down_hook(state)));
      co_await top.start();
      // Wakes on a signal, on the node's own shut-down request, or on a failed start reported by
      // the running hook.
      co_await state.wake.wait_for_condition([&state] { return state.stop_requested; });
      // Set here as well, so a signal that arrives while the services stop ends the process at
      // once.
      state.stopping = true;
      try {
        co_await top.stop();
      } catch (...) {
        err << "Failure while stopping the node:\n"
            << describe_failure(std::current_exception()) << "\n";
        code = 1;
      }
      if (state.start_failure) code = 1;
      log("node stopped");
    }
  }
  // Makes the pending handler complete with an error so that it does not re-arm.
  signals.cancel();
  try {
    // Removes the pid file only when it still names this process.
    cleanup_pidfile(pidfile);
  } catch (const std::exception& e) {
    err << e.what() << "\n";
  }
  err.flush();
  out.flush();
  co_return code;
}

// The same command, with nodes made by default_node_factory.
asio::awaitable<int> run_node(OptionLevel& options, asio::io_context& io) {
  co_return co_await run_node(options, io, default_node_factory());
}

}  // namespace ferrowind::scripts

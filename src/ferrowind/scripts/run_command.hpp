#pragma once
// `varno run [NODEDIR [runner options]]`: runs a client or introducer node in the foreground
// until SIGINT or SIGTERM, never detaching from the terminal.
//
// In order: "'varno run' in <dir>" on standard output; the directory must exist and hold a
// marker file ("... does not look like a directory at all", "... is not a recognizable node
// directory", exit 1); the runner's options are checked (an unknown one: the `run` usage and
// the runner's message on standard error, exit 1); the pid file is claimed (pidfile.hpp;
// "ERROR: <text>" on standard error, exit 1); "running node in <dir>"; the node is created and
// started by DaemonizeTheRealService; a start-up failure is reported by its kind
// (report_startup_failure) and stops the node again. A signal stops the service tree in
// reverse order (open operations end with the node's services), then the pid file is
// removed ("Couldn't remove ..." on standard error when it cannot be, which does not change
// the exit code). Exit code 0 after a signal, 1 after a failed start.
//
// Everything runs on the event-loop thread of the command line.

#include "ferrowind/scripts/option_level.hpp"
#include "runtime/clock.hpp"
#include "runtime/service.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferrowind::scripts {

// "client" or "introducer" from the first file (in name order) of `basedir` whose name ends
// in ".tac" ("client" in its name, else "introducer" in its name); no value when there is
// none or the directory cannot be listed.
std::optional<std::string> identify_node_type(const std::filesystem::path& basedir);

// The application runner's options: the fixed ones `run` puts first ("--nodaemon",
// "--rundir=<dir>", "--pidfile=" with an empty value), the user's, then the application
// name, which must be "varnonode". The user's options:
//   --logfile=FILE (-l)  where the node's text log goes; "-" is standard output; a relative
//                        name is taken in the node directory [default: logs/node.log]
//   --umask=MASK         the file-mode creation mask, in octal
// Parsing refuses a non-empty --pidfile: the node keeps its own pid file.
class RunnerOptions : public OptionLevel {
 public:
  RunnerOptions();

  std::string application;
  std::string rundir() const { return param("rundir").value_or(""); }
  std::optional<mode_t> umask() const { return umask_; }

 protected:
  std::string usage_line() const override;
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
  void post_options() override;

 private:
  std::optional<mode_t> umask_;
};

// The runner's argument list of step 4: fixed options, the user's, the application name.
std::vector<std::string> runner_arguments(const std::string& basedir,
                                          const std::vector<std::string>& user_options);

// Makes the node of one kind. Called on the event loop; failures propagate. `shut_down` is
// what the node calls when it decides on its own to end (a client's exit trigger): the runner
// then stops it as it would after a signal.
using NodeFactory = std::function<std::unique_ptr<runtime::MultiService>(
    const std::string& nodetype, const std::filesystem::path& basedir,
    boost::asio::any_io_executor executor, runtime::Clock& clock,
    std::function<void()> shut_down)>;

// The factory of this build: create_client for "client", create_introducer for "introducer".
NodeFactory default_node_factory();

// The service that the runner starts. Its start creates the node, makes it a child of the
// runner's top-level service (its parent) and starts it; it then fires `running` once, with
// no failure or with the failure of creating or starting the node (the node is then removed
// again). Its start never fails itself.
class DaemonizeTheRealService final : public runtime::Service {
 public:
  using RunningHook = std::function<void(std::exception_ptr)>;

  DaemonizeTheRealService(std::string nodetype, std::filesystem::path basedir,
                          NodeFactory factory, runtime::Clock& clock, RunningHook running,
                          std::function<void()> shut_down);

 protected:
  boost::asio::awaitable<void> on_start() override;

 private:
  std::string nodetype_;
  std::filesystem::path basedir_;
  NodeFactory factory_;
  runtime::Clock& clock_;
  RunningHook running_;
  std::function<void()> shut_down_;
};

// The application factory (its name is "varnonode"): the service for a node of `nodetype`.
std::unique_ptr<DaemonizeTheRealService> DaemonizeVarnoNodePlugin(
    const std::string& nodetype, const std::filesystem::path& basedir, NodeFactory factory,
    runtime::Clock& clock, DaemonizeTheRealService::RunningHook running,
    std::function<void()> shut_down);

// Writes a failed start to `err` by its kind: a configuration error as "\nConfiguration
// error:\n<text>\n\n", a port of 0 as "\ntub.port cannot be 0: you must choose.\n\n", a privacy
// failure as "\n<text>\n\n", an old crawler state file with the advice to migrate it, and
// anything else as "\nUnknown error\n" with the failure's type and message.
void report_startup_failure(std::exception_ptr failure, const std::filesystem::path& basedir,
                            std::ostream& err);

// The `run` command. `options` is a RunOptions.
boost::asio::awaitable<int> run_node(OptionLevel& options, boost::asio::io_context& io,
                                     NodeFactory factory);
boost::asio::awaitable<int> run_node(OptionLevel& options, boost::asio::io_context& io);

}  // namespace ferrowind::scripts

#pragma once
// The program entry of `varno`: parses the command line, dispatches the command and turns
// its result into the process exit code.
//
// Exit codes: the command's own result (a command that returns nothing gives 0); 1 for a
// usage error (the usage text of the innermost command level reached goes to standard
// output, then "<program>:  <message>"); 1 for an expected failure that reaches the top (a
// VarnoError: its message alone, or a ConfigError: "Configuration error:" and its text, on
// standard error); 1 for an unexpected failure ("Unhandled failure in 'varno <cmd>':", then
// its type and message, on standard error); 0 after --help, --help-log-destinations, or
// --version alone.

#include "ferrowind/scripts/options.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace runtime {
class WorkerPool;
}

namespace ferrowind::scripts {

using OptionsFactory = std::function<std::unique_ptr<Options>()>;

// The outcome of parsing: options to dispatch, or the exit code when parsing already ended
// the run (help, version, usage error, failure), with its output written.
struct ParseOutcome {
  std::unique_ptr<Options> options;
  int exit_code = 0;
};

// Parses `args` (without the program name). Usage errors and early exits are written to
// `out`, unexpected failures to `err`.
ParseOutcome parse_command_line(const OptionsFactory& factory, const std::vector<std::string>& args,
                                const std::string& program_name, std::ostream& out,
                                std::ostream& err);

// As parse_command_line, but ends the process when parsing ended the run.
std::unique_ptr<Options> parse_or_exit(const OptionsFactory& factory,
                                       const std::vector<std::string>& args,
                                       const std::string& program_name, std::ostream& out,
                                       std::ostream& err);

// Runs the chosen command with the three streams (standard output replaced by a discarding
// stream under --quiet) and yields its exit code. File commands run on `workers`; the
// others on the calling coroutine's event loop. Failures propagate.
boost::asio::awaitable<int> dispatch(Options& options, std::istream& in, std::ostream& out,
                                     std::ostream& err, runtime::WorkerPool& workers);

// Everything `run` does, returning the exit code instead of ending the process.
// `argv` holds the program name first.
int run_to_exit_code(const OptionsFactory& factory, const std::vector<std::string>& argv,
                     std::istream& in, std::ostream& out, std::ostream& err);

// The program entry: runs the command and ends the process with its exit code.
[[noreturn]] void run(const OptionsFactory& factory, const std::vector<std::string>& argv,
                      std::ostream& out, std::ostream& err);
// The same with the root options of `varno`.
[[noreturn]] void run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// Writes a failure that reached the top to `err`. Expected failures of the system (no node
// yet, a malformed node file, a configuration error: VarnoError and ConfigError) are one
// plain message that says what to do; only real surprises get the heading "Unhandled failure
// in <where>:" and describe_failure.
void report_failure(std::exception_ptr failure, const std::string& where, std::ostream& err);

// The type and message of a failure, the way it is reported at the top.
std::string describe_failure(std::exception_ptr failure);

}  // namespace ferrowind::scripts

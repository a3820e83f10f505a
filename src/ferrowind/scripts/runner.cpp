/*
 * Turns a `varno` command line into an exit code. run_to_exit_code splits off the program name,
 * and parse_command_line builds and parses the options, writing help, version or usage output
 * itself. An optional logging service is then attached, and dispatch runs the chosen command on a
 * fresh event loop with one worker thread. Failures that escape parsing or the command go to
 * report_failure, which gives the expected failure types their own message and everything else a
 * type-and-message line from describe_failure. Both run overloads end the process with the
 * resulting code.
 */
#include "ferrowind/scripts/runner.hpp"

#include "ferrowind/config/config_errors.hpp"
#include "ferrowind/scripts/command_table.hpp"
#include "ferrowind/scripts/common.hpp"
#include "ferrowind/scripts/file_options.hpp"
#include "ferrowind/util/version.hpp"
#include "runtime/log_destination.hpp"
#include "runtime/logging_service.hpp"
#include "runtime/worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <cxxabi.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <streambuf>
#include <typeinfo>

namespace ferrowind::scripts {

namespace {

// The standard output of a command under --quiet.
class DiscardingBuffer : public std::streambuf {
 protected:
  // Both write paths report success without storing anything: overflow returns a non-EOF value for
  // every character, and xsputn claims all n bytes, so the stream never enters a failed state.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Turns a mangled type name into readable text with the ABI demangler, keeping the raw name when
// status is not 0. The demangler allocates the buffer, so it is freed here, and freeing null does
// nothing.
std::string demangled(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && text != nullptr) ? text : name;
  std::free(text);
  return result;
}

// Follows sub_options down to the deepest level the parser reached, so a usage error shows the
// usage of the subcommand that failed, not the root's.
const OptionLevel& innermost(const OptionLevel& root) {
  const OptionLevel* level = &root;
  while (level->sub_options != nullptr) level = level->sub_options.get();
  return *level;
}

void report_usage_error(const OptionLevel& level, const std::string& program_name,
                        const std::string& message, std::ostream& out) {
  // Usage text comes first, then the program name, two spaces and the message. The flush makes
  // this appear before anything later written to the other stream.
  out << level.get_usage() << program_name << ":  " << message << "\n";
  out.flush();
}

}  // namespace

void report_failure(std::exception_ptr failure, const std::string& where, std::ostream& err) {
  // The catch order matters: VarnoError and ConfigError are matched before the catch-all, so only
  // other failures get the "Unhandled failure" heading.
  try {
    std::rethrow_exception(failure);
  } catch (const VarnoError& e) {
    e.display(err);
  } catch (const config::ConfigError& e) {
    err << "Configuration error:\n" << e.what() << "\n";
  } catch (...) {
    err << "Unhandled failure in " << where << ":\n" << describe_failure(failure) << "\n";
  }
  err.flush();
}

std::string describe_failure(std::exception_ptr failure) {
  try {
    // For a std::exception, typeid names the dynamic type, so a derived class is reported rather
    // than std::exception. For anything else, the ABI's current exception type is read inside the
    // catch-all, while that exception is still being handled.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return demangled(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? demangled(type->name()) : std::string("unknown failure");
  }
}

ParseOutcome parse_command_line(const OptionsFactory& factory,
                                const std::vector<std::string>& args,
                                const std::string& program_name, std::ostream& out,
                                std::ostream& err) {
  std::unique_ptr<Options> options = factory();
  options->program_name = program_name;
  // EarlyExit (help, version) writes its output to `out` with its own code. A UsageError gives
  // exit 1 with usage. Any other failure is reported on `err` with the innermost command path.
  // Only a clean parse returns options, with code 0.
  try {
    options->parse_options(args);
  } catch (const EarlyExit& exit) {
    out << exit.output();
    out.flush();
    return {nullptr, exit.exit_code()};
  } catch (const UsageError& e) {
    report_usage_error(innermost(*options), program_name, e.what(), out);
    return {nullptr, 1};
  } catch (...) {
    report_failure(std::current_exception(), "'varno " + innermost(*options).command_path() + "'",
                   err);
    return {nullptr, 1};
  }
  return {std::move(options), 0};
}

std::unique_ptr<Options> parse_or_exit(const OptionsFactory& factory,
                                       const std::vector<std::string>& args,
                                       const std::string& program_name, std::ostream& out,
                                       std::ostream& err) {
  ParseOutcome outcome = parse_command_line(factory, args, program_name, out, err);
  // Returns only when parsing produced options; otherwise the process ends here with the code
  // already decided.
  if (!outcome.options) std::exit(outcome.exit_code);
  return std::move(outcome.options);
}

boost::asio::awaitable<int> dispatch(Options& options, std::istream& in, std::ostream& out,
                                     std::ostream& err, runtime::WorkerPool& workers) {
  // The discarding stream lives in this coroutine frame, so it stays valid across the command's
  // co_await and the final flush.
  DiscardingBuffer discard_buffer;
  std::ostream discard(&discard_buffer);
  // Precondition: parsing chose a subcommand, so sub_options is set.
  OptionLevel& command = *options.sub_options;
  command.std_in = &in;
  command.std_out = options.flag("quiet") ? &discard : &out;
  command.std_err = &err;

  CommandEntry entry = find_command(options.sub_command);
  int code = 0;
  if (entry.place == CommandPlace::worker) {
    // Only the option object crosses to the worker; the loop waits for the result.
    code = co_await workers.run([&entry, &command] { return entry.blocking(command); });
  } else if (entry.asynchronous) {
    // The command needs the io_context itself, which is recovered from this coroutine's executor;
    // this holds because run_to_exit_code spawns dispatch on an io_context.
    auto& io = static_cast<boost::asio::io_context&>(
        (co_await boost::asio::this_coro::executor).context());
    code = co_await entry.asynchronous(command, io);
  } else {
    code = entry.blocking(command);
  }
  if (code == 0) {
    // After a successful get with a target file, the confirmation goes to err, so it still shows
    // under --quiet.
    if (auto* get = dynamic_cast<GetOptions*>(&command); get != nullptr && get->to_file) {
      err << get->from_file << " retrieved and written to " << *get->to_file << "\n";
    }
  }
  command.std_out->flush();
  err.flush();
  co_return code;
}

int run_to_exit_code(const OptionsFactory& factory, const std::vector<std::string>& argv,
                     std::istream& in, std::ostream& out, std::ostream& err) {
  // A closed pipe (`varno run DIR -l - | head`) is a failed write to deal with, not a reason
  // to end the process unordered, leaving its pid file and its half-written state.
  ::signal(SIGPIPE, SIG_IGN);
  // An empty argv falls back to the name "varno" and no arguments.
  std::string program_name = argv.empty() ? std::string("varno") : argv.front();
  std::vector<std::string> args;
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());

  ParseOutcome parsed = parse_command_line(factory, args, program_name, out, err);
  if (!parsed.options) return parsed.exit_code;
  Options& options = *parsed.options;
  if (options.version_requested()) out << util::version_string() << "\n";

  std::optional<runtime::LoggingService> logging;
  const auto& destinations = options.list("log-destination");
  // Logging is set up only when a log-destination was given. A destination that is bad or cannot
  // be opened is reported as a usage error with exit 1, before any command runs.
  if (!destinations.empty()) {
    try {
      logging.emplace(destinations);
    } catch (const runtime::BadLogDestination& e) {
      report_usage_error(options, program_name, e.what(), out);
      return 1;
    } catch (const std::exception& e) {
      report_usage_error(options, program_name,
                         std::string("Unable to open the log destination: ") + e.what(), out);
      return 1;
    }
    logging->attach();
  }

  // Stays 1 only if the completion handler never sets it.
  int code = 1;
  {
    // The loop and worker pool are scoped so both are destroyed before logging is detached and
    // output is flushed.
    boost::asio::io_context io;
    runtime::WorkerPool workers(1);
    boost::asio::co_spawn(io, dispatch(options, in, out, err, workers),
                          [&](std::exception_ptr failure, int result) {
                            if (failure) {
                              report_failure(failure, "'varno " + options.sub_command + "'",
                                             err);
                              code = 1;
                            } else {
                              code = result;
                            }
                            // The process ends with the command's result: work a command
                            // left behind (a timer of a stopped node) does not hold it up.
                            io.stop();
                          });
    // Returns once the completion handler has stopped the loop.
    io.run();
  }
  if (logging) logging->detach();
  out.flush();
  return code;
}

void run(const OptionsFactory& factory, const std::vector<std::string>& argv, std::ostream& out,
         std::ostream& err) {
  // The command reads standard input; its code ends the process.
  int code = run_to_exit_code(factory, argv, std::cin, out, err);
  std::exit(code);
}

void run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  run([] { return std::make_unique<Options>(); }, argv, out, err);
}

}  // namespace ferrowind::scripts

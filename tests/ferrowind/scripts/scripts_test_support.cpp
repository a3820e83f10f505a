/*
 * Implements the test helpers declared in the header: a scratch directory under the system temp
 * directory, deleted with everything in it when it goes out of scope; a whole-file reader; an
 * in-process run of the command-line entry point over string streams; and run_varno, which forks
 * and execs the binary named by VARNO_BINARY. run_varno builds the child's environment and argv
 * before forking. It sends the child's standard output and error into two files inside its own
 * ScratchDir, waits for the child, and reads both files back with slurp before that directory is
 * removed on return.
 */
#include "scripts_test_support.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// The process environment, copied by run_varno as the base for the child's environment.
extern char** environ;

namespace ferrowind::scripts::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::random_device random;
  // The name ends in a number from std::random_device, so tests running at the same time get
  // different directories.
  path_ = fs::temp_directory_path() / ("varno-scripts-test-" + std::to_string(random()));
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Errors are caught in the error_code so that the destructor never throws.
  fs::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& relative, const std::string& content) const {
  fs::path target = path_ / relative;
  fs::create_directories(target.parent_path());
  // The stream is a temporary, so the file is flushed and closed before write returns. Binary mode
  // writes the content byte for byte.
  std::ofstream(target, std::ios::binary) << content;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // Copies the whole stream buffer in one insertion. A file that could not be opened yields no
  // characters, so the result is empty.
  content << in.rdbuf();
  return content.str();
}

ProcessResult invoke(std::vector<std::string> args) {
  // The entry point expects the program name as the first argument, as in a real argv.
  args.insert(args.begin(), "varno");
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  // Each run gets a fresh Options from the factory. Standard input is an empty istringstream, so
  // anything that reads it sees end of file at once.
  const int code = run_to_exit_code([] { return std::make_unique<Options>(); }, args, in, out, err);
  return {code, out.str(), err.str()};
}

ProcessResult run_varno(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) {
  const char* binary = std::getenv("VARNO_BINARY");
  if (binary == nullptr) throw std::runtime_error("VARNO_BINARY is not set");
  // Holds the child's output files. Its destructor runs only after both files have been read into
  // the result.
  ScratchDir capture;
  fs::path out_path = capture.path() / "out";
  fs::path err_path = capture.path() / "err";

  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    // An entry with no '=' is dropped. Because the map is keyed by name, a later duplicate
    // overwrites an earlier one.
    if (eq != std::string::npos) environment[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [key, value] : env) {
    // An empty value removes the variable, so this helper cannot set a variable to the empty
    // string.
    if (value.empty()) {
      environment.erase(key);
    } else {
      environment[key] = value;
    }
  }
  // envp and argv point into these strings, so the strings must stay alive until execve.
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : environment) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // argv[0] is the path from VARNO_BINARY itself. The binary prefixes its usage errors with that
  // path, which is why the tests check for it.
  std::vector<std::string> argv_strings = {binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Everything the child needs is built before fork. After the fork the child calls only open,
  // dup2, execve and _exit, which are async-signal-safe.
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit 126 means a redirection file could not be opened. Exit 127 means execve returned, that
    // is, it failed. The parent sees either one as an ordinary exit code.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // execve does not search PATH, so VARNO_BINARY must be a path to the file. A bare name is
    // resolved against the current directory.
    execve(binary, argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ProcessResult result;
  // A child killed by a signal has no exit status and is reported as -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The files are read only after waitpid, so all of the child's output is in them.
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

}  // namespace ferrowind::scripts::testing

#pragma once
// Helpers shared by the command-line tests: parsing a command line in memory, a scratch
// directory, and running the real `varno` binary.

#include "ferrowind/scripts/options.hpp"
#include "ferrowind/scripts/runner.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ferrowind::scripts::testing {

struct Parsed {
  std::unique_ptr<Options> options;  // null when parsing ended the run
  int exit_code = 0;
  std::string out;
  std::string err;
};

inline Parsed parse(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  ParseOutcome outcome = parse_command_line([] { return std::make_unique<Options>(); }, args,
                                            "varno", out, err);
  return {std::move(outcome.options), outcome.exit_code, out.str(), err.str()};
}

// The last line of a text (without its newline).
inline std::string last_line(const std::string& text) {
  std::string trimmed = text;
  if (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  auto pos = trimmed.rfind('\n');
  return pos == std::string::npos ? trimmed : trimmed.substr(pos + 1);
}

// A fresh directory removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `relative` (parents created).
  void write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the binary named by $VARNO_BINARY with `args`, with the environment of this process
// changed by `env` (an empty value unsets), standard input from /dev/null.
ProcessResult run_varno(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {});

// Runs `varno ARGS...` in this process, standard input empty.
ProcessResult invoke(std::vector<std::string> args);

// The whole content of a file ("" when it cannot be read).
std::string slurp(const std::filesystem::path& path);

}  // namespace ferrowind::scripts::testing

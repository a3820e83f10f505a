#pragma once
// The real `varno` binary run as a child process by a test: standard input from /dev/null,
// standard output and standard error captured in files, so a test can watch a running node
// and read everything it printed once it ended. The binary is $VARNO_BINARY (set by CTest).
//
// Every wait has a bound. A child still running when this is destroyed is killed (SIGKILL)
// and reaped, so a failing test leaves no process behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace varno_test {

inline std::string varno_binary() {
  const char* binary = std::getenv("VARNO_BINARY");
  if (binary == nullptr) throw std::runtime_error("VARNO_BINARY is not set");
  return binary;
}

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Polls `ready` every 50 ms until it holds or `timeout` passes; answers whether it held.
inline bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class VarnoProcess {
 public:
  // Starts `varno args...`; its output goes to files in a fresh directory of its own.
  explicit VarnoProcess(const std::vector<std::string>& args) {
    std::random_device random;
    capture_ = std::filesystem::temp_directory_path() /
               ("varno-process-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(capture_);
    const std::string out_path = (capture_ / "out").string();
    const std::string err_path = (capture_ / "err").string();
    std::vector<std::string> strings = {varno_binary()};
    strings.insert(strings.end(), args.begin(), args.end());
    // Built before fork: the child only calls async-signal-safe functions.
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~VarnoProcess() {
    kill(SIGKILL);
    std::error_code ignored;
    std::filesystem::remove_all(capture_, ignored);
  }
  VarnoProcess(const VarnoProcess&) = delete;
  VarnoProcess& operator=(const VarnoProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return read_text_file(capture_ / "out"); }
  std::string err() const { return read_text_file(capture_ / "err"); }

  // Whether the child has ended (it is reaped then).
  bool exited() {
    if (status_) return true;
    int status = 0;
    pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) status_ = status;
    return status_.has_value();
  }

  // Waits for the child to end and answers its exit code (-signal when a signal ended it);
  // no value when it did not end within `timeout` (it then still runs).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (!wait_for([this] { return exited(); }, timeout)) return std::nullopt;
    if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    return -WTERMSIG(*status_);
  }

  // Sends `signal`, then waits as `wait` does.
  std::optional<int> stop(int signal = SIGTERM,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (!exited()) ::kill(pid_, signal);
    return wait(timeout);
  }

  // Sends `signal` unless the child has ended; SIGKILL also reaps it.
  void kill(int signal) {
    if (exited()) return;
    ::kill(pid_, signal);
    if (signal == SIGKILL) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
  }

 private:
  std::filesystem::path capture_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace varno_test

#pragma once
// A program run as a child process by a test and driven by command lines: it prints
// "ready PORT" on its standard output once started, then answers each line written to its
// standard input with lines of its own. Every read has a time-out, so a child that hangs
// fails the test instead of stalling it. The child is killed when this is destroyed unless
// it already ended.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class CommandProcess {
 public:
  // Starts `program` with `args` and waits (at most `ready_timeout`) for its "ready" line.
  CommandProcess(const std::string& program, const std::vector<std::string>& args,
                 std::chrono::seconds ready_timeout) {
    // Built before fork: the child only calls async-signal-safe functions.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    const std::string line = read_line(ready_timeout);
    if (line.rfind("ready ", 0) != 0) {
      kill();
      throw std::runtime_error(program + " did not start: " + line);
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
  }
  ~CommandProcess() {
    kill();
    ::close(to_child_);
    ::close(from_child_);
  }
  CommandProcess(const CommandProcess&) = delete;
  CommandProcess& operator=(const CommandProcess&) = delete;

  // Sends `command` and returns the child's one-line answer ("" when none came in time).
  std::string ask(const std::string& command, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    send(command);
    return read_line(timeout);
  }
  // Sends `command` and returns the answer's lines up to (without) the line `last`.
  std::vector<std::string> ask_lines(const std::string& command, const std::string& last,
                                     std::chrono::seconds timeout = std::chrono::seconds(30)) {
    send(command);
    std::vector<std::string> lines;
    for (;;) {
      std::string line = read_line(timeout);
      if (line == last || line.empty()) return lines;
      lines.push_back(line);
    }
  }

  // Asks the child to stop (SIGTERM) and waits for it to end; true when it ended by itself
  // with status 0 within `timeout`, otherwise it is killed.
  bool stop(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      ::usleep(10000);
    }
    kill();
    return false;
  }

  // Waits for the child to end by itself; its exit status, or -1 when it did not end within
  // `timeout` (it is then left running).
  int wait_exit(std::chrono::seconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    return -1;
  }
  // Kills the child (SIGKILL) and reaps it: when this returns its sockets are closed.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // The port from the "ready" line (0 for a child that does not listen).
  std::uint16_t port() const { return port_; }

 private:
  void send(const std::string& command) {
    const std::string line = command + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(to_child_, line.data() + written, line.size() - written);
      if (n <= 0 && errno != EINTR) throw std::runtime_error("the child does not read its input");
      if (n > 0) written += static_cast<std::size_t>(n);
    }
  }

  // The next line without its newline; "" when none is complete within `timeout` or the
  // child closed its output.
  std::string read_line(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{from_child_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return "";
      char buffer[4096];
      const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
      if (n <= 0) return "";
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
  std::uint16_t port_ = 0;
};

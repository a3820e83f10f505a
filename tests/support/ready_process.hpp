#pragma once
// A server program run as a child process by a test. The program prints "ready PORT" on its
// standard output once it accepts connections; the child is killed when this is destroyed
// unless kill() already did.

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

class ReadyProcess {
 public:
  // Starts `program` with `args` and waits (at most `ready_timeout`) for its "ready" line.
  ReadyProcess(const std::string& program, const std::vector<std::string>& args,
               std::chrono::seconds ready_timeout) {
    // Built before fork: the child only calls async-signal-safe functions.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    const std::string line = read_ready_line(out[0], ready_timeout);
    ::close(out[0]);
    if (line.rfind("ready ", 0) != 0) {
      kill();  // the destructor will not run
      throw std::runtime_error(program + " did not start: " + line);
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
  }
  ~ReadyProcess() { kill(); }
  ReadyProcess(const ReadyProcess&) = delete;
  ReadyProcess& operator=(const ReadyProcess&) = delete;

  // Kills the child (SIGKILL) and reaps it: when this returns its sockets are closed, so its
  // peers will see their connections end. Later calls do nothing.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // Sends `signal` to the child (SIGSTOP freezes it, SIGCONT lets it go on).
  void send_signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  // The port from the "ready" line.
  std::uint16_t port() const { return port_; }

 private:
  static std::string read_ready_line(int fd, std::chrono::seconds timeout) {
    std::string line;
    pollfd pfd{fd, POLLIN, 0};
    const int timeout_ms = static_cast<int>(std::chrono::milliseconds(timeout).count());
    while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, timeout_ms) > 0) {
      char buffer[64];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    return line;
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

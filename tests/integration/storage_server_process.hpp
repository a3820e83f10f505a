#pragma once
// A running varno_storage_server child process for integration tests; killed when destroyed
// unless kill() already did. The program path comes from the VARNO_STORAGE_SERVER compile
// definition.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

class ServerProcess {
 public:
  // Starts the server on a free port in `dir` and waits (30 s at most) for its "ready" line.
  explicit ServerProcess(const std::filesystem::path& dir) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(VARNO_STORAGE_SERVER, VARNO_STORAGE_SERVER, dir.c_str(), "0", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 30000) > 0) {
      char buffer[64];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("ready ", 0) != 0) {
      kill();  // the destructor will not run
      throw std::runtime_error("server did not start: " + line);
    }
  }
  ~ServerProcess() { kill(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Kills the server (SIGKILL) and reaps it: when this returns its sockets are closed, so its
  // peers will see their connections end. Later calls do nothing.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

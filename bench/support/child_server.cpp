/*
 * Forks a server process and waits on a pipe until the child reports it is ready. The child writes
 * one newline-ended line through send_report. The parent reads that line byte by byte into
 * report_, and the destructor terminates and reaps the child.
 */
#include "child_server.hpp"

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

ChildServer::ChildServer(const std::function<void(int report_fd)>& serve) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(fds[0]);
    try {
      serve(fds[1]);
    } catch (...) {
    }
    // If serve returns or throws, the child exits with status 1 and skips destructors and atexit
    // handlers it inherited from the parent.
    std::_Exit(1);
  }
  ::close(fds[1]);
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') report_.push_back(c);
  ::close(fds[0]);
  // No bytes before end of file means the child closed the pipe without reporting.
  if (report_.empty()) {
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("benchmark server process failed to start");
  }
}

ChildServer::~ChildServer() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

void send_report(int report_fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(report_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::_Exit(1);
  }
  ::close(report_fd);
}

}  // namespace bench

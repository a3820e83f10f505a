#pragma once
// A server process forked by a benchmark program, so that calls cross a real process
// boundary. Fork before the benchmark starts any thread: the child runs `serve` alone.

#include <sys/types.h>

#include <functional>
#include <string>

namespace bench {

class ChildServer {
 public:
  // Forks; the child runs `serve(report_fd)`, which writes one line to report_fd once it
  // accepts connections and then serves until the process is terminated (it must not return).
  // The constructor waits for that line; an empty line means the child failed.
  explicit ChildServer(const std::function<void(int report_fd)>& serve);
  // Terminates the child and waits for it.
  ~ChildServer();
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  // The child's report line, without its newline.
  const std::string& report() const { return report_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string report_;
};

// Writes `line` and a newline to `report_fd` and closes it; ends the process if it cannot.
void send_report(int report_fd, const std::string& line);

}  // namespace bench

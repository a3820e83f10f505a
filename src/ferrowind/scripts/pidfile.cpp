#include "ferrowind/scripts/pidfile.hpp"

#include "ferrowind/util/durable_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace ferrowind::scripts {

namespace fs = std::filesystem;

namespace {

// The exclusive lock on the lock file, released when this is destroyed.
class PidFileLock {
 public:
  // Waits at most LOCK_WAIT_SECONDS; nullopt when the lock was not had in that time.
  // Throws std::system_error when the lock file cannot be opened.
  static std::optional<PidFileLock> acquire(const fs::path& pidfile) {
    const fs::path path = lock_path(pidfile);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    PidFileLock lock(fd);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(LOCK_WAIT_SECONDS);
    while (true) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
      if (errno != EWOULDBLOCK && errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), path.string());
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  PidFileLock(PidFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PidFileLock& operator=(PidFileLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~PidFileLock() {
    // Closing the last descriptor of the open file releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit PidFileLock(int fd) : fd_(fd) {}
  int fd_;
};

std::vector<std::string> split_blanks(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> fields;
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

std::optional<pid_t> parse_pid(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  long long value = std::stoll(text);
  // 0 and negative numbers would name process groups, not a process.
  if (value <= 0 || value > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::optional<double> parse_time(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos) {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return value;
}

std::string pidfile_line(pid_t pid, double start_time) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%d %.2f\n", static_cast<int>(pid), start_time);
  return buffer;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  return util::read_file_if_exists(path, 4096);
}

}  // namespace

fs::path lock_path(const fs::path& pidfile) { return fs::path(pidfile.string() + ".lock"); }

PidFileContent parse_pidfile(const fs::path& pidfile) {
  const InvalidPidFile invalid("found invalid PID file in " + pidfile.string());
  std::optional<std::string> content;
  try {
    content = read_small_file(pidfile);
  } catch (const std::exception&) {
    throw invalid;
  }
  if (!content) throw invalid;
  std::vector<std::string> fields = split_blanks(*content);
  if (fields.size() != 2) throw invalid;
  std::optional<pid_t> pid = parse_pid(fields[0]);
  std::optional<double> start_time = parse_time(fields[1]);
  if (!pid || !start_time) throw invalid;
  return {*pid, *start_time};
}

bool process_exists(pid_t pid) {
  if (pid <= 0) return false;
  // EPERM: it exists, but belongs to someone else.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

double process_creation_time() {
  const double now = static_cast<double>(std::time(nullptr));
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold blanks and parentheses: fields are counted after
  // its closing parenthesis, which is the last one. The start time is field 22.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return now;
  std::vector<std::string> fields = split_blanks(stat.substr(close + 1));
  constexpr std::size_t START_TIME_FIELD = 22 - 3;
  if (fields.size() <= START_TIME_FIELD) return now;
  std::ifstream proc_stat("/proc/stat");
  std::string line;
  std::optional<double> boot_time;
  while (std::getline(proc_stat, line)) {
    if (line.rfind("btime ", 0) == 0) boot_time = std::strtod(line.c_str() + 6, nullptr);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot_time || ticks <= 0) return now;
  return *boot_time + std::strtod(fields[START_TIME_FIELD].c_str(), nullptr) /
                          static_cast<double>(ticks);
}

void check_pid_process(const fs::path& pidfile, std::ostream& out) {
  std::optional<PidFileLock> lock = PidFileLock::acquire(pidfile);
  if (!lock) throw ProcessInTheWay("Another process is still locking " + pidfile.string());
  std::error_code ec;
  if (fs::exists(fs::symlink_status(pidfile, ec))) {
    PidFileContent recorded = parse_pidfile(pidfile);
    // Only the process ID is compared, not the start time: a live process with that ID
    // blocks the start even when it is not a node, which errs on the safe side. This very
    // process is not in its own way (a restarted container often gets the same ID).
    if (recorded.pid != ::getpid() && process_exists(recorded.pid)) {
      throw ProcessInTheWay("A process is already running as PID " + std::to_string(recorded.pid));
    }
    out << "'" << pidfile.string() << "' refers to " << recorded.pid << " that isn't running\n";
    out.flush();
    fs::remove(pidfile);
  }
  util::write_file_durably(pidfile, pidfile_line(::getpid(), process_creation_time()), 0644);
}

void cleanup_pidfile(const fs::path& pidfile) {
  auto failure = [&](const std::string& reason) {
    return CannotRemovePidFile("Couldn't remove '" + pidfile.string() + "': " + reason + ".");
  };
  std::optional<PidFileLock> lock;
  try {
    lock = PidFileLock::acquire(pidfile);
  } catch (const std::system_error& e) {
    throw failure(e.code().message());
  }
  if (!lock) throw failure("another process is still locking " + lock_path(pidfile).string());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(pidfile, ec))) return;
  try {
    if (parse_pidfile(pidfile).pid != ::getpid()) return;
  } catch (const InvalidPidFile&) {
    // Not ours any more: whoever wrote it may want to see it.
    return;
  }
  if (!fs::remove(pidfile, ec) && ec) throw failure(ec.message());
  try {
    util::sync_directory(pidfile.parent_path());
  } catch (const std::exception& e) {
    throw failure(e.what());
  }
}

}  // namespace ferrowind::scripts

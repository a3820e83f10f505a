#include "ferrowind/storage/crawler_state.hpp"

#include "runtime/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace ferrowind::storage {

namespace fs = std::filesystem;

MigratePickleFileError::MigratePickleFileError(fs::path old_file)
    : StorageError("Migrate the pickle file '" + old_file.string() +
                   "' to JSON with 'varno admin migrate-crawler'"),
      old_file_(std::move(old_file)) {}

fs::path crawler_json_path(const fs::path& configured) {
  if (configured.extension() == ".json") return configured;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(configured, ec))) throw MigratePickleFileError(configured);
  fs::path json = configured;
  json += ".json";
  return json;
}

void refuse_unmigrated_crawler_state(const fs::path& storedir) {
  for (const char* name :
       {LEASE_CHECKER_STATE_NAME, BUCKET_COUNTER_STATE_NAME, LEASE_CHECKER_HISTORY_NAME}) {
    crawler_json_path(storedir / name);
  }
}

namespace {

// Owns a descriptor for the few calls below.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

void write_all(int fd, const std::string& bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void write_json_atomically(const fs::path& path, const nlohmann::json& value) {
  fs::path tmp = path;
  tmp += ".tmp";
  const std::string bytes = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) fail("cannot create", tmp);
    write_all(fd.get(), bytes, tmp);
    if (::fsync(fd.get()) != 0) fail("cannot flush", tmp);
    if (::close(fd.release()) != 0) fail("cannot close", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot rename onto", path);
  // The rename itself must survive a crash too.
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() >= 0) ::fsync(dirfd.get());
}

std::optional<nlohmann::json> read_json_object(const fs::path& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    runtime::log_msg("cannot read " + std::string(what) + " " + path.string() +
                         "; starting afresh",
                     runtime::Level::WEIRD, "varno.storage");
    return std::nullopt;
  }
  std::string text(std::istreambuf_iterator<char>(in), {});
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) {
    runtime::log_msg(std::string(what) + " " + path.string() +
                         " is not a JSON object; starting afresh",
                     runtime::Level::WEIRD, "varno.storage");
    return std::nullopt;
  }
  return value;
}

}  // namespace ferrowind::storage

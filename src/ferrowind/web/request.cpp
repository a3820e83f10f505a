/*
 * Holds a request body either in a string or in a spool file accessed by absolute offsets, and
 * provides header lookup plus constructors for common responses. A RequestBody starts in memory;
 * spooled returns one backed by a file descriptor, which append, read and read_all then use
 * instead of memory_. Response headers are stored lower-cased by set_header, and every response
 * constructor goes through it.
 */
#include "ferrowind/web/request.hpp"

#include "ferrowind/web/limits.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ferrowind::web {

RequestBody::RequestBody() = default;

RequestBody::~RequestBody() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<RequestBody> RequestBody::spooled(const std::filesystem::path& directory) {
  auto body = std::make_unique<RequestBody>();
  // O_TMPFILE asks for a file with no name in directory, so nothing is left behind once the
  // descriptor closes.
  body->fd_ = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (body->fd_ < 0) {
    // File systems without anonymous files: a named one, unlinked at once.
    std::string name = (directory / "spool-XXXXXX").string();
    body->fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (body->fd_ < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot create a spool file");
    }
    ::unlink(name.c_str());
  }
  return body;
}

void RequestBody::append(std::string_view data) {
  if (fd_ < 0) {
    memory_.append(data);
  } else {
    std::size_t done = 0;
    while (done < data.size()) {
      // Writes at offset size_ + done rather than at a file position, so appends need no seek; the
      // loop carries on after short writes and retries on EINTR.
      const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                                 static_cast<off_t>(size_ + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "cannot write the spool file");
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // size_ grows only after all bytes are stored, so a throw above leaves it unchanged.
  size_ += data.size();
}

void RequestBody::read(std::uint64_t offset, std::span<char> out) const {
  if (fd_ < 0) {
    // There is no bounds check here, so callers must keep offset + out.size() within size().
    std::copy_n(memory_.data() + offset, out.size(), out.data());
    return;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte read means the file ended before the requested range, and it is reported as EIO.
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(),
                                        "cannot read the spool file");
    done += static_cast<std::size_t>(n);
  }
}

std::string RequestBody::read_all(std::uint64_t limit) const {
  // A body exactly limit bytes long is still accepted.
  if (size_ > limit) throw WebError("request body too large", 413);
  if (fd_ < 0) return memory_;
  std::string out(size_, '\0');
  read(0, out);
  return out;
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The comparison is exact, so callers must pass the lower-case name in which headers are
    // stored.
    if (key == name) return value;
  }
  return std::nullopt;
}

void Response::set_header(std::string name, std::string value) {
  // Lower-casing here lets header() match by plain comparison; an existing name has its first
  // entry replaced instead of gaining a second one.
  name = ascii_lower(name);
  for (auto& [key, existing] : headers) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Response text_plain(std::string text, unsigned status) {
  Response r;
  r.status = status;
  r.set_header("content-type", "text/plain");
  r.body = std::move(text);
  return r;
}

Response html_page(std::string html, unsigned status) {
  Response r;
  r.status = status;
  r.set_header("content-type", "text/html; charset=utf-8");
  r.body = std::move(html);
  return r;
}

Response redirect(std::string location, unsigned status) {
  Response r;
  r.status = status;
  r.set_header("location", std::move(location));
  r.set_header("content-type", "text/plain");
  return r;
}

Response json_response(const std::string& dumped, std::string content_type) {
  Response r;
  r.set_header("content-type", std::move(content_type));
  // The trailing newline is appended to the dumped text.
  r.body = dumped + "\n";
  return r;
}

Response error_page(unsigned status, std::string_view title, std::string_view text) {
  // Title and text are both escaped, so they may hold any text.
  return html_page("<!DOCTYPE html>\n<html><head><title>" + html_escape(title) +
                       "</title></head><body><h1>" + html_escape(title) + "</h1><p>" +
                       html_escape(text) + "</p></body></html>\n",
                   status);
}

}  // namespace ferrowind::web

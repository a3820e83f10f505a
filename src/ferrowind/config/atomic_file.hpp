#pragma once
// Whole-file reads and atomic replacement of small files (configuration, secrets, port
// numbers).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowind::config {

// Replaces `path` with `content` so that, whatever happens part-way (a failed write, a full
// disk, a crash, a power loss), `path` afterwards holds either its old content or all of the
// new: the content goes to a fresh temporary sibling, which is flushed to disk and renamed
// over `path`, and then the directory is flushed. `mode` gives the permission bits of the
// new file; without it the file keeps the bits of the file it replaces, and a new file gets
// 0666 less the umask. On failure the temporary is removed, `path` is untouched, and
// std::filesystem::filesystem_error is thrown.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           std::optional<mode_t> mode = std::nullopt);

// The whole content of `path`, or no value when it does not exist. Other failures (a
// directory, no permission) throw std::filesystem::filesystem_error.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

}  // namespace ferrowind::config

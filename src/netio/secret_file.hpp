#pragma once
// Key files of the privacy layers (onion service keys, I2P destination keys).

#include <cstddef>
#include <filesystem>
#include <string>

namespace netio {

// Replaces `path` atomically and durably with `content`, mode 0600 from creation on (a
// crash leaves the old file or the new one, never a readable partial one). Throws
// std::system_error.
void write_secret_file(const std::filesystem::path& path, const std::string& content);

// Reads a file of at most `max_size` bytes; std::runtime_error when larger or unreadable
// (the message names the path, never the content).
std::string read_small_file(const std::filesystem::path& path, std::size_t max_size);

}  // namespace netio

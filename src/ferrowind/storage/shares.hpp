#pragma once
// Telling a container's kind from its first bytes.

#include "ferrowind/storage/container.hpp"

#include <filesystem>
#include <memory>

namespace ferrowind::storage {

// Opens `filename` as the container its first 32 bytes say it is: a MutableShareFile when they
// are a mutable magic, otherwise a ShareFile, which throws
// UnknownImmutableContainerVersionError when the first four bytes are not version 1 or 2 (and
// CorruptContainerError for a file too short to tell). std::system_error when the file cannot
// be read.
std::unique_ptr<ShareContainer> get_share_file(const std::filesystem::path& filename);

}  // namespace ferrowind::storage

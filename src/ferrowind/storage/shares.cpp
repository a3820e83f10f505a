/*
 * Picks the container class for a share file by reading its leading bytes once, closing that
 * handle, and then letting the chosen class open the file itself.
 */
#include "ferrowind/storage/shares.hpp"

#include "ferrowind/storage/file_io.hpp"
#include "ferrowind/storage/immutable.hpp"
#include "ferrowind/storage/mutable.hpp"

namespace ferrowind::storage {

std::unique_ptr<ShareContainer> get_share_file(const std::filesystem::path& filename) {
  std::string prefix;
  {
    const ContainerFile file = ContainerFile::open(filename, ContainerFile::Access::read_only);
    prefix = file.read_at(0, MUTABLE_MAGIC_SIZE);
  }
  if (MutableShareFile::is_valid_header(prefix)) return std::make_unique<MutableShareFile>(filename);
  return std::make_unique<ShareFile>(filename);
}

}  // namespace ferrowind::storage

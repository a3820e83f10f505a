/*
 * Finds the introducer reference a node hands on. An entry in the node's introducer configuration
 * takes priority. Otherwise the stripped content of private/introducer.furl is used if it is not
 * empty, and if neither exists a VarnoError is thrown.
 */
#include "ferrowind/scripts/introducer_furl.hpp"

#include "ferrowind/config/config.hpp"
#include "ferrowind/config/ini_document.hpp"
#include "ferrowind/scripts/common.hpp"

#include <filesystem>

namespace ferrowind::scripts {

std::string get_introducer_furl(const std::string& nodedir, const config::Config& config) {
  config::IntroducerConfiguration introducers = config.get_introducer_configuration();
  // When several introducers are configured, only the first in the container's order is returned.
  if (!introducers.empty()) return introducers.begin()->second.furl;
  // Used only when the configuration has no introducer entries at all.
  std::string path = (std::filesystem::path(nodedir) / "private" / "introducer.furl").string();
  if (std::optional<std::string> content = read_file_if_exists(path)) {
    // An empty file names no introducer; handing "" on would only fail later, far away.
    if (std::string furl(config::strip_blanks(*content)); !furl.empty()) return furl;
  }
  throw VarnoError("Can't find introducer FURL in varno.cfg nor " + nodedir +
                   "/private/introducer.furl");
}

}  // namespace ferrowind::scripts

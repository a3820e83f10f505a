#pragma once
// The release this program was built from.

#include <string>

namespace ferrowind::util {

// "varno-pelm/<release>": what `varno --version` prints, what the node logs at start and
// announces as its application version.
std::string version_string();

}  // namespace ferrowind::util

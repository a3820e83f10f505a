/*
 * Joins a fixed prefix to the build-defined VARNO_VERSION; compilation stops if the build omits
 * it.
 */
#include "ferrowind/util/version.hpp"

#ifndef VARNO_VERSION
#error "VARNO_VERSION must be defined by the build (the project's release number)"
#endif

namespace ferrowind::util {

std::string version_string() { return std::string("varno-pelm/") + VARNO_VERSION; }

}  // namespace ferrowind::util

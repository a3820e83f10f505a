/*
 * Encodes 20-byte node ids as base-32 text after checking their size; the short form keeps the
 * first 8 characters.
 */
#include "ferrowind/util/idlib.hpp"

#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/base32.hpp"

namespace ferrowind::util {

std::string nodeid_b2a(std::string_view nodeid) {
  FERROWIND_ASSERT_MSG(nodeid.size() == NODEID_SIZE, "a node id is 20 bytes");
  return b2a(nodeid);
}

std::string shortnodeid_b2a(std::string_view nodeid) { return nodeid_b2a(nodeid).substr(0, 8); }

}  // namespace ferrowind::util

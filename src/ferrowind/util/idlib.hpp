#pragma once
// Text form of node ids. A node id is the 20-byte id of a node's remote-object listener (its
// tub id); its text form is also the id part of furls.

#include <string>
#include <string_view>

namespace ferrowind::util {

inline constexpr std::size_t NODEID_SIZE = 20;

// The 32 base-32 characters of a 20-byte node id. Precondition: nodeid.size() == 20.
std::string nodeid_b2a(std::string_view nodeid);

// The first 8 characters of nodeid_b2a, for status pages and log lines.
std::string shortnodeid_b2a(std::string_view nodeid);

}  // namespace ferrowind::util

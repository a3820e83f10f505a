#include "ferrowind/mutable/common.hpp"

namespace ferrowind::mutable_ {

NeedMoreDataError::NeedMoreDataError(std::uint64_t needed, std::uint64_t offset,
                                     std::uint64_t length)
    : BadShareError("<NeedMoreDataError (" + std::to_string(needed) + " bytes)>"),
      needed_bytes(needed),
      encprivkey_offset(offset),
      encprivkey_length(length) {}

CorruptShareError::CorruptShareError(std::string name, std::uint32_t number, std::string why)
    : BadShareError("<CorruptShareError server='" + name + "' shnum[" + std::to_string(number) +
                    "]: " + why),
      server_name(std::move(name)),
      shnum(number),
      reason(std::move(why)) {}

}  // namespace ferrowind::mutable_

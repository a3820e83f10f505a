/*
 * Builds each mutable-file exception's message text and stores its extra fields, passing a fixed
 * or composed message to the base class.
 */
#include "ferrowind/mutable/common.hpp"

namespace ferrowind::mutable_ {

// Only the needed byte count goes into the message; the encrypted private key's offset and length
// are kept as fields, so a caller can fetch just that key.
NeedMoreDataError::NeedMoreDataError(std::uint64_t needed, std::uint64_t offset,
                                     std::uint64_t length)
    : BadShareError("<NeedMoreDataError (" + std::to_string(needed) + " bytes)>"),
      needed_bytes(needed),
      encprivkey_offset(offset),
      encprivkey_length(length) {}

// The base class is initialised before the members, so `name` and `why` are read for the message
// before they are moved into the fields.
CorruptShareError::CorruptShareError(std::string name, std::uint32_t number, std::string why)
    : BadShareError("<CorruptShareError server='" + name + "' shnum[" + std::to_string(number) +
                    "]: " + why),
      server_name(std::move(name)),
      shnum(number),
      reason(std::move(why)) {}

UncoordinatedWriteError::UncoordinatedWriteError()
    : std::runtime_error(
          "<UncoordinatedWriteError -- You, oh user, tried to change a file or directory at the "
          "same time as another process was trying to change it.  To avoid data loss, don't do "
          "this.  Please see docs/write_coordination.rst for details.>") {}

// An empty `first` is the default when no single first failure is known.
NotEnoughServersError::NotEnoughServersError(std::string reason, std::string first)
    : std::runtime_error(std::move(reason)), first_error(std::move(first)) {}

}  // namespace ferrowind::mutable_

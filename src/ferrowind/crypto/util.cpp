/*
 * Strips a required leading prefix from a key string, throwing BadPrefixError with the expected
 * prefix when it is absent.
 */
#include "ferrowind/crypto/util.hpp"

#include <string>

#include "ferrowind/crypto/error.hpp"

namespace ferrowind::crypto {

std::string_view remove_prefix(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) throw BadPrefixError(std::string(prefix));
  return text.substr(prefix.size());
}

}  // namespace ferrowind::crypto

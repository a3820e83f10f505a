#include "ferrowind/crypto/error.hpp"

namespace ferrowind::crypto {

// The prefix is shown in its quoted form inside the quotes of the message, so a missing
// "pub-v0-" reads: did not see expected ''pub-v0-'' prefix.
BadPrefixError::BadPrefixError(const std::string& prefix)
    : CryptoError("did not see expected ''" + prefix + "'' prefix") {}

}  // namespace ferrowind::crypto

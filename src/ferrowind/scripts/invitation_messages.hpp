#pragma once
// The messages of the invitation exchange, each one JSON object sent as one wormhole
// message: the introductions ({"abilities": {"client-v1": {}}} from the new node,
// {"abilities": {"server-v1": {}}} from the inviting one) and the configuration the
// inviting node sends. What the peer sends is outside input: it is checked here before
// anything of it is used.

#include "ferrowind/scripts/join_invitation.hpp"

#include <optional>
#include <string>

namespace ferrowind::scripts {

// {"abilities": {"<ability>": {}}}
std::string introduction_message(const std::string& ability);

struct IntroductionTexts {
  std::string no_abilities;  // the introduction has no "abilities" object
  std::string no_ability;    // the abilities lack the one wanted
};

// Why a peer's introduction is refused (one of `texts`, or a text for a message that is
// not a JSON object), or none when its abilities hold `ability`.
std::optional<std::string> introduction_problem(const std::string& message, const std::string& ability,
                                                const IntroductionTexts& texts);

// The configuration message: "shares-needed", "shares-total", "shares-happy" (text or
// numbers), "nickname" and "introducer"; null or absent keys are left out.
std::string configuration_message(const Invitation& invitation);

// Reads a configuration message. Throws std::runtime_error for one that is not a JSON
// object, or whose values are of other types; the values themselves are checked by
// invitation_problem.
Invitation parse_invitation(const std::string& message);

// Why the values of an invitation cannot be written into a new node's configuration:
// share counts that are not integers in 1..256 (or, among those received, needed or happy
// above total), a nickname that is not one printable line of UTF-8, an introducer that is
// not a valid furl. None when acceptable.
std::optional<std::string> invitation_problem(const Invitation& invitation);

}  // namespace ferrowind::scripts

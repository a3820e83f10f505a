// The messages an inviting node sends to a joining one (and back): introductions and the
// configuration, and the checks its values meet before they reach a configuration file.
#include "ferrowind/scripts/invitation_messages.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  using namespace ferrowind::scripts;
  introduction_problem(input, "server-v1", IntroductionTexts{"none", "missing"});
  try {
    Invitation invitation = parse_invitation(input);
    if (!invitation_problem(invitation)) {
      // An accepted invitation reads back as itself.
      Invitation again = parse_invitation(configuration_message(invitation));
      if (again.nickname != invitation.nickname || again.introducer != invitation.introducer ||
          again.shares_needed != invitation.shares_needed) {
        __builtin_trap();
      }
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}

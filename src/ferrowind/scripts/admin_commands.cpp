#include "ferrowind/scripts/admin_commands.hpp"

#include "ferrowind/scripts/command_table.hpp"
#include "ferrowind/scripts/option_level.hpp"

namespace ferrowind::scripts {

int run_admin_subcommand(OptionLevel& sub) {
  // generate-keypair and derive-pubkey need Ed25519 signing keys; migrate-crawler needs the
  // storage crawlers' state formats.
  return not_available_yet(sub);
}

}  // namespace ferrowind::scripts

#pragma once
// The functions of `varno admin` subcommands.

namespace ferrowind::scripts {

class OptionLevel;

// Runs the admin subcommand whose option object is `sub` (streams attached); returns the
// exit code.
int run_admin_subcommand(OptionLevel& sub);

}  // namespace ferrowind::scripts

#pragma once
// The program entry of `varno`: parses the command line, dispatches the command and turns
// its result into the exit code.

namespace ferrowind::scripts {

// Runs the command named by argv and returns the process exit code.
int run(int argc, char** argv);

}  // namespace ferrowind::scripts

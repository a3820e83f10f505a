#include "ferrowind/scripts/runner.hpp"

#include <iostream>

namespace ferrowind::scripts {

int run(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::cout << "\nUsage: varno [global-options] <command> [command-options]\n";
  std::cout << "varno:  must specify a command\n";
  return 1;
}

}  // namespace ferrowind::scripts

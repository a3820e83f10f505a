#include "ferrowind/scripts/options.hpp"
#include "ferrowind/scripts/runner.hpp"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  ferrowind::scripts::run([] { return std::make_unique<ferrowind::scripts::Options>(); }, args,
                          std::cout, std::cerr);
}

#include "ferrowind/scripts/runner.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  ferrowind::scripts::run(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}

/*
 * Tunes the allocator, then hands all arguments, standard output and standard error to the script
 * runner.
 */
#include "ferrowind/scripts/runner.hpp"
#include "runtime/allocator.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  runtime::tune_allocator_for_streaming();
  ferrowind::scripts::run(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}

#include "ferrowind/scripts/runner.hpp"

int main(int argc, char** argv) { return ferrowind::scripts::run(argc, argv); }

#pragma once
// The root option object of `varno`: global options and the command table.

#include "ferrowind/scripts/option_level.hpp"

#include <string>
#include <vector>

namespace ferrowind::scripts {

// "varno-pelm/<release>", the full version string.

class Options : public OptionLevel {
 public:
  Options();

  // The program name as invoked (argv[0]); shown in usage errors.
  std::string program_name = "varno";

  // Whether --version or --version-and-path was given (with a command: print and go on).
  bool version_requested() const { return flag("version") || flag("version-and-path"); }

  std::string get_usage() const override;

 protected:
  std::string usage_line() const override;
  void post_options() override;
};

}  // namespace ferrowind::scripts

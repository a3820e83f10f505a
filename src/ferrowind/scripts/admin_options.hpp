/*
 * Declares the option levels of `varno admin`: a parent level with a subcommand synopsis and a
 * post-parse check, and one class per subcommand that overrides only the synopsis, description and
 * argument hooks it needs.
 */
#pragma once
// Options of `varno admin` and its subcommands.

#include "ferrowind/scripts/base_options.hpp"

#include <string>
#include <vector>

namespace ferrowind::scripts {

class AdminOptions : public BaseOptions {
 public:
  AdminOptions();
  std::string get_usage() const override;

 protected:
  std::string synopsis() const override { return "SUBCOMMAND"; }
  void post_options() override;
};

class GenerateKeypairOptions : public BaseOptions {
 protected:
  std::string description() const override;
};

class DerivePubkeyOptions : public BaseOptions {
 public:
  // Set by parse_args from the single positional argument and read by the admin command that
  // derives the public key.
  std::string privkey;

 protected:
  std::string synopsis() const override { return "PRIVKEY"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
};

// Deriving from BasedirOptions gives migrate-crawler the --basedir option, an optional directory
// argument and the resolved node directory. The empty synopsis leaves the usage line as the
// command path alone, because usage_line appends nothing for an empty synopsis.
class MigrateCrawlerOptions : public BasedirOptions {
 protected:
  std::string synopsis() const override { return {}; }
  std::string description() const override;
};

}  // namespace ferrowind::scripts

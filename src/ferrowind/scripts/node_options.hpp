#pragma once
// Options of the commands that make or run a node directory, and of `invite`.

#include "ferrowind/scripts/base_options.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ferrowind::scripts {

class CreateClientOptions : public BasedirOptions {
 public:
  CreateClientOptions();

 protected:
  std::string description() const override;
  void post_options() override;
};

class CreateNodeOptions : public CreateClientOptions {
 public:
  CreateNodeOptions();

 protected:
  std::string description() const override;
};

class CreateIntroducerOptions : public NoDefaultBasedirOptions {
 public:
  CreateIntroducerOptions();

 protected:
  std::string synopsis() const override { return "NODEDIR"; }
  std::string description() const override;
};

class RunOptions : public BasedirOptions {
 public:
  // The options after NODEDIR, for the application runner.
  std::vector<std::string> runner_options;

 protected:
  std::string synopsis() const override { return "[options] [NODEDIR [runner options]]"; }
  std::string description() const override;
  bool stops_at_first_argument() const override { return true; }
  void parse_args(const std::vector<std::string>& args) override;
};

class InviteOptions : public BaseOptions {
 public:
  InviteOptions();

  std::string nickname;  // stripped of surrounding blanks
  // The global --node-directory made absolute, else the default node directory.
  std::string node_directory;

 protected:
  std::string synopsis() const override { return "[options] <nickname>"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
  void post_options() override;
};

}  // namespace ferrowind::scripts

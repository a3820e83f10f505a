#pragma once
// Options of the commands that make or run a node directory, and of `invite`.

#include "ferrowind/scripts/base_options.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ferrowind::scripts {

// Whether this build can create onion services / I2P destinations. Options that need them
// are usage errors until the providers exist.
bool tor_support_installed();
bool i2p_support_installed();

// The listener rules of create-node and create-introducer (--listen, --hostname, --port,
// --location, Tor and I2P options); throws UsageError. `joining`: --join was given.
void check_listener_options(const OptionLevel& options, bool joining);

class CreateClientOptions : public BasedirOptions {
 public:
  CreateClientOptions();

 protected:
  std::string description() const override;
  // Share counts, then (create-node) the listener rules, then --hide-ip.
  void post_options() override;
  virtual void check_listeners() const {}
  // The value options whose text is written into the new node's files.
  virtual std::vector<std::string> written_values() const;
};

class CreateNodeOptions : public CreateClientOptions {
 public:
  CreateNodeOptions();

 protected:
  std::string description() const override;
  void check_listeners() const override;
  std::vector<std::string> written_values() const override;
};

class CreateIntroducerOptions : public NoDefaultBasedirOptions {
 public:
  CreateIntroducerOptions();

 protected:
  std::string synopsis() const override { return "NODEDIR"; }
  std::string description() const override;
  void post_options() override;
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

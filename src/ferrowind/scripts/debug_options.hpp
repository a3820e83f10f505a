/*
 * Declares the option classes of `varno debug` and its subcommands, all derived from BaseOptions.
 * Each subcommand class overrides synopsis, description and parse_args, and stores its positional
 * arguments in public fields that the command code reads once parsing is done. DebugOptions is the
 * parent whose usage text and post_options hook are overridden rather than parse_args.
 * LogToolOptions also overrides stops_at_first_argument, so its whole tail is kept in `arguments`.
 */
#pragma once
// Options of `varno debug` and its subcommands (offline diagnostics of capabilities and
// share files).

#include "ferrowind/scripts/base_options.hpp"

#include <string>
#include <vector>

namespace ferrowind::scripts {

// The parent of the debug subcommands: its single positional is the COMMAND named in its synopsis.
class DebugOptions : public BaseOptions {
 public:
  DebugOptions();
  std::string get_usage() const override;

 protected:
  std::string synopsis() const override { return "COMMAND"; }
  void post_options() override;
};

class DumpShareOptions : public BaseOptions {
 public:
  DumpShareOptions();
  // The SHARE_FILENAME positional, stored as given.
  std::string filename;

 protected:
  std::string synopsis() const override { return "[options] SHARE_FILENAME"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
};

class DumpCapOptions : public BaseOptions {
 public:
  DumpCapOptions();
  // The FILECAP positional, stored as given.
  std::string cap;

 protected:
  std::string synopsis() const override { return "[options] FILECAP"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
};

class FindSharesOptions : public BaseOptions {
 public:
  // Filled from the first positional, as in the synopsis; the remaining positionals go to nodedirs
  // in order.
  std::string storage_index;
  std::vector<std::string> nodedirs;

 protected:
  std::string synopsis() const override { return "STORAGE_INDEX NODEDIRS.."; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
};

class CatalogSharesOptions : public BaseOptions {
 public:
  std::vector<std::string> nodedirs;

 protected:
  std::string synopsis() const override { return "[options] NODEDIRS.."; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
};

class CorruptShareOptions : public BaseOptions {
 public:
  CorruptShareOptions();
  // The SHARE_FILENAME positional, stored as given.
  std::string filename;

 protected:
  std::string synopsis() const override { return "[options] SHARE_FILENAME"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
};

// `repl` and `trial`: kept in the list so that old habits meet a clear notice.
class ObsoleteDebugOptions : public BaseOptions {
 protected:
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
};

// Everything after `logtool` goes unchanged to the log-file utility.
class LogToolOptions : public BaseOptions {
 public:
  std::vector<std::string> arguments;

 protected:
  std::string synopsis() const override { return "COMMAND [options]"; }
  std::string description() const override;
  // Returning true leaves everything after COMMAND, options included, for `arguments` instead of
  // parsing it here, as the class note says.
  bool stops_at_first_argument() const override { return true; }
  void parse_args(const std::vector<std::string>& args) override;
};

}  // namespace ferrowind::scripts

#pragma once
// The option classes every command builds on.
//
//   BaseOptions              every command and subcommand
//   BasedirOptions           commands that act on a node directory (create-*, run,
//                            admin migrate-crawler): NODEDIR, --basedir/-C, and the global
//                            --node-directory/-d, at most one of the three
//   NoDefaultBasedirOptions  the same without a default directory (create-introducer)
//   FileStoreOptions         the file commands: --node-url/-u, --dir-cap, the node URL and
//                            the alias map

#include "ferrowind/scripts/aliases.hpp"
#include "ferrowind/scripts/option_level.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ferrowind::scripts {

class Options;

// The absolute form of a local path argument ("~" expanded). Throws UsageError "Path
// argument %s cannot start with '-'..." for an argument beginning with "-".
std::string local_path_argument(std::string_view arg);

class BaseOptions : public OptionLevel {
 public:
  BaseOptions();

  // The root (global) options. Precondition: this level hangs below an `Options` root.
  const Options& global_options() const;
  // The last path component of the program name as invoked.
  std::string command_name() const;

 protected:
  // What follows the command path in the usage line (empty: nothing).
  virtual std::string synopsis() const { return {}; }
  std::string usage_line() const override;
};

class BasedirOptions : public BaseOptions {
 public:
  BasedirOptions();

  // Set by post_options: the chosen node directory (absolute), also `node_directory`.
  std::string basedir;
  std::string node_directory;
  // The positional NODEDIR as given (made absolute), if any.
  std::optional<std::string> nodedir_argument;

 protected:
  std::string synopsis() const override { return "[options] [NODEDIR]"; }
  void parse_args(const std::vector<std::string>& args) override;
  void post_options() override;
  // The directory used when none was named; nullopt: none (a usage error).
  virtual std::optional<std::string> default_nodedir() const;
  // Records NODEDIR (checks the local path rule).
  void set_nodedir_argument(const std::string& arg);
};

class NoDefaultBasedirOptions : public BasedirOptions {
 protected:
  std::optional<std::string> default_nodedir() const override { return std::nullopt; }
};

// Parsing reads no file, so every usage error comes before any file of the node is looked at
// (and a command that is not available can say so whatever state the node is in). A command
// that runs calls read_node_files first.
class FileStoreOptions : public BaseOptions {
 public:
  FileStoreOptions();

  // Reads node.url (unless --node-url was given) and the alias files of the node directory;
  // --dir-cap then replaces the "varno" alias. Throws VarnoError (see node_files.hpp and
  // get_aliases) with a text that names the file and what to do.
  void read_node_files();

  // Set by post_options.
  bool quiet = false;
  std::string node_directory;  // absolute
  // Set by post_options from --node-url, else by read_node_files; always ends with "/".
  std::string node_url;
  // Set by read_node_files.
  AliasMap aliases;

 protected:
  void post_options() override;
};

// Whether `url` begins like "http[s]://HOST[:PORT]" (only the beginning is tested).
bool looks_like_node_url(std::string_view url);

}  // namespace ferrowind::scripts

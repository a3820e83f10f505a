/*
 * Declares the option classes of the grid file commands, which derive from FileStoreOptions, and
 * of `status`, which derives from BaseOptions. After parsing, each class exposes its results as
 * public fields that the command reads. std::optional fields tell an argument that was left out
 * apart from one that was given. MoveOptions and CheckOptions each serve two commands, chosen by a
 * bool passed to the constructor, which switches the help text and, for check, the option set.
 */
#pragma once
// Options of the file commands (mkdir to deep-check) and of `status`.
//
// Local path arguments (get's LOCAL_FILE, put's LOCAL_FILE, backup's FROM) are made absolute
// and may not begin with "-" (except the single "-" that means standard input or output);
// remote paths stay as given.

#include "ferrowind/scripts/base_options.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ferrowind::scripts {

class MakeDirectoryOptions : public FileStoreOptions {
 public:
  MakeDirectoryOptions();
  // nullopt when REMOTE_DIR was not given.
  std::optional<std::string> where;

 protected:
  std::string synopsis() const override { return "[options] [REMOTE_DIR]"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
  void post_options() override;
};

class AddAliasOptions : public FileStoreOptions {
 public:
  std::string alias;  // without one trailing colon
  std::string cap;

 protected:
  std::string synopsis() const override { return "[options] ALIAS[:] DIRCAP"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
};

class CreateAliasOptions : public FileStoreOptions {
 public:
  std::string alias;  // without one trailing colon

 protected:
  std::string synopsis() const override { return "[options] ALIAS[:]"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
};

class ListAliasesOptions : public FileStoreOptions {
 public:
  ListAliasesOptions();

 protected:
  std::string synopsis() const override { return "[options]"; }
  std::string description() const override;
};

class ListOptions : public FileStoreOptions {
 public:
  ListOptions();
  // nullopt when PATH was not given; the help text says "varno:" is assumed then.
  std::optional<std::string> where;

 protected:
  std::string synopsis() const override { return "[options] [PATH]"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
};

class GetOptions : public FileStoreOptions {
 public:
  std::string from_file;
  std::optional<std::string> to_file;  // nullopt: standard output

 protected:
  std::string synopsis() const override { return "[options] REMOTE_FILE LOCAL_FILE"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
};

class PutOptions : public FileStoreOptions {
 public:
  PutOptions();
  std::optional<std::string> from_file;  // nullopt: standard input
  std::optional<std::string> to_file;    // nullopt: an unlinked upload

 protected:
  std::string synopsis() const override { return "[options] LOCAL_FILE REMOTE_FILE"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
  void post_options() override;
};

class CpOptions : public FileStoreOptions {
 public:
  CpOptions();
  // Every argument except the last, in command-line order.
  std::vector<std::string> sources;
  std::string destination;

 protected:
  std::string synopsis() const override { return "[options] FROM.. TO"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
};

class UnlinkOptions : public FileStoreOptions {
 public:
  // nullopt when no argument was given.
  std::optional<std::string> where;

 protected:
  std::string synopsis() const override { return "[options] REMOTE_FILE"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
};

// `mv` and `ln`.
class MoveOptions : public FileStoreOptions {
 public:
  // true gives `ln`, false gives `mv`; only the help text and synopsis depend on it.
  explicit MoveOptions(bool link) : link_(link) {}
  std::string from_file;
  std::string to_file;

 protected:
  std::string synopsis() const override {
    return link_ ? "[options] FROM_LINK TO_LINK" : "[options] FROM TO";
  }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;

 private:
  bool link_;
};

class BackupOptions : public FileStoreOptions {
 public:
  BackupOptions();
  std::string from_dir;  // absolute
  std::string to_dir;
  // Shell-style patterns matched against whole entry names.
  std::set<std::string> exclude_patterns;

  // The names --exclude-vcs adds.
  static const std::vector<std::string>& vcs_patterns();

 protected:
  std::string synopsis() const override { return "[options] FROM ALIAS:TO"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;

 private:
  // Trims the pattern and ignores it if it is then empty.
  void add_exclude(std::string_view pattern);
  // Throws UsageError when the file cannot be opened or is not valid UTF-8.
  void read_exclude_file(const std::string& path);
};

class WebopenOptions : public FileStoreOptions {
 public:
  WebopenOptions();
  // nullopt when no path was given, which opens the Welcome page.
  std::optional<std::string> where;

 protected:
  std::string synopsis() const override { return "[options] [ALIAS:PATH]"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
};

class ManifestOptions : public FileStoreOptions {
 public:
  ManifestOptions();
  std::optional<std::string> where;

 protected:
  std::string synopsis() const override { return "[options] [ALIAS:PATH]"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
};

class StatsOptions : public FileStoreOptions {
 public:
  StatsOptions();
  std::optional<std::string> where;

 protected:
  std::string synopsis() const override { return "[options] [ALIAS:PATH]"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;
};

// `check` and `deep-check`: any number of locations (none: the default alias).
class CheckOptions : public FileStoreOptions {
 public:
  // true gives `deep-check`, which also registers --verbose.
  explicit CheckOptions(bool deep);
  std::vector<std::string> locations;

 protected:
  std::string synopsis() const override { return "[options] [ALIAS:PATH]"; }
  std::string description() const override;
  void parse_args(const std::vector<std::string>& args) override;

 private:
  bool deep_;
};

// Not a file command: it reads the node directory's files itself.
class StatusOptions : public BaseOptions {
 public:
  StatusOptions();
  // Set in post_options from the global --node-directory, or else from the default node directory.
  std::string node_directory;  // absolute

 protected:
  std::string synopsis() const override { return "[options]"; }
  std::string description() const override;
  void post_options() override;
};

}  // namespace ferrowind::scripts

#pragma once
// Which sections and keys a node kind accepts in "varno.cfg".
//
// A ValidConfiguration is a table from section name to its keys plus two predicates that
// accept further names (plugins add sections whose keys nobody here knows). Keys are given
// in lower case, the form in which the file's keys are stored.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace ferrowind::config {

class IniDocument;

class ValidConfiguration {
 public:
  using Table = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;
  using SectionPredicate = std::function<bool(std::string_view section)>;
  using ItemPredicate = std::function<bool(std::string_view section, std::string_view key)>;

  // Null predicates accept nothing beyond the table.
  explicit ValidConfiguration(Table table, SectionPredicate is_valid_section = {},
                              ItemPredicate is_valid_item = {});

  static ValidConfiguration everything();
  static ValidConfiguration nothing();

  bool is_valid_section(std::string_view section) const;
  bool is_valid_item(std::string_view section, std::string_view key) const;

  // The union: the tables merged (for a section in both, `other`'s keys replace ours), the
  // predicates joined by "or".
  ValidConfiguration update(const ValidConfiguration& other) const;

  const Table& table() const { return table_; }

 private:
  Table table_;
  SectionPredicate is_valid_section_;
  ItemPredicate is_valid_item_;
};

// What every node kind accepts: [node], [connections], [tor], [i2p]. Introducer nodes accept
// only this.
ValidConfiguration common_valid_config();

// What client nodes accept: the common table, [client], [storage], [helper], [sftpd], and
// any section named "storageserver.plugins.<name>" or "storageclient.plugins.<name>" with
// any keys in it.
ValidConfiguration client_valid_config();

// Checks every section of `config` (but [DEFAULT]) and every key of each (those of
// [DEFAULT] included) against `valid`. Throws UnknownConfigError
// "'<fname>' contains unknown section [<section>]" or
// "'<fname>' section [<section>] contains unknown option '<key>'" for the first one found.
void validate_config(std::string_view fname, const IniDocument& config,
                     const ValidConfiguration& valid);

}  // namespace ferrowind::config

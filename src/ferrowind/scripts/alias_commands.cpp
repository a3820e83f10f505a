/*
 * Implements the add-alias and list-aliases commands. add-alias checks the name, loads the node
 * files, refuses a duplicate, and writes the whole alias file again with one line appended.
 * list-aliases converts every alias to its canonical read-write and read-only forms, then prints
 * JSON or a right-aligned table. reporting_varno_errors connects both to the OptionLevel
 * interface: it casts to the concrete options type and turns any VarnoError into a message on
 * standard error and exit code 1.
 */
#include "ferrowind/scripts/alias_commands.hpp"

#include "ferrowind/scripts/aliases.hpp"
#include "ferrowind/scripts/common.hpp"
#include "ferrowind/scripts/file_options.hpp"
#include "ferrowind/util/assert.hpp"
#include "ferrowind/util/durable_file.hpp"
#include "ferrowind/util/quote_output.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>

namespace ferrowind::scripts {

using util::quote_output;
using util::decode_utf8;

namespace {

// Replaces `path` durably, mode 0600 (util::write_file_durably).
void replace_file(const std::filesystem::path& path, const std::string& content) {
  try {
    // Filesystem errors are turned into VarnoError so that the command wrapper reports them and
    // returns 1.
    util::write_file_durably(path, content, 0600);
  } catch (const std::filesystem::filesystem_error& e) {
    throw VarnoError("Unable to write " + path.string() + ": " + e.code().message());
  }
}

void append_alias_line(const std::string& node_directory, const std::string& alias,
                       const std::string& cap) {
  std::filesystem::path file = std::filesystem::path(node_directory) / "private" / "aliases";
  std::string content = read_file_if_exists(file.string()).value_or("");
  // A last line that lacks its newline gets one first, so "a: X" plus alias b becomes "a: X\nb:
  // Y\n" and never "a: Xb: Y".
  if (!content.empty() && content.back() != '\n') content += "\n";
  content += alias + ": " + cap + "\n";
  replace_file(file, content);
}

// Number of characters (code points) of a UTF-8 text, for column widths.
std::size_t display_width(const std::string& text) {
  auto decoded = decode_utf8(text);
  // This decode_utf8 takes a whole string and returns code points. Text that is not UTF-8 is
  // measured in bytes instead.
  return decoded ? decoded->size() : text.size();
}

int add_alias_checked(AddAliasOptions& options) {
  std::ostream& out = *options.std_out;
  std::ostream& err = *options.std_err;
  const std::string& alias = options.alias;
  if (std::optional<std::string> problem = alias_name_problem(alias)) {
    err << *problem << "\n";
    return 1;
  }
  // The alias map has to be loaded before the duplicate check. read_node_files fills it from the
  // node directory and from --dir-cap.
  options.read_node_files();
  if (options.aliases.contains(alias)) {
    err << "Alias " << quote_output(alias) << " already exists!\n";
    return 1;
  }
  // A value that is not a directory capability throws here, before the file is touched, and the
  // wrapper reports the error.
  std::string cap = normalise_dircap(options.cap);
  append_alias_line(options.node_directory, alias, cap);
  out << "Alias " << quote_output(alias) << " added\n";
  return 0;
}

int list_aliases_checked(ListAliasesOptions& options) {
  options.read_node_files();
  std::ostream& out = *options.std_out;
  struct Row {
    std::string name;
    std::string readwrite;
    std::string readonly;
  };
  std::vector<Row> rows;
  for (const auto& [name, cap] : options.aliases) {
    try {
      rows.push_back({name, normalise_dircap(cap), readonly_dircap(cap)});
    } catch (const VarnoError&) {
      // The error is thrown again with a message that names the alias and shows the value only by
      // kind, so one bad alias fails the whole listing.
      throw VarnoError(alias_holds_no_dircap(name, cap));
    }
  }
  if (options.flag("json")) {
    nlohmann::ordered_json all = nlohmann::ordered_json::object();
    for (const auto& row : rows) {
      all[row.name] = {{"readwrite", row.readwrite}, {"readonly", row.readonly}};
    }
    // dump uses an indent of 4 spaces, and its third argument escapes non-ASCII characters, so the
    // JSON output is plain ASCII. The rows keep the map's sorted name order.
    out << all.dump(4, ' ', true) << "\n";
    return 0;
  }
  std::size_t width = 0;
  // Widths are counted in code points of the quoted names. With quoted widths 3 and 6, the shorter
  // name gets 3 spaces so the colons line up.
  for (const auto& row : rows) width = std::max(width, display_width(quote_output(row.name, false)));
  bool readonly = options.flag("readonly-uri");
  for (const auto& row : rows) {
    std::string name = quote_output(row.name, false);
    out << std::string(width - display_width(name), ' ') << name << ": "
        << (readonly ? row.readonly : row.readwrite) << "\n";
  }
  return 0;
}

template <class Options, class Body>
int reporting_varno_errors(OptionLevel& level, Body body) {
  // A wrong options type is a dispatch error and fails the assertion; it is not reported to the
  // user.
  auto* options = dynamic_cast<Options*>(&level);
  FERROWIND_ASSERT_MSG(options != nullptr, "alias command dispatched with foreign options");
  try {
    return body(*options);
  } catch (const VarnoError& e) {
    e.display(*level.std_err);
    return 1;
  }
}

}  // namespace

int add_alias(OptionLevel& options) {
  return reporting_varno_errors<AddAliasOptions>(options, add_alias_checked);
}

int list_aliases(OptionLevel& options) {
  return reporting_varno_errors<ListAliasesOptions>(options, list_aliases_checked);
}

}  // namespace ferrowind::scripts

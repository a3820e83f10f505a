// The command line and the alias file are outside input. For any bytes:
// - parsing a command line ends in parsed options, an early exit or a usage error; nothing
//   else (it reads no file of the node directory);
// - the alias-file reader and the resolver answer a map and a resolution or a VarnoError;
// - a name that add-alias accepts reads back from its alias line unchanged;
// - terminal quoting never fails and never lets a control character through.
//
// Input: the first byte selects the target; for the command line the rest is split at NUL
// bytes into arguments; for aliases the rest is "<aliases file>\0<path>".

#include "ferrowind/scripts/aliases.hpp"
#include "ferrowind/scripts/common.hpp"
#include "ferrowind/scripts/options.hpp"
#include "ferrowind/util/quote_output.hpp"
#include "ferrowind/scripts/runner.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ferrowind::scripts;
using ferrowind::util::quote_output;

void require(bool condition) {
  if (!condition) std::abort();
}

void fuzz_command_line(std::string_view data) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start <= data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string_view::npos) end = data.size();
    args.emplace_back(data.substr(start, end - start));
    start = end + 1;
  }
  std::ostringstream out;
  std::ostringstream err;
  ParseOutcome outcome =
      parse_command_line([] { return std::make_unique<Options>(); }, args, "varno", out, err);
  if (outcome.options) {
    require(outcome.exit_code == 0 && outcome.options->sub_options != nullptr);
    return;
  }
  // Parsing reads no file of the node: it ends in a usage error or an early exit only.
  require(err.str().empty());
}

void fuzz_aliases(std::string_view data, bool with_default) {
  std::size_t split = data.find('\0');
  std::string_view file = data.substr(0, split);
  std::string_view path = split == std::string_view::npos ? "" : data.substr(split + 1);
  AliasMap aliases;
  try {
    aliases = parse_aliases(std::nullopt, std::string(file));
  } catch (const VarnoError&) {
    return;
  }
  try {
    AliasPath resolved =
        get_alias(aliases, path, with_default ? std::optional<std::string>("varno") : std::nullopt);
    require(with_default ? !resolved.is_default_marker() : true);
  } catch (const VarnoError&) {
  }
  // A name that add-alias accepts comes back from its line as itself.
  if (!alias_name_problem(path)) {
    const std::string line = std::string(path) + ": URI:DIR2:x\n";
    AliasMap single = parse_aliases(std::nullopt, line);
    require(single.size() == 1 && single.begin()->first == path);
  }
  std::string quoted = quote_output(file);
  for (unsigned char c : quoted) require(c >= 0x20 && c != 0x7f);
  (void)escape_path(path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A default node directory with a node URL, so file commands parse through to the end.
  auto home = std::filesystem::temp_directory_path() / "varno-fuzz-cli-home";
  std::filesystem::create_directories(home / ".varno" / "private");
  std::ofstream(home / ".varno" / "node.url") << "http://127.0.0.1:3456/\n";
  std::ofstream(home / ".varno" / "private" / "aliases")
      << "varno: URI:DIR2:aaaaaaaaaaaaaaaaaaaaaaaaaa:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n";
  setenv("HOME", home.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      fuzz_command_line(input);
      break;
    case 1:
      fuzz_aliases(input, true);
      break;
    default:
      fuzz_aliases(input, false);
      break;
  }
  return 0;
}

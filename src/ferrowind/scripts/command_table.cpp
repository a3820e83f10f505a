#include "ferrowind/scripts/command_table.hpp"

#include "ferrowind/scripts/admin_commands.hpp"
#include "ferrowind/scripts/alias_commands.hpp"
#include "ferrowind/scripts/create_node.hpp"
#include "ferrowind/scripts/invite_command.hpp"
#include "ferrowind/scripts/run_command.hpp"
#include "ferrowind/scripts/option_level.hpp"
#include "ferrowind/util/assert.hpp"

#include <ostream>
#include <string>

namespace ferrowind::scripts {

int not_available_yet(OptionLevel& options) {
  *options.std_err << "'varno " << options.command_path()
                   << "' is not available yet in this build of varno.\n";
  return 1;
}

namespace {

// `admin` and `debug`: the subcommand's option object gets the command's streams and its
// function runs on the event-loop thread.
int run_subcommand(OptionLevel& options, int (*choose)(OptionLevel&)) {
  FERROWIND_ASSERT_MSG(options.sub_options != nullptr, "the parser requires a subcommand");
  OptionLevel& sub = *options.sub_options;
  sub.std_in = options.std_in;
  sub.std_out = options.std_out;
  sub.std_err = options.std_err;
  return choose(sub);
}

int run_admin(OptionLevel& options) { return run_subcommand(options, run_admin_subcommand); }

int run_debug(OptionLevel& options) {
  // The offline diagnostics need the share formats; until they exist every subcommand
  // answers that it is not available.
  return run_subcommand(options, not_available_yet);
}

CommandEntry on_loop(std::function<int(OptionLevel&)> fn) {
  return {CommandPlace::event_loop, std::move(fn), nullptr};
}

CommandEntry on_loop_async(
    std::function<boost::asio::awaitable<int>(OptionLevel&, boost::asio::io_context&)> fn) {
  return {CommandPlace::event_loop, nullptr, std::move(fn)};
}

CommandEntry on_worker(std::function<int(OptionLevel&)> fn) {
  return {CommandPlace::worker, std::move(fn), nullptr};
}

}  // namespace

CommandEntry find_command(std::string_view name) {
  if (name == "admin") return on_loop(run_admin);
  if (name == "debug") return on_loop(run_debug);
  if (name == "create-node") return on_loop_async(create_node);
  if (name == "create-client") return on_loop_async(create_client);
  if (name == "create-introducer") return on_loop_async(create_introducer);
  if (name == "run") {
    return on_loop_async([](OptionLevel& options, boost::asio::io_context& io) {
      return run_node(options, io);
    });
  }
  if (name == "invite") return on_loop_async(invite);
  if (name == "add-alias") return on_worker(add_alias);
  if (name == "list-aliases") return on_worker(list_aliases);
  // The other file commands talk to a running node's web API.
  return on_worker(not_available_yet);
}

}  // namespace ferrowind::scripts

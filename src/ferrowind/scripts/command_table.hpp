#pragma once
// Which function carries out each command, and where it runs.
//
// Node creation, `run`, `invite`, `admin` and `debug` run on the event-loop thread; every
// file command (`mkdir` to `status`) runs on a worker thread so that it may block on HTTP
// while the event loop keeps running. A command function returns the process exit code.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string_view>

namespace ferrowind::scripts {

class OptionLevel;

enum class CommandPlace { event_loop, worker };

struct CommandEntry {
  CommandPlace place = CommandPlace::event_loop;
  // Exactly one of the two is set: `blocking` for worker commands (and for synchronous
  // loop commands), `asynchronous` for loop commands that wait on the network.
  std::function<int(OptionLevel&)> blocking;
  std::function<boost::asio::awaitable<int>(OptionLevel&, boost::asio::io_context&)>
      asynchronous;
};

// The entry for a command name of the table. Precondition: `name` is a command of the
// root options (the parser refuses any other).
CommandEntry find_command(std::string_view name);

// Answers a command whose work this build does not carry yet: a clear message on the
// command's standard error and exit code 1.
int not_available_yet(OptionLevel& options);

}  // namespace ferrowind::scripts

#pragma once
// The child's side of a CommandProcess: reads command lines from standard input until it
// ends, answers each with one line on standard output, then stops the loop.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <unistd.h>

#include <exception>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace varno_test {

inline std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Answers one command line (its words); empty for an unknown command. A failure becomes
// the answer "error WHAT".
using CommandHandler = std::function<boost::asio::awaitable<std::string>(const std::vector<std::string>&)>;

inline boost::asio::awaitable<void> serve_commands(boost::asio::io_context& io, CommandHandler handler) {
  namespace asio = boost::asio;
  asio::posix::stream_descriptor input(io, ::dup(0));
  asio::streambuf buffer;
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await asio::async_read_until(input, buffer, '\n', asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      break;
    }
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    buffer.consume(n);
    const std::vector<std::string> words = words_of(line);
    std::string answer;
    try {
      if (!words.empty() && handler) answer = co_await handler(words);
    } catch (const std::exception& e) {
      answer = std::string("error ") + e.what();
    }
    std::cout << (answer.empty() ? "unknown command" : answer) << std::endl;
  }
  io.stop();
}

}  // namespace varno_test

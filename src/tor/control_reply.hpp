#pragma once
// Replies of a Tor control port, parsed line by line. A reply is one or more lines
// "NNN-text" (mid line), "NNN+keyword=" followed by a data block ended by a line ".", and
// a final "NNN text"; all lines of one reply carry the same status code.
//
// Everything here is peer input: each limit below is checked before the reply grows.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tor {

struct ReplyLimits {
  std::size_t max_line = 8192;         // bytes of one line, terminator excluded
  std::size_t max_lines = 512;         // lines of one reply, data lines included
  std::size_t max_reply_bytes = 1 << 20;
};

struct ControlReply {
  int status = 0;
  // The text of each reply line after "NNN-", "NNN+" or "NNN "; a data block is appended to
  // its line as "\n"-joined lines (dot-stuffing removed).
  std::vector<std::string> lines;

  bool ok() const { return status == 250; }
  // "<status> <final line>", for failure messages.
  std::string summary() const;
};

// Feeds lines (without terminators) of one reply. Throws netio::ProtocolError for a line
// that is not a reply line, a status that changes within a reply, or a reply past a limit.
class ReplyParser {
 public:
  explicit ReplyParser(ReplyLimits limits = {});
  // True when `line` completed the reply; then take() returns it and the parser is reset.
  bool feed(std::string_view line);
  ControlReply take();

 private:
  ReplyLimits limits_;
  ControlReply reply_;
  std::size_t lines_ = 0;
  std::size_t bytes_ = 0;
  bool in_data_ = false;
  bool data_first_ = false;  // the next data line is the block's first
  bool complete_ = false;
};

// Splits "KEY=VALUE KEY2="quoted \"value\"" ..." into a map; a word without '=' maps to
// "". A quoted value may hold escaped characters (\\ \" \n \t \r and octal \NNN).
// Throws netio::ProtocolError for an unterminated quote or a bad escape.
std::map<std::string, std::string> parse_keywords(std::string_view text);

// A quoted string "..." with the escapes above; `text` must be exactly one quoted string.
std::string unquote(std::string_view text);

struct ProtocolInfo {
  std::set<std::string> auth_methods;  // "NULL", "COOKIE", "SAFECOOKIE", "HASHEDPASSWORD"
  std::optional<std::string> cookie_file;
  std::string tor_version;
};

// The reply to "PROTOCOLINFO 1". Throws netio::ProtocolError for a failed or malformed one.
ProtocolInfo parse_protocol_info(const ControlReply& reply);

// The listeners of "GETINFO net/listeners/socks": a space-separated list of quoted
// "host:port" strings ("unix:..." entries are kept as they come).
std::vector<std::string> parse_listener_list(std::string_view value);

}  // namespace tor

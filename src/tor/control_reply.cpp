/*
 * Incremental parser for control-port replies, plus the text helpers that take their lines apart.
 * ReplyParser::feed adds one line at a time to a ControlReply. Before each line grows the reply,
 * feed checks its length, the line count and the byte total, and it switches into a data-block
 * mode between a "+" line and its "." line. take() hands out the finished reply and resets every
 * counter. parse_keywords and parse_listener_list share read_quoted for quoted values and their
 * escapes, and parse_protocol_info builds on parse_keywords.
 */
#include "tor/control_reply.hpp"

#include "netio/stream.hpp"

#include <cctype>

namespace tor {

using netio::ProtocolError;

std::string ControlReply::summary() const {
  // With no lines this gives the status and a trailing space, as in "0 ".
  return std::to_string(status) + " " + (lines.empty() ? std::string() : lines.back());
}

ReplyParser::ReplyParser(ReplyLimits limits) : limits_(limits) {}

bool ReplyParser::feed(std::string_view line) {
  // After a completing line, take() must come before the next feed.
  if (complete_) throw ProtocolError("reply fed after it completed");
  if (line.size() > limits_.max_line) throw ProtocolError("control reply line too long");
  // The limits are checked in order: line length, then the line count, then the running byte
  // total. Data lines count too, and each line adds one byte for its terminator.
  if (++lines_ > limits_.max_lines) throw ProtocolError("control reply has too many lines");
  bytes_ += line.size() + 1;
  if (bytes_ > limits_.max_reply_bytes) throw ProtocolError("control reply too large");
  if (in_data_) {
    // "." ends only the data block; a final "NNN " line must still come, so feed returns false.
    if (line == ".") {
      in_data_ = false;
      return false;
    }
    // Dot-stuffing: the line "..x" stands for ".x".
    if (line.starts_with(".")) line.remove_prefix(1);
    std::string& target = reply_.lines.back();
    // Data lines go onto the text of the "+" line: the first without a separator, the later ones
    // after "\n".
    if (!data_first_) target += '\n';
    data_first_ = false;
    target.append(line);
    return false;
  }
  // A line needs three digits and a separator, so a bare "250" of three characters is refused.
  if (line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
      !std::isdigit(static_cast<unsigned char>(line[1])) ||
      !std::isdigit(static_cast<unsigned char>(line[2])) ||
      (line[3] != ' ' && line[3] != '-' && line[3] != '+')) {
    throw ProtocolError("malformed control reply line");
  }
  int status = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  // The first line sets the status, and every later line must repeat it, so "250-a" followed by
  // "550 b" throws.
  if (!reply_.lines.empty() && status != reply_.status) {
    throw ProtocolError("control reply changes its status code");
  }
  reply_.status = status;
  reply_.lines.emplace_back(line.substr(4));
  if (line[3] == '+') {
    in_data_ = true;
    data_first_ = true;
  }
  // Only a "NNN " line completes the reply; "-" and "+" lines ask for more.
  if (line[3] == ' ') complete_ = true;
  return complete_;
}

ControlReply ReplyParser::take() {
  ControlReply out = std::move(reply_);
  // data_first_ is not reset here; the next "+" line sets it again before any data line is read.
  reply_ = {};
  lines_ = 0;
  bytes_ = 0;
  in_data_ = false;
  complete_ = false;
  return out;
}

namespace {

// Reads a quoted string starting at text[pos] == '"'; returns the value, advances pos past
// the closing quote.
std::string read_quoted(std::string_view text, std::size_t& pos) {
  std::string out;
  // pos starts on the opening quote, and the value begins just after it.
  ++pos;
  while (pos < text.size()) {
    char c = text[pos++];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character falls through to the "unterminated" error.
    if (pos >= text.size()) break;
    char e = text[pos++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': case '"': case '\'': out += e; break;
      default:
        // An octal escape takes one to three digits: "\101" gives 65, and "\777" gives 511, which
        // is refused.
        if (e >= '0' && e <= '7') {
          int value = e - '0';
          for (int i = 0; i < 2 && pos < text.size() && text[pos] >= '0' && text[pos] <= '7'; ++i) {
            value = value * 8 + (text[pos++] - '0');
          }
          if (value > 255) throw ProtocolError("bad octal escape in quoted string");
          out += static_cast<char>(value);
        } else {
          throw ProtocolError("bad escape in quoted string");
        }
    }
  }
  throw ProtocolError("unterminated quoted string");
}

}  // namespace

std::string unquote(std::string_view text) {
  // The text must open with a quote and end exactly at its closing quote.
  if (text.empty() || text[0] != '"') throw ProtocolError("expected a quoted string");
  std::size_t pos = 0;
  std::string value = read_quoted(text, pos);
  if (pos != text.size()) throw ProtocolError("text after a quoted string");
  return value;
}

std::map<std::string, std::string> parse_keywords(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  // Keys run up to a space or '='. A repeated key keeps its last value, since each value is
  // assigned over the earlier one.
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos >= text.size()) break;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != '=') ++pos;
    std::string key(text.substr(start, pos - start));
    std::string value;
    if (pos < text.size() && text[pos] == '=') {
      ++pos;
      if (pos < text.size() && text[pos] == '"') {
        // The quoted value ends at its closing quote, and scanning goes on from the character
        // after it.
        value = read_quoted(text, pos);
      } else {
        std::size_t vstart = pos;
        while (pos < text.size() && text[pos] != ' ') ++pos;
        value = std::string(text.substr(vstart, pos - vstart));
      }
    }
    out[std::move(key)] = std::move(value);
  }
  return out;
}

ProtocolInfo parse_protocol_info(const ControlReply& reply) {
  if (!reply.ok()) throw ProtocolError("PROTOCOLINFO refused: " + reply.summary());
  ProtocolInfo info;
  bool saw_auth = false;
  for (const std::string& line : reply.lines) {
    // 5 and 8 are the lengths of "AUTH " and "VERSION ".
    if (line.starts_with("AUTH ")) {
      saw_auth = true;
      auto words = parse_keywords(std::string_view(line).substr(5));
      auto methods = words.find("METHODS");
      if (methods == words.end()) throw ProtocolError("PROTOCOLINFO without auth methods");
      std::string_view list = methods->second;
      // METHODS is split on commas, so "COOKIE,SAFECOOKIE" gives both names as separate entries in
      // the set.
      while (!list.empty()) {
        auto comma = list.find(',');
        info.auth_methods.emplace(list.substr(0, comma));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      auto cookie = words.find("COOKIEFILE");
      if (cookie != words.end()) info.cookie_file = cookie->second;
    } else if (line.starts_with("VERSION ")) {
      auto words = parse_keywords(std::string_view(line).substr(8));
      auto version = words.find("Tor");
      if (version != words.end()) info.tor_version = version->second;
    }
  }
  // With several AUTH lines the methods from all of them are merged, and the last COOKIEFILE wins.
  if (!saw_auth) throw ProtocolError("PROTOCOLINFO without an AUTH line");
  return info;
}

std::vector<std::string> parse_listener_list(std::string_view value) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < value.size()) {
    if (value[pos] == ' ') {
      ++pos;
      continue;
    }
    if (value[pos] == '"') {
      out.push_back(read_quoted(value, pos));
    } else {
      std::size_t start = pos;
      while (pos < value.size() && value[pos] != ' ') ++pos;
      out.emplace_back(value.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace tor

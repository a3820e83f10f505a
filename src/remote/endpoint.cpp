/*
 * Parses a "tcp:" listen description into a ListenEndpoint by splitting the rest at colons. A bare
 * first field is the port, and later fields are key=value. A repeated key overwrites the earlier
 * one, so "tcp:80:port=81" listens on 81. Every error throws std::invalid_argument quoting the
 * whole description.
 */
#include "remote/endpoint.hpp"

#include <charconv>
#include <stdexcept>

namespace remote {

namespace {

// The whole field must be digits within max: an empty field, a sign, "80x", or "70000" for a port
// all throw.
unsigned parse_number(std::string_view text, unsigned max, const std::string& description) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) {
    throw std::invalid_argument("bad number in endpoint description '" + description + "'");
  }
  return value;
}

}  // namespace

ListenEndpoint parse_listen_endpoint(std::string_view description) {
  std::string whole(description);
  if (description.substr(0, 4) != "tcp:") {
    throw std::invalid_argument("unsupported endpoint description '" + whole + "'");
  }
  description.remove_prefix(4);
  ListenEndpoint out;
  bool first = true;
  bool have_port = false;
  while (true) {
    auto colon = description.find(':');
    std::string_view field = description.substr(0, colon);
    auto eq = field.find('=');
    // Only the first field may be a bare port, so "tcp:80:81" fails at its second field.
    if (first && eq == std::string_view::npos) {
      out.port = static_cast<std::uint16_t>(parse_number(field, 65535, whole));
      have_port = true;
    } else if (eq == std::string_view::npos) {
      throw std::invalid_argument("bad field in endpoint description '" + whole + "'");
    } else {
      std::string_view key = field.substr(0, eq);
      std::string_view value = field.substr(eq + 1);
      if (key == "port") {
        out.port = static_cast<std::uint16_t>(parse_number(value, 65535, whole));
        have_port = true;
      } else if (key == "interface") {
        if (value.empty()) throw std::invalid_argument("empty interface in '" + whole + "'");
        out.interface = std::string(value);
      } else if (key == "backlog") {
        out.backlog = static_cast<int>(parse_number(value, 65535, whole));
      } else {
        throw std::invalid_argument("unknown field in endpoint description '" + whole + "'");
      }
    }
    first = false;
    // A trailing colon leaves an empty last field, which is not first and has no '=', so it throws
    // as a bad field.
    if (colon == std::string_view::npos) break;
    description.remove_prefix(colon + 1);
  }
  // Reached by a description with only interface or backlog fields, such as "tcp:backlog=5".
  if (!have_port) throw std::invalid_argument("no port in endpoint description '" + whole + "'");
  return out;
}

}  // namespace remote

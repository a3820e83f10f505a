#include "remote/furl.hpp"

#include "remote/failure.hpp"
#include "remote/identity.hpp"

#include "ferrowind/util/base32.hpp"

#include <openssl/rand.h>

#include <charconv>
#include <stdexcept>

namespace remote {

namespace {

// Only letters, digits and - _ . ~ pass, so a swissnum can hold no ',' '/' '@' or other separator.
bool swissnum_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

// Allows any printable ASCII except space and the furl separators ',', '/', '@' and '#'; ':' is
// allowed because hints use it.
bool hint_char(char c) {
  return c > ' ' && c < 0x7f && c != ',' && c != '/' && c != '@' && c != '#';
}

// The whole text must be a decimal number from 1 to 65535: "80" gives 80, while "0", "65536", "8x"
// and "" give nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string Furl::to_string() const {
  std::string out = "pb://" + tub_id + "@";
  for (std::size_t i = 0; i < hints.size(); ++i) {
    if (i) out += ",";
    out += hints[i];
  }
  return out + "/" + swissnum;
}

Furl parse_furl(std::string_view text) {
  if (text.size() > max_furl_length) throw BadFurlError("furl too long");
  constexpr std::string_view scheme = "pb://";
  if (text.substr(0, scheme.size()) != scheme) throw BadFurlError("furl must start with pb://");
  text.remove_prefix(scheme.size());
  auto at = text.find('@');
  auto slash = text.find('/');
  // The '/' must come after the '@': in "ID/x@y" the slash is at 2 and the '@' at 4, so the text
  // is refused.
  if (at == std::string_view::npos || slash == std::string_view::npos || slash < at) {
    throw BadFurlError("furl must have the form pb://TUBID@HINTS/SWISSNUM");
  }
  Furl furl;
  furl.tub_id = std::string(text.substr(0, at));
  if (!is_tub_id(furl.tub_id)) throw BadFurlError("furl has a malformed tub ID");
  std::string_view hints = text.substr(at + 1, slash - at - 1);
  // An empty hint list ("ID@/s") is accepted with no hints; a leading, doubled or trailing comma
  // throws.
  while (!hints.empty()) {
    auto comma = hints.find(',');
    std::string_view hint = hints.substr(0, comma);
    if (hint.empty()) throw BadFurlError("furl has an empty connection hint");
    for (char c : hint) {
      if (!hint_char(c)) throw BadFurlError("furl has a malformed connection hint");
    }
    furl.hints.emplace_back(hint);
    if (comma == std::string_view::npos) break;
    hints.remove_prefix(comma + 1);
    if (hints.empty()) throw BadFurlError("furl has an empty connection hint");
  }
  std::string_view swissnum = text.substr(slash + 1);
  if (swissnum.empty()) throw BadFurlError("furl has no swissnum");
  for (char c : swissnum) {
    if (!swissnum_char(c)) throw BadFurlError("furl has a malformed swissnum");
  }
  furl.swissnum = std::string(swissnum);
  return furl;
}

std::string new_swissnum() {
  unsigned char random[20];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no random bytes");
  return ferrowind::util::b2a(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
}

std::string hint_type(std::string_view hint) {
  auto colon = hint.find(':');
  if (colon == std::string_view::npos) return "";
  std::string_view type = hint.substr(0, colon);
  // "host:port" (the older form) has a port where a type would have its body.
  if (hint.find(':', colon + 1) == std::string_view::npos && parse_port(hint.substr(colon + 1))) {
    return "tcp";
  }
  return std::string(type);
}

std::optional<TcpHint> parse_tcp_hint(std::string_view hint) {
  if (hint.substr(0, 4) == "tcp:") {
    hint.remove_prefix(4);
  } else if (hint_type(hint) != "tcp") {
    return std::nullopt;
  }
  TcpHint out;
  std::string_view rest;
  // A bracketed host ("[::1]:8080") is taken from between the brackets and needs ':' right after
  // ']'. An unbracketed host must not contain ':', so a bare IPv6 address is refused.
  if (!hint.empty() && hint.front() == '[') {
    auto close = hint.find(']');
    if (close == std::string_view::npos || close + 1 >= hint.size() || hint[close + 1] != ':') {
      return std::nullopt;
    }
    out.host = std::string(hint.substr(1, close - 1));
    rest = hint.substr(close + 2);
  } else {
    auto colon = hint.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = std::string(hint.substr(0, colon));
    rest = hint.substr(colon + 1);
    if (out.host.find(':') != std::string::npos) return std::nullopt;
  }
  if (out.host.empty()) return std::nullopt;
  auto port = parse_port(rest);
  if (!port) return std::nullopt;
  out.port = *port;
  return out;
}

}  // namespace remote

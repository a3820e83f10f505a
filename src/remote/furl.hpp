#pragma once
// furls: "pb://" TUBID "@" HINTS "/" SWISSNUM, where HINTS is a comma-separated list of
// connection hints ("tcp:host:port", or the older "host:port"; other types such as
// "tor:..." are kept for their handlers) and SWISSNUM is the unguessable name of the
// object inside the tub. Knowing a furl is the authority to call the object, so a furl
// and its swissnum never appear in logs or failure texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace remote {

constexpr std::size_t max_furl_length = 1000;

struct Furl {
  std::string tub_id;
  std::vector<std::string> hints;
  std::string swissnum;

  std::string to_string() const;
};

// BadFurlError when `text` is not a furl (the text never quotes the swissnum).
Furl parse_furl(std::string_view text);

// A fresh swissnum: 32 base-32 characters holding 160 random bits.
std::string new_swissnum();

struct TcpHint {
  std::string host;
  std::uint16_t port = 0;
};

// The hint's type: the text before the first ':' ("tcp", "tor", ...), or "tcp" for the
// older "host:port" form.
std::string hint_type(std::string_view hint);
// The host and port of a "tcp:host:port" (host may be "[v6 address]") or "host:port"
// hint; nullopt when the hint is of another type or malformed.
std::optional<TcpHint> parse_tcp_hint(std::string_view hint);

}  // namespace remote

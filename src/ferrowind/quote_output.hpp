#pragma once
// Quoting of names, paths and values for messages that reach a terminal, so that control
// characters and odd bytes in them can neither garble the output nor hide what was meant.

#include <optional>
#include <string>
#include <string_view>

namespace ferrowind {

// Quotes `text` for display. Valid UTF-8 that holds only printable characters is wrapped in
// single quotes unchanged. Other UTF-8 is wrapped in double quotes with '"', '$', '`' and
// '\' escaped by a backslash and every other unprintable character (newline included)
// written as \xNN, \uNNNN or \UNNNNNNNN by code point. Bytes that are not UTF-8 are shown as
// b"..." with every byte outside printable ASCII written as \xNN.
std::string quote_output(std::string_view text);

// Decodes one UTF-8 sequence starting at `text[pos]`; advances `pos` past it. Returns no
// value for an invalid, overlong, surrogate or truncated sequence (leaving `pos` alone).
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace ferrowind

#pragma once
// Quoting of names, capabilities and server texts for the terminal, so that what the user
// sees is unambiguous and cannot carry terminal control characters.
//
// Input is a byte string. Valid UTF-8 made only of printable characters is shown as it is
// (in single quotes when `quotemarks`, or when it begins with a double quote); other valid
// UTF-8 is shown in double quotes with \xNN, \uNNNN or \UNNNNNNNN escapes; bytes that are
// not UTF-8 are shown as b"..." with \xNN escapes. The output encoding is always UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace ferrowind::util {

// `quote_newlines` defaults to `quotemarks`.
std::string quote_output(std::string_view text, bool quotemarks = true,
                         std::optional<bool> quote_newlines = std::nullopt);

// Decodes one UTF-8 string into code points; nullopt when it is not valid UTF-8 (overlong
// forms, surrogates and values above U+10FFFF are invalid).
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The length of the longest prefix of `bytes` that is well-formed UTF-8 (the offset of the
// first bad byte, or the whole length).
std::size_t valid_utf8_prefix_length(std::string_view bytes);

}  // namespace ferrowind::util

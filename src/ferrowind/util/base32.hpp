#pragma once
// Base-32 text form of binary values: the RFC 4648 alphabet in lower case
// ("abcdefghijklmnopqrstuvwxyz234567"), without "=" padding. Storage indexes, keys and hashes
// in capability strings, node ids and furls are written this way.
//
// Byte strings throughout ferrowind::util: std::string holds owned bytes and
// std::string_view borrows them. The bytes are arbitrary binary values, not text; .size() is
// the byte count. Functions that return text (base-32, decimal) also use std::string.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ferrowind::util {

inline constexpr std::string_view BASE32_ALPHABET = "abcdefghijklmnopqrstuvwxyz234567";

// Encodes `data`: 8 characters per 5 bytes, and for a remainder of 1, 2, 3 or 4 bytes a tail of
// 2, 4, 5 or 7 characters whose unused low bits are zero. 16 bytes give 26 characters, 20
// bytes 32, 32 bytes 52.
std::string b2a(std::string_view data);

// b2a of a present value; a missing value stays missing.
std::optional<std::string> b2a_or_none(const std::optional<std::string>& data);

// The length of b2a's output for `nbytes` input bytes.
std::size_t base32_encoded_length(std::size_t nbytes);

// Whether `text` may be handed to a2b: empty, or only lower-case alphabet characters, a length
// of 0, 2, 4, 5 or 7 modulo 8, and a last character whose bits beyond the encoded bytes are
// (mostly) zero. This guards decoding only; it is one bit looser than canonical b2a output.
// Capability grammars use is_canonical_base32 instead.
bool could_be_base32_encoded(std::string_view text);

// Decodes base-32 text. Precondition: could_be_base32_encoded(text) (a programming fault
// otherwise). The unused low bits of the last character are ignored.
std::string a2b(std::string_view text);

// a2b for text from outside: nothing when could_be_base32_encoded(text) does not hold.
// Two texts may give the same bytes (they differ in the ignored low bits), so its result
// must not name anything: use try_a2b_of_size for keys, ids and map keys.
std::optional<std::string> try_a2b(std::string_view text);

// The `nbytes` bytes of `text` when it is exactly b2a's output for them
// (is_canonical_base32_of_size), nothing otherwise. Each value has one accepted text, so the
// text of an accepted value can stand for it (as a map key, an identity, a file name).
std::optional<std::string> try_a2b_of_size(std::string_view text, std::size_t nbytes);

// Storage indexes (16 bytes) as 26 characters of base-32. si_b2a requires 16 bytes;
// si_a2b requires the canonical 26-character form (programming faults otherwise);
// try_si_a2b is the checking form for text from outside (try_a2b_of_size(text, 16)).
std::string si_b2a(std::string_view storage_index);
std::string si_a2b(std::string_view text);
std::optional<std::string> try_si_a2b(std::string_view text);

// The value (0..31) of an alphabet character, or -1 for any other character.
int base32_value(char c);

// Whether `c` may be the last character of a canonical encoding whose last character carries
// `significant_bits` (1 to 5) bits: an alphabet character whose 5 - significant_bits low bits
// are zero. 5 accepts any alphabet character (BASE32CHAR), 4 the 16 even values
// (BASE32CHAR_4bits), 3 "aeimquy4" (BASE32CHAR_3bits), 2 "aiqy" (BASE32CHAR_2bits), 1 "aq"
// (BASE32CHAR_1bits).
bool is_base32_char_with_bits(char c, int significant_bits);

// Whether `text` is exactly the output of b2a for some byte string (BASE32STR_anybytes):
// groups of 8 alphabet characters, then nothing, or 2 characters ending in a 3-bit character,
// 4 ending in a 1-bit one, 5 ending in a 4-bit one or 7 ending in a 2-bit one.
bool is_canonical_base32(std::string_view text);

// Whether `text` is the canonical b2a output of exactly `nbytes` bytes (26 characters ending
// in "aeimquy4" for 16 bytes, 52 ending in "aq" for 32 bytes).
bool is_canonical_base32_of_size(std::string_view text, std::size_t nbytes);

}  // namespace ferrowind::util

// Text helpers shared by every module. All strings are UTF-8 byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin::text {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Length of the longest prefix of `s` that is valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view s);

// Decodes `s`, replacing each maximal invalid subsequence with U+FFFD
// (the WHATWG / Unicode "substitution of maximal subparts" practice).
std::string decode_utf8_lossy(std::string_view s);

// The code point at s[i] (i < s.size()), advancing i past it; a maximal
// invalid subpart reads as one U+FFFD, as decode_utf8_lossy reads it.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Appends the UTF-8 encoding of code point `cp` (which the caller has checked).
void append_utf8(std::string& out, std::uint32_t cp);

// How many bytes of `s` are `c`: a 16-byte block at a time where the
// target has them (a restore counts every file's line breaks).
std::size_t count_byte(std::string_view s, char c);

// Full Unicode lower-casing in the root locale (so "İ" becomes "i̇", "ẞ" → "ß").
// Invalid input is decoded lossily first.
std::string to_lower(std::string_view s);

// Removes leading and trailing Unicode White_Space characters.
std::string_view trim(std::string_view s);

// An unsigned 64-bit decimal number: an optional leading "+", then digits
// only, no blanks. On failure `why` gets the reader's reason ("invalid digit
// found in string", "number too large to fit in target type", "cannot parse
// integer from empty string").
std::optional<std::uint64_t> parse_u64(std::string_view s, std::string* why = nullptr);

// True for a code point with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// ASCII-only case folding (A-Z to a-z, other bytes unchanged), compared on
// the fly so that hot loops make no lowered copies.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c; }
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
// `lowered` must already be ASCII-lower-cased.
bool ascii_istarts_with(std::string_view s, std::string_view lowered);
bool ascii_iends_with(std::string_view s, std::string_view lowered);
bool ascii_icontains(std::string_view s, std::string_view lowered);

// The text as one POSIX shell word: single quotes, each ' written as '\''.
std::string shell_quote(std::string_view s);
// The text bare when every byte is one a shell takes literally
// ([A-Za-z0-9_./+,:@%=-]), else shell_quote of it.
std::string shell_word(std::string_view s);

}  // namespace tessarin::text

// Character-level helpers of the answer renderers: stepping over UTF-8
// scalar values (an invalid byte counts as one character) and padding to a
// width counted in scalar values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::tools::render {

// Byte length of the character that starts at `i` (i < s.size()): the
// length of a well-formed UTF-8 sequence, else 1.
std::size_t char_length_at(std::string_view s, std::size_t i);

// The scalar value at `i` and its byte length; none for an invalid byte
// (length 1).
std::optional<char32_t> scalar_at(std::string_view s, std::size_t i, std::size_t& length);

// Unicode alphabetic or numeric (Nd, Nl, No).
bool is_unicode_alphanumeric(char32_t cp);

// Number of characters in `s` as char_length_at steps them.
std::size_t char_count(std::string_view s);

// Appends `s`, then blanks until it is `width` characters wide.
void append_padded(std::string& out, std::string_view s, std::size_t width);

// The lines of a text split at "\n", one "\r" before it dropped; a final
// "\n" opens no empty line and the empty text has no lines. The views point
// into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// Appends the decimal form of an unsigned number.
void append_number(std::string& out, unsigned long long n);

// Joins with "\n".
std::string join_lines(const std::vector<std::string>& lines);

bool starts_with(std::string_view s, std::string_view prefix);

bool is_ascii(std::string_view s);
// ASCII letters lower-cased, every other byte kept.
std::string ascii_lowered(std::string_view s);
// Whether `hay`, ASCII letters lower-cased, contains `lowered` (which the
// caller lower-cased already).
bool ascii_contains_folded(std::string_view hay, std::string_view lowered);

}  // namespace tessarin::tools::render

// Bounded views of one line or one echoed input. Answers quote lines of the
// indexed files and the caller's own words; a minified bundle is one line of
// megabytes, and a query can be as long as the caller likes, so every quote
// is cut to a window. Cuts fall on code-point boundaries, so valid UTF-8 in
// gives valid UTF-8 out; "…" stands where bytes were left out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessarin::text {

// Bytes kept on each side of a match.
inline constexpr std::size_t kLineWindowSide = 200;
// Lines up to this length are quoted whole.
inline constexpr std::size_t kLineWindowWhole = 4 * kLineWindowSide;
// Characters of an echoed input that are kept.
inline constexpr std::size_t kEchoChars = 200;

// True when a line of `bytes` bytes is quoted as a window.
inline bool line_needs_window(std::size_t bytes) { return bytes > kLineWindowWhole; }

// The line as given when short; else the bytes [begin, end) of the match
// (at most kLineWindowSide of them) with up to kLineWindowSide bytes on
// each side, and "…" at a cut end.
std::string line_window(std::string_view line, std::size_t begin, std::size_t end);

// The first kEchoChars code points of `input`, and "…" when there were more.
std::string clip_echo(std::string_view input);

}  // namespace tessarin::text

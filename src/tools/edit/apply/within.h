// Replacing text inside one symbol: a literal search first, then a search
// that compares whole lines without their leading white space and re-indents
// the new text to the indentation found in the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "parsing/model.h"

namespace tessarin::tools::edit {

inline constexpr std::string_view kBodyNotUtf8 = "Error: symbol body is not valid UTF-8.";

// Non-overlapping, left to right. The empty text occurs at every character
// boundary: its count is the number of characters plus one.
std::uint64_t count_literal_matches(std::string_view body, std::string_view old_text);
std::string replace_first_literal(std::string_view body, std::string_view old_text, std::string_view new_text);
std::string replace_all_literal(std::string_view body, std::string_view old_text, std::string_view new_text);

struct WithinResult {
  std::string body;
  std::uint64_t count = 0;
};
// The indentation-insensitive search; none when nothing matches.
std::optional<WithinResult> edit_within_normalized(std::string_view body, std::string_view old_text,
                                                   std::string_view new_text, bool replace_all, bool crlf);
// Literal first, then the indentation-insensitive search; texts already in
// the file's line end. None when nothing matches.
std::optional<WithinResult> replace_within_body(std::string_view body, std::string_view old_text,
                                                std::string_view new_text, bool replace_all, bool crlf);

// The whole edit on a file's content: body from the doc comment's start (or
// the symbol's) to the symbol's end; texts normalised to the file's line end.
// The Error's message is the answer text (not UTF-8, or not found).
struct WithinEdit {
  std::string content;
  std::uint32_t body_start = 0;
  std::uint64_t count = 0;
  std::uint64_t old_body_length = 0;
  std::uint64_t new_body_length = 0;
};
Result<WithinEdit> edit_within_symbol_text(std::string_view content, const parsing::SymbolRecord& symbol,
                                           std::string_view name, std::string_view old_text, std::string_view new_text,
                                           bool replace_all);

std::string format_edit_within_result(std::string_view path, std::string_view name, std::uint64_t count,
                                      std::uint64_t old_length, std::uint64_t new_length);
// The answer when nothing matched, with the body's first 800 bytes.
std::string format_within_not_found(std::string_view old_text, std::string_view name, std::string_view body);

}  // namespace tessarin::tools::edit

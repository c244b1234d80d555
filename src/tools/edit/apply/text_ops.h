// The pure text operations behind symbol edits: splicing, indentation, line
// ends, inserting before or after a symbol, cutting one out, and the pieces
// the replacement uses to keep or take over doc comments. All offsets are
// byte offsets into the content as indexed; callers pass ranges that lie in
// the content with start not after end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "parsing/model.h"

namespace tessarin::tools::edit {

std::string splice_byte_range(std::string_view content, std::uint32_t start, std::uint32_t end,
                              std::string_view replacement);

// The blanks, tabs, form feeds and carriage returns that open the line
// holding `offset`; empty when they run to the end of the content.
std::string line_indent_before(std::string_view content, std::uint32_t offset);

// True when "\r\n" pairs outnumber bare "\n" line ends.
bool detect_crlf_style(std::string_view text);
std::string normalize_line_endings(std::string_view text, bool crlf);
// Every non-empty line prefixed with `indent`, joined with the file's line end.
std::string indent_lines(std::string_view text, std::string_view indent, bool crlf);

// Text inserted after a symbol goes after its line's comment when one ends
// that line, and ends its own last line when other code follows there. It
// goes past a ";" right after the symbol, and, with the language known, past
// the comma that ends an item of a comma list (an enumerator) in C, C++,
// JavaScript and TypeScript.
std::string insert_after_symbol(std::string_view content, std::uint32_t symbol_start, std::uint32_t symbol_end,
                                std::string_view text, bool crlf,
                                std::optional<parsing::LanguageId> language = std::nullopt);
// Text inserted before a symbol goes above what belongs to it: its doc
// comments, attributes and decorators, and the comment block a delete would
// take with it (with the language known, a block comment whole, and no code
// that only looks like a comment line). After other code on the symbol's
// line it goes right before the symbol, on lines of its own.
std::string insert_before_symbol(std::string_view content, const parsing::SymbolRecord& symbol, std::string_view text,
                                 bool crlf, std::optional<parsing::LanguageId> language = std::nullopt);

// The bytes a deletion removes: the symbol's whole lines with its attribute
// lines, doc comments and one blank line after, or, when other code shares
// its first or last line, only up to that code. With the language known, a
// block comment above goes whole or not at all, as its parse tree gives it;
// in C and C++ an attribute macro line above goes too, and in C, C++,
// JavaScript and TypeScript an item of a comma list takes one comma along,
// as one variable of a Java field declaration naming several does.
struct ByteSpan {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};
ByteSpan symbol_cut_span(std::string_view content, const parsing::SymbolRecord& symbol, bool crlf,
                         std::optional<parsing::LanguageId> language = std::nullopt);
std::string cut_symbol_text(std::string_view content, const parsing::SymbolRecord& symbol, bool crlf,
                            std::optional<parsing::LanguageId> language = std::nullopt);
// Runs of more than two line ends anywhere in the text shortened to two.
std::string collapse_blank_line_runs(std::string_view text, bool crlf);
// cut_symbol_text, then the blank run the cut joined shortened to the longer
// of the runs that were above and below the symbol; only line ends after the
// cut go, so offsets before it stay valid.
// A Python block left without a statement gets a "pass" in the symbol's place.
std::string delete_symbol_text(std::string_view content, const parsing::SymbolRecord& symbol, bool crlf,
                               std::optional<parsing::LanguageId> language = std::nullopt);

// Replacing a symbol's text with a new body: where the replaced range starts
// and the new content. The range is the one get_symbol shows (from the doc
// comment when the body brings its own, else from the symbol's start) and
// ends at the symbol's end; what precedes it on its line stays. The body's
// lines 2..n get the symbol's indentation when the text is dedented as a
// whole, never line by line: a text whose lines carry it, but for lines the
// symbol has left of it in the file, is get_symbol's and stays as written.
// Lines inside string literals (known when `language` is given) never get it.
struct SymbolReplacement {
  std::string content;
  std::uint32_t range_start = 0;
  std::uint64_t replacement_length = 0;
};
SymbolReplacement replace_symbol_text(std::string_view content, const parsing::SymbolRecord& symbol,
                                      std::string_view new_body, bool crlf,
                                      std::optional<parsing::LanguageId> language = std::nullopt);
// Whether a new body starts with the symbol's doc comment (its text `doc`,
// changed or not) or with another doc comment in its place.
bool body_brings_doc(std::string_view body, std::string_view doc);

// The start of a doc block one blank line above `line_start`; with the
// language known, "#" lines count as comments only where they are ones.
std::uint32_t doc_comment_block_start(std::string_view content, std::uint32_t line_start, bool has_doc_range,
                                      std::optional<parsing::LanguageId> language = std::nullopt);
bool body_starts_with_doc_comment(std::string_view text);
struct DocSkip {
  std::uint32_t offset = 0;
  std::uint32_t skipped = 0;
};
DocSkip doc_block_in_range(std::string_view content, std::uint32_t start, std::uint32_t end);
std::string signature_line(std::string_view content, std::uint32_t start, std::uint32_t end);
std::optional<std::string> enclosing_owner_type_name(std::span<const parsing::SymbolRecord> symbols,
                                                     const parsing::SymbolRecord& symbol);
std::string_view language_display_name(parsing::LanguageId language);

}  // namespace tessarin::tools::edit

namespace tessarin::tools::edit {
// Bytes of the leading Unicode White_Space run (invalid bytes end it).
std::size_t leading_white_space_length(std::string_view s);
bool is_white_space_only(std::string_view s);
}  // namespace tessarin::tools::edit

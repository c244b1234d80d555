// The source parse driver: one source file's text and language in, its
// symbols, references, import aliases and syntax diagnostic out.
#pragma once

#include <string_view>

#include "common/error.h"
#include "parsing/model.h"

namespace tessarin::parsing {

// Parses `text` (valid UTF-8) with `language`'s grammar and runs the symbol
// and reference extraction. Errors: "failed to set language: ..." and
// "tree-sitter parse returned None". A configuration language is a
// programming error and throws std::logic_error.
Result<ParsedFile> parse_source(std::string_view text, LanguageId language);

// parse_source over raw file bytes. Content that is not valid UTF-8 is parsed
// in its lossy decoding (U+FFFD per invalid sequence), and every offset of
// the result is mapped back to `content`, so symbol and reference ranges
// slice the stored bytes.
Result<ParsedFile> parse_source_bytes(std::string_view content, LanguageId language);

}  // namespace tessarin::parsing

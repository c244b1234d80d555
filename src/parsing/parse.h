// The source parse driver: one source file's text and language in, its
// symbols, references, import aliases and syntax diagnostic out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <tree_sitter/api.h>

#include "common/error.h"
#include "parsing/model.h"

namespace tessarin::parsing {

// CPU time of the calling thread that one tree-sitter parse may take. Error
// recovery on hostile input (deep unclosed nesting, binary tails) can run
// for minutes; a parse past the budget is stopped and the file fails.
inline constexpr std::chrono::nanoseconds kParseBudget = std::chrono::seconds(2);

// Parses `text` (valid UTF-8) with `language`'s grammar and runs the symbol
// and reference extraction. Errors: "failed to set language: ...",
// "tree-sitter parse returned None" and parse_stopped_message(budget). A
// configuration language is a programming error and throws std::logic_error.
Result<ParsedFile> parse_source(std::string_view text, LanguageId language,
                                std::chrono::nanoseconds budget = kParseBudget);

// parse_source over raw file bytes. Content that is not valid UTF-8 is parsed
// in its lossy decoding (U+FFFD per invalid sequence), and every offset of
// the result is mapped back to `content`, so symbol and reference ranges
// slice the stored bytes.
Result<ParsedFile> parse_source_bytes(std::string_view content, LanguageId language,
                                      std::chrono::nanoseconds budget = kParseBudget);

// parse_source_bytes for the file at `path`. A ".h" header given as C is
// read as C++ instead, and `language` becomes Cpp, when its C parse has
// errors and the C++ parse none or far fewer, or when its code (comments
// and literals aside) holds a C++-only token (class, namespace, template,
// "::") and the C++ parse has no errors or fewer than the C one. Other
// headers are parsed once.
Result<ParsedFile> parse_file_bytes(std::string_view path, std::string_view content, LanguageId& language,
                                    std::chrono::nanoseconds budget = kParseBudget);

// One tree-sitter parse of `text` (UTF-8) with `parser`, whose language is
// set, under a CPU-time budget of the calling thread. nullptr when no tree
// came; `stopped` then tells whether the budget ran out. The caller owns the tree.
// `old_tree`, already edited to match `text`, makes the parse incremental.
// `cpu_now_ns`, a thread_cpu_ns reading the caller took just before on this
// thread, is where the budget starts (0: the parse reads the clock, a
// system call).
TSTree* parse_with_budget(TSParser* parser, std::string_view text, std::chrono::nanoseconds budget, bool& stopped,
                          const TSTree* old_tree = nullptr, std::uint64_t cpu_now_ns = 0);

// "parse stopped: exceeded the 2 s parse budget" (whole seconds as "s",
// anything else in milliseconds).
std::string parse_stopped_message(std::chrono::nanoseconds budget);

}  // namespace tessarin::parsing

// Tree reuse within one edit: an edit parses a file's text several times
// (the string lines of the old and the new text, then the index entry of the
// written file), and those texts differ in one range only. While a
// ReparseScope is alive on a thread, parse_reusing keeps the last large tree
// of each file it parsed, told apart by their texts (and the one it
// replaced, for re-extracting only what the edit changed), and parses a text
// that shares its ends with a kept one incrementally from the nearest
// (ts_tree_edit), or hands back a copy of the kept tree for the same text.
// A batch over several large files of one grammar so parses each once; past
// a budget of kept text the least recently used file's trees go. Outside a
// scope nothing is kept, so a load's threads hold no trees. A nested scope
// shares the outer one's trees.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <tree_sitter/api.h>

namespace tessarin::parsing {

class ReparseScope {
 public:
  ReparseScope();
  ~ReparseScope();
  ReparseScope(const ReparseScope&) = delete;
  ReparseScope& operator=(const ReparseScope&) = delete;

 private:
  bool owner_;
};

// True while a ReparseScope lives on the calling thread: its trees outlive
// the parse that made them.
bool reparse_scope_active();

// Whether the scope on the calling thread keeps a tree of exactly `text` in
// `language` (a file's last text parsed or the one before it): a parse of
// that text, or of one a small edit away, then starts from it.
bool holds_tree_of(const TSLanguage* language, std::string_view text);

// parse_with_budget (parse.h) with the reuse above. `parser` has its
// language set and no included ranges. `cpu_now_ns` is the first parse's,
// as parse_with_budget takes it.
TSTree* parse_reusing(TSParser* parser, std::string_view text, std::chrono::nanoseconds budget, bool& stopped,
                      std::uint64_t cpu_now_ns = 0);

// The edit that turns `before` into `after`: everything between their
// common start and their common end, with its points.
TSInputEdit edit_between(std::string_view before, std::string_view after);

// The trees of `before` and `after` in one grammar: the last two texts the
// scope kept of one file when they are those two (in either order);
// otherwise `before` is parsed (from the nearest kept tree, or from scratch
// when there is none) and then `after` from it. Valid while the scope lives and no other text of
// that grammar is parsed; none for small texts (never kept) or when a parse
// fails.
struct KeptEdit {
  const TSTree* before = nullptr;
  const TSTree* after = nullptr;
};
std::optional<KeptEdit> kept_edit(const TSLanguage* language, std::string_view before, std::string_view after);

// Process-wide counts of the parses parse_reusing ran: from scratch, from a
// kept tree, and the ones a kept tree answered without parsing.
struct ReparseCounts {
  std::uint64_t full = 0;
  std::uint64_t incremental = 0;
  std::uint64_t reused = 0;
};
ReparseCounts reparse_counts();

}  // namespace tessarin::parsing

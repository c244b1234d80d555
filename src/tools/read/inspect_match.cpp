/*
 * Shows one line of an indexed file in its setting: the neighbouring lines, the chain of symbols
 * around it and the symbols at the same depth. The request goes to the daemon first, then come the
 * estimate and the index state checks, and last the file is rendered. Rendering counts the lines
 * and collects the window in one pass, then searches the symbol list by 0-based row. An answer
 * about a file is counted in the session inventory at full length and then cut to the budget.
 */
#include "tools/read/inspect_match.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/text.h"
#include "common/text_window.h"
#include "live_index/build/circuit_breaker.h"
#include "live_index/version/file_lookup.h"
#include "tools/core/index_state.h"
#include "tools/core/session_inventory.h"
#include "tools/read/frame.h"
#include "tools/render/budget.h"
#include "tools/render/relations.h"

namespace tessarin::tools::read_tools {

namespace {

constexpr std::uint64_t kDefaultContext = 3;
constexpr std::uint64_t kDefaultSiblingLimit = 10;

bool contains_row(const parsing::SymbolRecord& s, std::uint32_t row) { return s.line_start <= row && row <= s.line_end; }

std::uint32_t span_of(const parsing::SymbolRecord& s) { return s.line_end > s.line_start ? s.line_end - s.line_start : 0; }

// Lines end at a line feed, which goes with one carriage return before it;
// a final line feed starts no further line. Lines outside [first, last]
// (numbered from 1) are counted, not kept, so a huge file costs no memory
// per line.
struct LineWindow {
  std::uint64_t count = 0;
  // Views into the scanned text, which has to outlive this window.
  std::vector<std::string_view> kept;
};

// The text a, CR, LF, b, LF gives a count of 2; with first and last both at 2, kept holds just b.
LineWindow window_of_lines(std::string_view text, std::uint64_t first, std::uint64_t last) {
  LineWindow w;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    ++w.count;
    if (w.count >= first && w.count <= last) {
      std::string_view line = text.substr(at, end - at);
      // A carriage return at the very end of the text, with no line feed after it, stays in the
      // line.
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      w.kept.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return w;
}

std::string entry_words(const parsing::SymbolRecord& s) {
  return fmt::format("{} {}", parsing::symbol_kind_word(s.kind), s.name);
}

// Works from the request alone, without looking the file up: the defaults give 100 + 40 * 3 + 8 *
// 10 = 300 tokens.
std::string estimate_answer(const InspectMatchInput& input) {
  const std::uint64_t context = input.context.value_or(kDefaultContext);
  const std::uint64_t siblings = input.sibling_limit.value_or(kDefaultSiblingLimit);
  return fmt::format("Estimate for inspect_match: ~{} tokens (context={}, siblings={})",
                     100 + 40 * context + 8 * siblings, context, siblings);
}

std::string account_and_cut(const ToolContext& server, std::string text, std::optional<std::uint64_t> max_tokens) {
  if (server.session_inventory) server.session_inventory->record_tool_tokens("inspect_match", inventory_tokens(text.size()));
  return render::truncate_to_token_budget(std::move(text), max_tokens);
}

}  // namespace

// Returns null when no symbol contains the row; the renderer then lists the symbols at depth 0.
const parsing::SymbolRecord* enclosing_symbol(std::span<const parsing::SymbolRecord> symbols, std::uint32_t row) {
  const parsing::SymbolRecord* best = nullptr;
  for (const parsing::SymbolRecord& s : symbols) {
    if (contains_row(s, row) && (best == nullptr || s.depth >= best->depth)) best = &s;
  }
  return best;
}

std::vector<const parsing::SymbolRecord*> scope_chain(std::span<const parsing::SymbolRecord> symbols,
                                                      std::uint32_t row) {
  std::map<std::uint32_t, const parsing::SymbolRecord*> by_depth;
  for (const parsing::SymbolRecord& s : symbols) {
    if (!contains_row(s, row)) continue;
    auto [it, fresh] = by_depth.emplace(s.depth, &s);
    // For row 20, symbols at depth 1 over rows 10-40 and 15-25 have spans of 30 and 10, so the
    // second replaces the first; equal spans keep the first.
    if (!fresh && span_of(s) < span_of(*it->second)) it->second = &s;
  }
  std::vector<const parsing::SymbolRecord*> chain;
  for (const auto& [depth, s] : by_depth) chain.push_back(s);
  // The map hands the symbols over by depth, so a stable sort keeps the shallower one first when
  // two start on the same row.
  std::stable_sort(chain.begin(), chain.end(), [](const parsing::SymbolRecord* a, const parsing::SymbolRecord* b) {
    return a->line_start < b->line_start;
  });
  return chain;
}

std::string render_inspect_match(const live_index::IndexedFile& file, const InspectMatchInput& input) {
  // Only text that is not UTF-8 gets a decoded copy.
  std::string decoded;
  // The view points into the file or into decoded, and both outlive the lines cut from it below.
  std::string_view content = file.content;
  if (!text::is_valid_utf8(content)) {
    decoded = text::decode_utf8_lossy(file.content);
    content = decoded;
  }
  const std::uint64_t line = input.line;
  const std::uint64_t context = input.context.value_or(kDefaultContext);
  const std::uint64_t first = line > context ? line - context : 1;
  // line + context fits: both are below 2^33.
  const LineWindow window = window_of_lines(content, first, line + context);
  const std::uint64_t n = window.count;
  // This test has to wait for the line count. In an empty file n is 0, so no line passes.
  if (line == 0 || line > n) {
    return fmt::format("Line {} is out of bounds for {} (file has {} lines).", line, file.relative_path, n);
  }
  const std::uint64_t last = std::min(n, line + context);
  std::string out;
  // The first kept line is number first, so i - first is its index; holding last to n keeps that
  // index in range.
  for (std::uint64_t i = first; i <= last; ++i) {
    if (i != first) out += '\n';
    // A line of a minified bundle is quoted by its start only.
    out += fmt::format("{}: {}", i, text::line_window(window.kept[i - first], 0, 0));
  }
  out += '\n';

  const std::uint32_t row = input.line - 1;
  const std::vector<const parsing::SymbolRecord*> chain = scope_chain(file.symbols, row);
  // A single symbol is left to the next part, which names it anyway.
  if (chain.size() >= 2) {
    std::vector<std::string> words;
    for (const parsing::SymbolRecord* s : chain) words.push_back(entry_words(*s));
    out += fmt::format("\nScope: {}", fmt::join(words, " → "));
  }
  const parsing::SymbolRecord* enclosing = enclosing_symbol(file.symbols, row);
  if (enclosing != nullptr) {
    out += fmt::format("\nEnclosing symbol: {} (lines {}-{})", entry_words(*enclosing),
                       std::uint64_t{enclosing->line_start} + 1, std::uint64_t{enclosing->line_end} + 1);
  } else {
    out += "\n(No enclosing symbol)";
  }

  const std::uint64_t limit = input.sibling_limit.value_or(kDefaultSiblingLimit);
  if (limit == 0) return out;
  live_index::SymbolDepthCursor cursor{file.symbols};
  const std::uint32_t depth = enclosing != nullptr ? enclosing->depth : 0;
  std::vector<render::SiblingEntry> kept;
  std::uint64_t more = 0;
  while (auto next = live_index::next_symbol_at_depth(cursor, depth)) {
    if (kept.size() >= limit) {
      // The loop runs on past the limit to count the rest: 14 symbols with a limit of 10 give 10
      // entries and 4 more.
      ++more;
      continue;
    }
    kept.push_back({next->name, next->kind, static_cast<std::uint32_t>(next->line_start),
                    static_cast<std::uint32_t>(next->line_end)});
  }
  if (!kept.empty()) out += render::format_nearby_siblings(kept, more);
  return out;
}

asio::awaitable<std::string> inspect_match(const ToolContext& server, InspectMatchInput input) {
  if (auto answer = co_await forward_to_daemon(server, "inspect_match", input)) co_return *answer;
  if (input.estimate.value_or(false)) co_return estimate_answer(input);
  IndexVersion version = load_index_version(server);
  if (version->is_empty) co_return index_not_loaded_message();
  if (version->circuit_breaker.tripped) {
    co_return fmt::format("Index degraded: {}", live_index::circuit_breaker_summary(version->circuit_breaker));
  }
  // The pointer borrows from version, which therefore stays in the coroutine frame until the
  // answer is rendered.
  const live_index::IndexedFile* file = version->file(input.path);
  if (file == nullptr) co_return account_and_cut(server, fmt::format("File not found: {}", input.path), input.max_tokens);
  co_return account_and_cut(server, render_inspect_match(*file, input), input.max_tokens);
}

}  // namespace tessarin::tools::read_tools

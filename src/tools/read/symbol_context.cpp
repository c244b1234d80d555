/*
 * Answers where a symbol is used, from one snapshot of the index. Control runs from a freshness
 * check through one of three lookups (defining file, file filter, repository-wide) to at most ten
 * hits grouped by path, then to a text cut to a byte budget. Counts taken on the way decide the
 * completeness label and the closing count line, and the provenance text goes in front last. The
 * query's path wins over its file wherever both could choose the lookup, the parse state or the
 * scope wording.
 */
#include "tools/read/symbol_context.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "analytics/token_stats.h"
#include "live_index/relations/references.h"
#include "live_index/version/disambiguation.h"
#include "live_index/version/shared_index.h"
#include "tools/render/budget.h"

namespace tessarin::tools::handlers {

namespace {

constexpr std::uint64_t kMaxShown = 10;
// In bytes, for the reference list together with its count lines; the provenance text and the
// saved line come on top.
constexpr std::uint64_t kBodyBudget = 400;

struct ReferenceLine {
  std::uint32_t line = 0;  // 1-based, as every other answer prints lines
  std::optional<std::string> enclosing;
};

std::string_view parse_label(const live_index::IndexedFile& file) {
  switch (file.parse_status.state) {
    case live_index::ParseState::Parsed: return "parsed";
    case live_index::ParseState::Partial: return "partial";
    case live_index::ParseState::Failed: return "degraded";
  }
  return "parsed";
}

}  // namespace

std::string render_symbol_context(const SidecarState& state, const SymbolContextQuery& query, bool show_saved_line,
                                  bool count_fire) {
  // A repository-wide query names no file to check, so it is reported as fresh.
  bool fresh = true;
  if (query.path) {
    fresh = check_path_freshness(state, *query.path);
  } else if (query.file) {
    fresh = check_path_freshness(state, *query.file);
  }
  // Taken after the freshness check, so that an index update made by then is visible. Holding the
  // pointer keeps the files looked up below alive; without a shared index an empty one stands in
  // and the answer becomes "No references found".
  std::shared_ptr<const live_index::LiveIndex> version =
      state.index ? live_index::load_live_index(*state.index)
                  : std::make_shared<const live_index::LiveIndex>(live_index::new_empty_live_index());
  const bool index_degraded =
      state.index && live_index::load_index_gate(*state.index).state == live_index::IndexState::Degraded;

  // Without a file filter only the first hits are shown: the rest are
  // counted, not made.
  std::vector<live_index::ReferenceHit> hits;
  std::uint64_t listed = 0;
  // Only the path lookup fills this in, so the ambiguity wording further down cannot appear for
  // the other two.
  std::uint64_t ambiguous = 0;
  if (query.path) {
    auto resolved = live_index::resolve_selector_in_file(*version, *query.path, query.name, query.symbol_kind,
                                                         query.symbol_line, std::nullopt, &ambiguous);
    // The resolver's message goes out bare: no provenance, no saved line and no change to the
    // counters.
    if (auto* message = std::get_if<std::string>(&resolved)) return *message;
    hits = std::move(std::get<std::vector<live_index::ReferenceHit>>(resolved));
    listed = hits.size();
  } else if (query.file) {
    // The full list is needed here, since the first ten hits of the repository may include none
    // from the wanted file.
    hits = live_index::find_references_by_name(*version, query.name, std::nullopt);
  } else {
    auto head = live_index::find_references_by_name_head(*version, query.name, std::nullopt, kMaxShown);
    hits = std::move(head.hits);
    listed = head.total;
  }

  std::uint64_t total = 0, shown = 0;
  std::map<std::string_view, std::vector<ReferenceLine>> groups;
  for (const live_index::ReferenceHit& hit : hits) {
    ++total;
    if (query.file && hit.path != *query.file) continue;
    if (shown == kMaxShown) {
      // Stopping early is fine without a file filter because total is replaced by listed after the
      // loop. With a filter the loop must run on, as total is counted nowhere else.
      if (!query.file) break;
      continue;
    }
    ++shown;
    ReferenceLine line{hit.reference->line_start + 1, std::nullopt};
    if (hit.reference->enclosing_symbol) {
      const live_index::IndexedFile* f = version->file(hit.path);
      // The enclosing symbol is stored as an index into the file's symbol list. An index out of
      // range, or a file not in the snapshot, leaves the line marked as module level.
      if (f != nullptr && *hit.reference->enclosing_symbol < f->symbols.size()) {
        line.enclosing = f->symbols[*hit.reference->enclosing_symbol].name;
      }
    }
    groups[hit.path].push_back(std::move(line));
  }
  if (!query.file) total = listed;

  // The cost of reading the files instead: each file with a shown reference counts once with its
  // whole content, however many of its lines are listed.
  std::uint64_t naive_bytes = 0;
  bool any_failed = false, any_partial = false;
  for (const auto& [path, lines] : groups) {
    const live_index::IndexedFile* f = version->file(path);
    if (f == nullptr) continue;
    naive_bytes += f->content.size();
    any_failed = any_failed || f->parse_status.state == live_index::ParseState::Failed;
    any_partial = any_partial || f->parse_status.state == live_index::ParseState::Partial;
  }

  std::string_view parse_state;
  // A query tied to a file reports that file's own state, falling back to the index state if the
  // file is absent. A repository-wide one reports the worst state among the files shown: one
  // failed and two partial files give "degraded".
  if (query.path || query.file) {
    const live_index::IndexedFile* f = version->file(query.path ? *query.path : *query.file);
    parse_state = f != nullptr ? parse_label(*f) : index_degraded ? "degraded" : "parsed";
  } else {
    parse_state = any_failed ? "degraded" : any_partial ? "partial" : index_degraded ? "degraded" : "parsed";
  }

  std::vector<std::string> anchors;
  std::vector<std::string> body;
  for (auto& [path, lines] : groups) {
    // Stable, so references on the same line stay in the order the lookup gave them. The files
    // themselves are already in path order through the map.
    std::stable_sort(lines.begin(), lines.end(), [](const ReferenceLine& a, const ReferenceLine& b) {
      return a.line < b.line;
    });
    body.push_back(fmt::format("\xE2\x94\x80\xE2\x94\x80 {} \xE2\x94\x80\xE2\x94\x80", path));
    for (const ReferenceLine& l : lines) {
      // Up to three anchors, taken in printed order, for the evidence text of a repository-wide
      // query.
      if (anchors.size() < 3) anchors.push_back(fmt::format("{}:{}", path, l.line));
      body.push_back(l.enclosing ? fmt::format("  line {}  in fn {}", l.line, *l.enclosing)
                                 : fmt::format("  line {}  (module level)", l.line));
    }
  }
  // With ambiguous hits left out, "not found" alone would mislead, so the text says that none
  // resolve to this definition.
  if (shown == 0 && ambiguous > 0) {
    body.emplace_back("No references found in the index that resolve to this definition.");
  } else if (shown == 0) {
    body.emplace_back("No references found in the index.");
    body.emplace_back(
        "Tip: this symbol may only be used via dynamic dispatch, reflection, or external entry points.");
  }
  // The count line is kept whole when the budget cuts the list above it.
  std::string count_line;
  if (shown < total) {
    count_line = query.file ? fmt::format("... (showing {} of {} matches \xE2\x80\x94 use `path` to narrow further)",
                                          shown, total)
                            : fmt::format("... (showing {} of {} matches \xE2\x80\x94 use `path` or `file` to narrow)",
                                          shown, total);
  }
  // What follows works on strings already built and on counts, so the snapshot can be released
  // before the final formatting.
  version.reset();
  if (ambiguous > 0) {
    const std::string note = fmt::format(
        "... ({} same-name reference(s) left out as ambiguous \xE2\x80\x94 another definition may explain them; "
        "find_references(name=\"{}\") lists them)",
        ambiguous, query.name);
    count_line = count_line.empty() ? note : count_line + "\n" + note;
  }
  // The list gets what the count lines leave of the budget, at least a byte.
  const std::uint64_t reserved = count_line.empty() ? 0 : std::min<std::uint64_t>(kBodyBudget - 1, count_line.size() + 1);
  const std::uint64_t list_budget = kBodyBudget - reserved;
  auto [text, left_out] = tools::render::join_within_budget(body, list_budget);
  if (!count_line.empty()) {
    if (!text.empty()) text += '\n';
    text += count_line;
  }
  // The first matching reason wins: ambiguity outranks the ten-hit limit, which outranks the byte
  // budget. A caller that will cut the answer later also gets "budget-limited", even if the list
  // fitted here.
  const std::string_view completeness = ambiguous > 0                     ? "partial"
                                        : shown < total                     ? "truncated"
                                        : left_out > 0 || query.cut_after ? "budget-limited"
                                                                          : "full";

  std::string_view match_type;
  std::string scope, evidence;
  // The label says how firmly the symbol was pinned down: path plus line is exact, a path or a
  // file filter is constrained, and a bare name is heuristic.
  if (query.path && query.symbol_line) {
    match_type = "exact";
    scope = fmt::format("path `{}`; exact selector line {}", *query.path, *query.symbol_line);
    evidence = fmt::format("exact selector `{}:{}` for symbol `{}`", *query.path, *query.symbol_line, query.name);
  } else if (query.path) {
    match_type = "constrained";
    scope = fmt::format("path `{}`; symbol-scoped references", *query.path);
    evidence = fmt::format("path-constrained symbol `{}` in `{}`", query.name, *query.path);
  } else if (query.file) {
    match_type = "constrained";
    scope = fmt::format("file filter `{}`; symbol token `{}`", *query.file, query.name);
    evidence = fmt::format("file filter `{}` for symbol `{}`", *query.file, query.name);
  } else {
    match_type = "heuristic";
    scope = fmt::format("repo-wide symbol token `{}`", query.name);
    evidence = anchors.empty() ? fmt::format("symbol token `{}` with no indexed reference anchors", query.name)
                               : fmt::format("symbol token `{}` anchored at {}", query.name, fmt::join(anchors, ", "));
  }

  std::string answer = format_sidecar_provenance(match_type, fresh, parse_state, completeness, scope, evidence);
  answer += "\n\n";
  answer += text;
  // Measured before the saved line is added, at four bytes per token: 9000 bytes of files against
  // a 1000-byte answer give 2000. An answer larger than the files gives 0 instead of wrapping.
  const std::uint64_t saved = naive_bytes > answer.size() ? (naive_bytes - answer.size()) / 4 : 0;
  if (show_saved_line) answer += fmt::format("\n[~{} tokens saved]", saved);
  // The counters grow by the same figure whether or not the saved line is shown.
  if (count_fire && state.token_stats) {
    state.token_stats->grep_fires.fetch_add(1);
    state.token_stats->grep_saved_tokens.fetch_add(saved);
  }
  return answer;
}

}  // namespace tessarin::tools::handlers

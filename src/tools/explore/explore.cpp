/*
 * Answers a query by gathering evidence in stages and ranking it. The query either matches a known
 * concept, whose row supplies terms and patterns, or is split into its own terms. A Collector then
 * takes path, symbol and text hits in that order into shared maps, with the scope and noise
 * filters run between the stages. A free query gets one more round from signals derived from the
 * files found so far. Ranking consumes the symbol map, and the report is filled from what is left
 * after noise is hidden.
 */
#include "tools/explore/explore.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/text.h"
#include "common/text_window.h"
#include "live_index/relations/context_bundle.h"
#include "live_index/relations/implementations.h"
#include "live_index/relations/references.h"
#include "live_index/search/symbol_search.h"
#include "live_index/search/text_search.h"
#include "tools/core/language_filter.h"
#include "tools/explore/cluster.h"
#include "tools/explore/concepts.h"
#include "tools/explore/explore_report.h"
#include "tools/explore/hits.h"
#include "tools/explore/ranking.h"
#include "tools/render/budget.h"
#include "tools/render/explore.h"
#include "tools/render/search_text.h"
#include "tools/render/verbosity.h"
#include "tools/search/frame.h"

namespace tessarin::tools {
namespace {

using namespace explore_steps;
using live_index::LiveIndex;

// Depth 2 describes at most the first five listed symbols, and depth 3 adds detail to the first
// three of those. The last three limits are per symbol.
constexpr std::size_t kEnrichedSymbols = 5;
constexpr std::size_t kDetailedSymbols = 3;
constexpr std::size_t kImplementationLines = 5;
constexpr std::size_t kDependencyLines = 8;
constexpr std::size_t kUsedByPaths = 3;

// The figure depends on depth alone and reads no index: an unset depth counts as 1 and gives 500,
// depth 2 gives 1500.
std::string estimate_text(std::optional<std::uint32_t> depth) {
  const std::uint32_t d = depth.value_or(1);
  const int tokens = d == 1 ? 500 : (d == 2 ? 1500 : 3000);
  return fmt::format("Estimate for explore: ~{} tokens (depth={})", tokens, d);
}

// Vendor and tooling symbols are let in here whatever the caller asked; the caller's flags act
// later, when hide_noise_results goes through the ranked list.
live_index::search::SymbolSearchOptions symbol_options(std::uint64_t limit) {
  live_index::search::SymbolSearchOptions o;
  o.limit = limit;
  o.include_vendor = true;
  o.include_personal_tooling = true;
  return o;
}

bool iequals_any(std::string_view s, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& x) { return text::ascii_iequals(s, x); });
}

// What one call collects; the stages fill it in order.
struct Collector {
  // Both are references, so a Collector must not outlive the held index version or the coroutine's
  // own input.
  const LiveIndex& index;
  const ExploreInput& input;
  std::uint32_t limit;
  std::optional<parsing::LanguageId> language;
  ExploreSymbolHitMap symbols;
  ExploreFileHitMap files;
  std::vector<ExploreCodeLine> code_lines;
  // A sum over all patterns that were run, kept apart from code_lines because that list stops at
  // `limit`.
  std::uint64_t found_matches = 0;

  // Seeds files by name before any content is searched, then lists their leading symbols as weak
  // candidates. Paths the noise rules exclude, and paths with no indexed file, add nothing.
  void path_term(const std::string& term, bool include_noise) {
    const std::string t = text::ascii_lower(term);
    index.sorted_paths.for_each([&](std::string_view path) {
      const live_index::IndexedFile* file = index.file(path);
      if (file == nullptr ||
          seed_file_excluded(path, file->path_tags, include_noise, input.include_vendor.value_or(false),
                             input.include_personal_tooling.value_or(false)))
        return;
      // The best component counts, not the sum: for the term "index", the components live_index
      // and index.rs score 1 and 2, so the file gets 2.
      std::uint64_t strength = 0;
      for (std::string_view component : live_index::path_components(path)) {
        ComponentMatch m = match_path_component(t, component);
        if (m.matched) strength = std::max(strength, m.strength);
      }
      if (strength == 0) return;
      add_file_hit(files, path, t, strength);
      // `limit` applies to each file separately. At 0 the file hit above is still recorded, but no
      // symbol is seeded.
      const std::size_t n = std::min<std::size_t>(file->symbols.size(), limit);
      for (std::size_t i = 0; i < n; ++i) {
        const auto& s = file->symbols[i];
        ExploreSymbolHit& hit = symbol_hit_entry(symbols, s.name, parsing::symbol_kind_word(s.kind), path);
        // A path match lifts a new symbol to one hit and no further, so a symbol seeded by three
        // path terms still has 1 hit but holds three matched terms.
        if (hit.hits == 0) hit.hits = 1;
        hit.matched_terms.insert(t);
      }
    });
  }

  // `name_test`: only hits whose name or one of its tokens is the term.
  void symbol_term(const std::string& term, std::uint64_t max_hits, bool name_test) {
    const std::string t = text::ascii_lower(term);
    std::set<std::string> seen;
    auto result = live_index::search::run_symbol_search(index, term, std::nullopt, symbol_options(max_hits));
    for (const auto& h : result.hits) {
      // The search can return names that merely contain the term. With the test on, "port" keeps
      // open_port, which has it as a token, and drops import, which does not.
      if (name_test && !text::ascii_iequals(h.name, t)) {
        const auto tokens = split_identifier_tokens(h.name);
        if (std::find(tokens.begin(), tokens.end(), t) == tokens.end()) continue;
      }
      ExploreSymbolHit& hit = symbol_hit_entry(symbols, h.name, h.kind, h.path);
      hit.hits += 1;
      hit.matched_terms.insert(t);
      // Each hit counts for its symbol, but a file scores once per term: five matching symbols in
      // one file add 2 to the file, not 10.
      if (seen.insert(h.path).second) add_file_hit(files, h.path, t, 2);
    }
  }

  // Credits each matching file with `file_score` once and each enclosing symbol with `symbol_hits`
  // per match: three matches inside one function at 2 apiece add 6. Prefix and language go into
  // the search options, so this stage is scoped at the source.
  void pattern(const std::string& p, std::uint64_t file_score, std::uint64_t symbol_hits) {
    const std::string lower = text::ascii_lower(p);
    auto options = live_index::search::explore_options(
        input.path_prefix, limit, language ? static_cast<std::uint8_t>(*language) : live_index::search::kAnyLanguage);
    auto outcome = live_index::search::run_text_search(index, p, std::nullopt, false, options);
    // Any outcome other than a result makes this pattern add nothing; the call goes on with the
    // next one.
    const auto* result = std::get_if<live_index::search::TextSearchResult>(&outcome);
    if (result == nullptr) return;
    // Taken before the cap on code lines, so that a limit of 0 can still report how much was
    // found.
    found_matches += render::total_matches(*result);
    for (const auto& fh : result->hits) {
      if (!fh.matches.empty()) add_file_hit(files, fh.path, lower, file_score);
      for (const auto& m : fh.matches) {
        // The cap is shared by all patterns, so earlier ones fill the list first. Import and
        // comment lines are not shown, yet they still credit their enclosing symbol below.
        if (code_lines.size() < limit && !render::is_import_or_comment_line(m.text))
          code_lines.push_back({fh.path, m.text, m.line});
        if (m.enclosing) {
          ExploreSymbolHit& hit = symbol_hit_entry(symbols, m.enclosing->name, m.enclosing->kind, fh.path);
          hit.hits += symbol_hits;
          hit.matched_terms.insert(lower);
        }
      }
    }
  }
};

// Looks the symbol up again by name and kind, as a ranked symbol carries no byte range. The first
// record that fits wins, so overloads in one file share a signature. A missing file, a bad range
// or bytes that are not UTF-8 give none.
std::optional<std::string> signature_of(const LiveIndex& index, const ExploreRankedSymbol& s) {
  const live_index::IndexedFile* file = index.file(s.path);
  if (file == nullptr) return std::nullopt;
  for (const auto& rec : file->symbols) {
    if (rec.name != s.name || !text::ascii_iequals(parsing::symbol_kind_word(rec.kind), s.kind_label)) continue;
    // Both checks are needed: together they put byte_start within the content, so substr cannot
    // throw, and keep the length from wrapping below zero.
    if (rec.byte_end > file->content.size() || rec.byte_start > rec.byte_end) return std::nullopt;
    std::string_view body = std::string_view(file->content).substr(rec.byte_start, rec.byte_end - rec.byte_start);
    if (!text::is_valid_utf8(body)) return std::nullopt;
    return render::render_at_verbosity(body, "signature");
  }
  return std::nullopt;
}

// The groups of references by file come in path order, so their first
// three are the three smallest distinct paths still indexed.
std::vector<std::string> used_by(const LiveIndex& index, std::string_view name) {
  // The set merges repeats and sorts: references from b, a, a, c and d give a, b and c.
  std::set<std::string_view> paths;
  for (const auto& hit : live_index::find_references_by_name(index, name, std::nullopt))
    if (index.file(hit.path) != nullptr) paths.insert(hit.path);
  std::vector<std::string> out;
  for (std::string_view p : paths) {
    if (out.size() == kUsedByPaths) break;
    out.emplace_back(p);
  }
  return out;
}

// Depths build on each other: depth 3 takes its names and paths from the enriched list that depth
// 2 fills, so that loop must come first.
void add_depth_details(const LiveIndex& index, const std::vector<ExploreRankedSymbol>& listed, std::uint32_t depth,
                       ExploreReport& report) {
  if (depth < 2) return;
  for (std::size_t i = 0; i < listed.size() && i < kEnrichedSymbols; ++i) {
    const auto& s = listed[i];
    report.enriched.push_back({s.name, s.kind_label, s.path, signature_of(index, s), used_by(index, s.name)});
  }
  if (depth < 3) return;
  for (std::size_t i = 0; i < report.enriched.size() && i < kDetailedSymbols; ++i) {
    const auto& e = report.enriched[i];
    ExploreDetail impls{e.name, {}};
    for (const auto& impl : live_index::find_implementations(index, e.name, std::nullopt)) {
      if (impls.lines.size() == kImplementationLines) break;
      impls.lines.push_back(fmt::format("{} impl {} ({}:{})", impl.type_name, impl.trait_name, impl.path, impl.line));
    }
    // A symbol with no lines is left out entirely, so the report holds no empty entries. The same
    // goes for dependencies below.
    if (!impls.lines.empty()) report.implementations.push_back(std::move(impls));
    // When no bundle can be built, only the dependencies are skipped; the implementations are
    // already stored.
    auto bundle = live_index::build_context_bundle(index, e.path, e.name, std::nullopt, std::nullopt);
    if (const auto* b = std::get_if<live_index::ContextBundle>(&bundle)) {
      ExploreDetail deps{e.name, {}};
      for (const auto& d : b->dependencies) {
        if (deps.lines.size() == kDependencyLines) break;
        deps.lines.push_back(fmt::format("{} {} ({})", d.kind, d.name, d.path));
      }
      if (!deps.lines.empty()) report.type_dependencies.push_back(std::move(deps));
    }
  }
}

}  // namespace

// Estimates and language errors are answered before the index is loaded, so neither depends on the
// index gate. The later stages share one Collector and must keep their order.
asio::awaitable<std::string> explore(const ToolContext& server, ExploreInput input, runtime::CancellationToken cancel) {
  if (auto answer = co_await search_tools::proxy_tool_call(server, "explore", input)) co_return *answer;
  if (input.estimate.value_or(false)) co_return estimate_text(input.depth);
  auto language = parse_language_filter(input.language);
  if (!language.ok()) co_return language.error().message();
  auto gated = search_tools::load_gated_index(server);
  if (auto* refusal = std::get_if<std::string>(&gated)) co_return *refusal;
  // Keeps this version alive to the end of the call; `index` and the Collector only refer to it.
  const search_tools::IndexVersion held = std::get<search_tools::IndexVersion>(std::move(gated));
  const LiveIndex& index = *held;

  const auto matched = match_explore_concepts(input.query);
  std::vector<std::string> terms, patterns, residual, import_terms;
  std::string label;
  if (matched) {
    const ExploreConcept& row = *matched->second;
    // The query words the concept did not account for; they steer the path search and join the
    // other two.
    residual = residual_query_terms(input.query, matched->first);
    terms.assign(row.symbol_terms.begin(), row.symbol_terms.end());
    import_terms = libraries_for_concept(row, collect_project_dependencies(index));
    terms.insert(terms.end(), import_terms.begin(), import_terms.end());
    label = std::string(row.label);
    patterns.assign(row.text_patterns.begin(), row.text_patterns.end());
  } else {
    terms = query_terms_without_stop_words(input.query);
    // Also reached by a query made up of stop words alone.
    if (terms.empty()) co_return "Explore requires a non-empty query.";
    label = fmt::format("'{}'", text::clip_echo(input.query));
    patterns = terms;
  }
  // With a concept matched, leftover words say which part of the project is meant, so paths are
  // matched on them alone. With none left over, or with no concept, the terms themselves are used.
  const std::vector<std::string> path_terms = residual.empty() ? terms : residual;
  std::vector<std::string> search_terms = terms;
  search_terms.insert(search_terms.end(), residual.begin(), residual.end());
  std::vector<std::string> search_patterns = patterns;
  search_patterns.insert(search_patterns.end(), residual.begin(), residual.end());

  const std::uint32_t limit = input.limit.value_or(10);
  const bool include_noise = input.include_noise.value_or(false);
  const ExploreNoiseFlags flags = noise_flags(include_noise, input.include_vendor.value_or(false),
                                              input.include_personal_tooling.value_or(false));
  Collector c{index, input, limit, *language, {}, {}, {}, 0};

  for (const auto& t : path_terms) {
    if (cancel.is_cancelled()) co_return std::string();
    c.path_term(t, include_noise);
  }
  for (const auto& t : search_terms) {
    if (cancel.is_cancelled()) co_return std::string();
    // Free words must match a name or token, while concept terms accept whatever the search
    // returns. The widening keeps 3 * limit from wrapping in 32 bits; the default limit of 10 asks
    // for 30.
    c.symbol_term(t, 3 * std::uint64_t{limit}, !matched);
  }
  // The path and symbol stages ignore prefix and language, so their hits are cut to scope here,
  // before the scoped text search adds its own.
  if (*language || input.path_prefix) restrict_to_scope(c.symbols, c.files, input.path_prefix, *language);
  // Only file hits are thinned here. Symbols wait for hide_noise_results, whose count feeds the
  // closing note.
  if (!include_noise) drop_noise_file_hits(c.files, flags, index);
  for (const auto& p : search_patterns) {
    if (cancel.is_cancelled()) co_return std::string();
    // Words from the query or concept weigh more than derived signals, which get 2 and 1 further
    // down.
    c.pattern(p, 3, 2);
  }
  if (input.path_prefix) restrict_code_lines_to_prefix(c.code_lines, *input.path_prefix);

  std::optional<AutoDerivedCluster> cluster;
  // A concept row already brings related terms, so only free queries derive more from the files
  // collected so far.
  if (!matched) {
    cluster = collect_explore_candidates(index, terms, c.files, limit);
    if (cluster) {
      for (const auto& s : cluster->promoted_signals) {
        if (cancel.is_cancelled()) co_return std::string();
        // A signal already searched as a symbol is not searched again, which would count its hits
        // twice; its text search runs either way.
        if (!iequals_any(s, search_terms)) c.symbol_term(s, 2 * std::uint64_t{limit}, false);
        c.pattern(s, 2, 1);
      }
    }
  }

  // The symbol map is moved out here and must not be read afterwards.
  RankedSymbols listed = rank_symbol_hits(std::move(c.symbols), index, matched.has_value(), terms, limit);
  const std::uint64_t hidden = include_noise ? 0 : hide_noise_results(listed, c.code_lines, flags, index);

  ExploreReport report;
  report.label = std::move(label);
  // Counted from the listed symbols and lines after hiding, not from the collected file hits, so
  // hidden results do not show up in the tally.
  report.files = tally_result_files(listed.symbols, c.code_lines, limit);
  // Out-of-range depths are pulled in: 0 becomes 1 and 7 becomes 3.
  report.depth = std::clamp<std::uint32_t>(input.depth.value_or(1), 1, 3);
  // Must run before the next line moves the symbols away.
  add_depth_details(index, listed.symbols, report.depth, report);
  report.symbols = std::move(listed.symbols);
  report.relative_scores = std::move(listed.relative_scores);
  report.code_lines = std::move(c.code_lines);
  if (cluster) {
    report.seed_terms = std::move(cluster->seed_terms);
    report.promoted_signals = std::move(cluster->promoted_signals);
    report.seed_files = std::move(cluster->seed_files);
  }
  report.import_terms = std::move(import_terms);
  if (limit == 0) report.unshown_matches = c.found_matches;

  std::string text = render::format_explore_results(report);
  if (hidden > 0)
    text += fmt::format(
        "\n\nNote: {} result(s) from vendor/generated files hidden. Use include_noise=true to include.", hidden);
  if (!text.empty()) text += "\n\nranked by: concept match + symbol-token alignment + path proximity + caller density";

  // Recorded from the full text, before the budget cuts it and before the move below empties the
  // string.
  search_tools::record_answer_tokens(server, "explore", text.size(), text.size() * 10 / 4);
  co_return render::truncate_to_token_budget(std::move(text), input.max_tokens);
}

}  // namespace tessarin::tools

// search_symbols: symbols by name in exact, prefix and substring tiers, or a
// browse of one slice of the project by kind, path prefix and language.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/text.h"
#include "common/text_window.h"
#include "live_index/relations/import_rules.h"
#include "live_index/search/orders.h"
#include "live_index/search/symbol_search.h"
#include "runtime/runtime.h"
#include "tools/core/language_filter.h"
#include "tools/render/budget.h"
#include "tools/render/provenance.h"
#include "tools/search/frame.h"
#include "tools/search/scope.h"
#include "tools/search/search_tools.h"

namespace tessarin::tools::search_tools {

namespace {

using live_index::search::SymbolMatchClass;
using live_index::search::SymbolSearchHit;
using live_index::search::SymbolSearchResult;

// The fixed wording of one match tier: `match_type` goes into the provenance footer, `heading`
// above the group of hits and `weight` at the end of each hit's line. The weight belongs to the
// tier and is not computed per hit. The views point at string literals, so the struct may be
// copied and kept freely.
struct ClassText {
  std::string_view match_type;
  std::string_view heading;
  double weight;
};

ClassText class_text(SymbolMatchClass c) {
  switch (c) {
    case SymbolMatchClass::Exact: return {"exact", "\xE2\x94\x80\xE2\x94\x80 Exact matches \xE2\x94\x80\xE2\x94\x80", 1.0};
    case SymbolMatchClass::Prefix:
      return {"constrained (prefix tier)", "\xE2\x94\x80\xE2\x94\x80 Prefix matches \xE2\x94\x80\xE2\x94\x80", 0.85};
    // Substring leaves the switch and shares the return below, which also gives the function a
    // result for a value outside the enum.
    case SymbolMatchClass::Substring: break;
  }
  return {"heuristic (substring tier)", "\xE2\x94\x80\xE2\x94\x80 Substring matches \xE2\x94\x80\xE2\x94\x80", 0.70};
}

const std::vector<std::string>& symbol_hints() {
  static const std::vector<std::string> hints{"get_symbol (body)", "get_symbol_context (callers/callees)",
                                              "get_file_context (file overview)"};
  return hints;
}

// The name without a leading "{kind} ", so a name that already starts with
// its kind word does not show it twice.
std::string_view display_name(const SymbolSearchHit& h) {
  std::string_view name = h.name;
  // The name must be longer than the kind, which also keeps the index of the space in bounds. With
  // kind "class", "class Foo" becomes "Foo", while "classify" and a bare "class" stay as they are.
  if (name.size() > h.kind.size() && name.starts_with(h.kind) && name[h.kind.size()] == ' ')
    return name.substr(h.kind.size() + 1);
  return name;
}

}  // namespace

// What the browse order needs to know about one hit, worked out once so that the comparator does
// no index lookups.
struct BrowseOrderKey {
  float kind_weight = 0;
  bool exported = false;
  bool short_name = false;
};

// Returns one key per hit at the same position, which `sort_browse_order` relies on. A hit whose
// file is not in `index` counts as not exported, and names of one to three characters count as
// short.
std::vector<BrowseOrderKey> browse_order_keys(const std::vector<SymbolSearchHit>& hits,
                                              const live_index::LiveIndex& index) {
  std::vector<BrowseOrderKey> keys;
  keys.reserve(hits.size());
  for (const auto& h : hits) {
    const auto* file = index.file(h.path);
    keys.push_back({live_index::search::symbol_kind_weight(h.kind),
                    file != nullptr && live_index::find_export_of_name(*file, h.name), h.name.size() < 4});
  }
  return keys;
}

// Sorts positions rather than the hits, because the keys are tied to the original positions.
// Exported names come first, then the heavier kind, then names of four or more characters, then
// alphabetical order. An exported "run" therefore precedes an unexported "Parser" whatever their
// kinds. Full ties keep the order in which the search returned them.
void sort_browse_order(std::vector<SymbolSearchHit>& hits, const live_index::LiveIndex& index) {
  std::vector<BrowseOrderKey> keys = browse_order_keys(hits, index);
  std::vector<std::size_t> order(hits.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& ka = keys[a];
    const auto& kb = keys[b];
    if (ka.exported != kb.exported) return ka.exported;
    if (ka.kind_weight != kb.kind_weight) return ka.kind_weight > kb.kind_weight;
    if (ka.short_name != kb.short_name) return !ka.short_name;
    return hits[a].name < hits[b].name;
  });
  std::vector<SymbolSearchHit> sorted;
  sorted.reserve(hits.size());
  // Moving starts only after the sort has ended, since the comparator still reads the names in
  // `hits`.
  for (std::size_t i : order) sorted.push_back(std::move(hits[i]));
  hits = std::move(sorted);
}

// One file with a diagnostic makes the whole answer "partial". Files that `index` does not hold
// are passed over, and an empty list yields "parsed".
std::string_view parse_state_of_symbol_hits(const live_index::LiveIndex& index,
                                            const std::vector<SymbolSearchHit>& hits) {
  for (const auto& h : hits) {
    const auto* file = index.file(h.path);
    if (file != nullptr && file->diagnostic) return "partial";
  }
  return "parsed";
}

std::string symbol_hit_anchors(const std::vector<SymbolSearchHit>& hits) {
  std::vector<std::string> anchors;
  // At most the first three hits serve as anchors, so this must run after any reordering to cite
  // the ones shown on top.
  for (std::size_t i = 0; i < hits.size() && i < 3; ++i) anchors.push_back(fmt::format("{}:{}", hits[i].path, hits[i].line));
  return render::format_evidence_anchors(std::move(anchors), "symbol anchors");
}

asio::awaitable<std::string> search_symbols(const ToolContext& server, SearchSymbolsInput input) {
  // Trimming comes before the browse test, so a query of blanks alone is a browse and not a search
  // for spaces.
  const std::string query(text::trim(input.query.value_or("")));
  const bool browse = query.empty();
  // A language alone is not enough to narrow a browse. This check stands ahead of the proxy call,
  // so such a request is turned down here without being forwarded.
  if (browse && !input.kind && !input.path_prefix)
    co_return std::string("search_symbols requires at least one of: query, kind, or path_prefix");
  if (auto answer = co_await proxy_tool_call(server, "search_symbols", input)) co_return std::move(*answer);

  ScopeFilters filters;
  filters.scope = normalize_path_prefix(input.path_prefix);
  auto language = parse_language_filter(input.language);
  if (!language) co_return language.error().message();
  filters.language = *language;
  filters.include_generated = input.include_generated.value_or(false);
  filters.include_tests = input.include_tests.value_or(false);
  filters.include_vendor = input.include_vendor.value_or(false);
  filters.include_personal_tooling = input.include_personal_tooling.value_or(false);
  live_index::search::SymbolSearchOptions options;
  options.scope = filters.scope;
  // A given limit is capped at 100 but may be 0, which the rendering below handles. Without one, a
  // browse lists 20 symbols and a name search 50.
  options.limit = input.limit ? std::min<std::uint64_t>(*input.limit, 100) : (browse ? 20 : 50);
  options.include_generated = filters.include_generated;
  options.include_tests = filters.include_tests;
  options.include_vendor = filters.include_vendor;
  options.include_personal_tooling = filters.include_personal_tooling;
  options.tier_filter = 1;
  options.language = filters.language ? static_cast<std::uint8_t>(*filters.language) : live_index::search::kAnyLanguage;

  // With both the vendor and the tooling filter open, nothing is left for them to hide, so the
  // count is skipped.
  options.count_noise = !(filters.include_vendor && filters.include_personal_tooling);

  // The scan runs on the blocking pool: searches queued behind one another
  // must not hold the workers that answer every other request.
  auto job = [server, input, query, browse, filters, options]() -> std::string {
    // Declared outside the block that holds the gated index, because rendering and the session
    // inventory still need the result after that block ends.
    SymbolSearchResult first;
    // A miss names the symbols that the test and generated filters alone
    // kept out, with the parameter that lets them in.
    std::uint64_t in_tests = 0;
    std::uint64_t in_generated = 0;
    {
      // Symbol search reads the files, the definitions and their name grams.
      auto gated = load_gated_index(server, MapsNeeded::NoRefMaps);
      if (auto* refusal = std::get_if<std::string>(&gated)) return std::move(*refusal);
      const auto& index = *std::get<IndexVersion>(gated);
      first = live_index::search::run_symbol_search(index, query, input.kind, options);
      // The extra scans run only for a name search that found nothing at all. Hits held back by
      // the limit show up in `hidden` and already explain an empty list.
      if (first.hits.empty() && first.hidden == 0 && !browse) {
        auto count_with = [&](bool tests, bool generated) {
          live_index::search::SymbolSearchOptions wider = options;
          // With a limit of 0 the matches are counted in `hidden` rather than returned, so the sum
          // below is the full number of matches.
          wider.limit = 0;
          wider.count_noise = false;
          wider.include_tests = wider.include_tests || tests;
          wider.include_generated = wider.include_generated || generated;
          const SymbolSearchResult r = live_index::search::run_symbol_search(index, query, input.kind, wider);
          return r.hits.size() + r.hidden;
        };
        // Each count opens one filter and leaves the other as the caller set it, so its number
        // fits the advice to change that one parameter. A filter that is already open is skipped,
        // as the scan would only repeat the empty result.
        if (!options.include_tests) in_tests = count_with(true, false);
        if (!options.include_generated) in_generated = count_with(false, true);
      }
    }
    // The same scan counted what the vendor and tooling filters alone hid.
    const std::uint64_t noise = first.noise;

    std::string answer;
    if (first.hits.empty() && first.hidden > 0) {
      // A limit of 0 shows none of what was found, but the count stands.
      answer = fmt::format("{} matches (showing 0)", first.hidden);
      answer += render::render_tip_line(symbol_hints());
    } else if (first.hits.empty() && (in_tests > 0 || in_generated > 0)) {
      answer = fmt::format("No symbols matching '{}' in source code.", text::clip_echo(query));
      if (in_tests > 0) {
        answer += fmt::format(
            " {} match(es) found in test modules \xE2\x80\x94 set include_tests=true to include them.", in_tests);
      }
      if (in_generated > 0) {
        answer += fmt::format(
            " {} match(es) found in generated files \xE2\x80\x94 set include_generated=true to include them.",
            in_generated);
      }
      answer += render::render_tip_line(symbol_hints());
    } else if (first.hits.empty()) {
      answer = fmt::format(
          "No symbols matching '{0}'. Try: search_text(query=\"{0}\") for text matches, or explore(query=\"{0}\") for "
          "concept-based discovery.",
          text::clip_echo(query));
      answer += render::render_tip_line(symbol_hints());
    } else {
      // Sorting happens after the limit was applied, so it rearranges the chosen hits and does not
      // change which ones are listed. Name searches keep the order of the search.
      if (browse) sort_browse_order(first.hits, *load_current_index(server, MapsNeeded::NoRefMaps));
      // The footer takes its match type from the first hit alone, so a list that opens with exact
      // matches is labelled "exact" even if weaker tiers follow.
      std::string block = render::write_provenance_footer(
          {browse ? std::string("constrained (scoped browse)")
                  : std::string(class_text(first.hits[0].match_class).match_type),
           "current index",
           std::string(parse_state_of_symbol_hits(*load_current_index(server, MapsNeeded::NoRefMaps), first.hits)),
           render_search_completeness(first.hidden, noise), render_scope_filters(filters),
           symbol_hit_anchors(first.hits)});
      answer = block + "\n\n" + fmt::format("{} matches in {} files", first.hits.size(), first.file_count);
      std::optional<SymbolMatchClass> group;
      for (const auto& h : first.hits) {
        const ClassText t = class_text(h.match_class);
        // A heading is written whenever the tier changes, so hits of one tier must be adjacent or
        // their heading would appear twice. From the second group on, an extra newline leaves a
        // blank line in between.
        if (group != h.match_class) {
          if (group) answer += "\n";
          answer += "\n";
          answer += t.heading;
          group = h.match_class;
        }
        answer += fmt::format("\n  {}: {} {}  ({})  [{:.2f}]", h.line, h.kind, display_name(h), h.path, t.weight);
      }
      answer += render::render_tip_line(symbol_hints());
    }

    const std::uint64_t bytes = answer.size();
    // Two and a half times the byte count, rounded down, without multiplying the full count by 10.
    // For 10 bytes: 2 * 10 + 2 * 10 / 4 = 25. It is taken before truncation and so describes the
    // uncut answer.
    record_answer_tokens(server, "search_symbols", bytes, bytes / 4 * 10 + (bytes % 4) * 10 / 4);
    if (server.session_inventory) {
      std::vector<SymbolKey> listed;
      listed.reserve(first.hits.size());
      // The hits are rendered: their strings move into the inventory.
      for (auto& h : first.hits) listed.push_back({std::move(h.path), std::move(h.name)});
      // The paths and names in `first.hits` are moved out by now, so nothing after this point may
      // read them.
      server.session_inventory->record_listed_symbols(std::move(listed));
    }
    return render::truncate_to_token_budget(std::move(answer), input.max_tokens);
  };
  // Without a blocking pool the job runs on the calling thread. It captures by value, so on the
  // pool it does not depend on this coroutine's locals.
  if (server.blocking == nullptr) co_return job();
  co_return co_await runtime::spawn_blocking(*server.blocking, std::move(job));
}

}  // namespace tessarin::tools::search_tools

/*
 * Turns a finished explore report into the text answer, one section after another in a single list
 * of lines that is joined at the end. Symbols pass a filter on name and relative score, and the
 * same filter decides both the count in the heading and the lines under it. Code lines are
 * filtered too, and the closing "no matches" text depends on both filters having let nothing
 * through. Relations appear from depth 3, and enriched symbol entries from depth 2.
 */
#include "tools/render/explore.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "tools/explore/identifiers.h"
#include "tools/render/chars.h"

namespace tessarin::tools::render {
namespace {

using explore_steps::is_distinctive_identifier;

// No score for an index past the list or for a NaN or infinite value; other values are clamped to
// 0..1, so 1.3 becomes 1.
std::optional<float> score_at(const tools::ExploreReport& r, std::size_t i) {
  if (i >= r.relative_scores.size() || !std::isfinite(r.relative_scores[i])) return std::nullopt;
  float s = r.relative_scores[i];
  return s < 0.0f ? 0.0f : (s > 1.0f ? 1.0f : s);
}

bool accepted(std::string_view name, std::optional<float> score) {
  return is_distinctive_identifier(name, score.has_value(), score.value_or(0.0f));
}

// The thresholds are tested on the unrounded score while two decimals are printed: 0.796 shows as
// 0.80 but is still labelled a contextual match.
std::string reason_label(std::optional<float> score) {
  if (!score) return "  [reason: matched query]";
  std::string_view reason = *score >= 0.8f    ? "reason: strong match"
                            : *score >= 0.45f ? "reason: contextual match"
                                              : "reason: query match";
  return fmt::format("  [{:.2f}; {}]", *score, reason);
}

std::string plain_symbol_line(std::string_view kind, std::string_view name, std::string_view path,
                              std::optional<float> score) {
  return fmt::format("  {} {}  {}{}", kind, name, path, reason_label(score));
}

void relation_groups(std::vector<std::string>& lines, std::string_view title,
                     const std::vector<tools::ExploreDetail>& groups) {
  lines.emplace_back(title);
  for (const auto& g : groups) {
    lines.push_back(fmt::format("  {}:", g.name));
    for (const auto& item : g.lines) lines.push_back(fmt::format("    -> {}", item));
  }
  lines.emplace_back();
}

}  // namespace

std::string format_explore_results(const tools::ExploreReport& r) {
  std::vector<std::string> lines;
  // The escaped bytes are the UTF-8 form of U+2500, the horizontal box-drawing line.
  lines.push_back(fmt::format("\xE2\x94\x80\xE2\x94\x80 Exploring: {} \xE2\x94\x80\xE2\x94\x80", r.label));
  if (!r.import_terms.empty())
    lines.push_back(fmt::format("Enriched with project imports: {}", fmt::join(r.import_terms, ", ")));
  lines.emplace_back();

  if (!r.promoted_signals.empty() || !r.seed_files.empty()) {
    lines.emplace_back("Auto-derived cluster:");
    if (!r.seed_terms.empty()) lines.push_back(fmt::format("  Seed terms: {}", fmt::join(r.seed_terms, ", ")));
    if (!r.promoted_signals.empty())
      lines.push_back(fmt::format("  Promoted signals: {}", fmt::join(r.promoted_signals, ", ")));
    if (!r.seed_files.empty()) lines.push_back(fmt::format("  Seed files: {}", fmt::join(r.seed_files, ", ")));
    lines.emplace_back();
  }

  // Counted ahead of the output because the heading carries the number and is left out altogether
  // when no symbol passes.
  std::size_t shown = 0;
  for (std::size_t i = 0; i < r.symbols.size(); ++i)
    if (accepted(r.symbols[i].name, score_at(r, i))) ++shown;
  if (shown > 0) {
    lines.push_back(fmt::format("Symbols ({} found):", shown));
    std::size_t plain_from = 0;
    if (r.depth >= 2 && !r.enriched.empty()) {
      // The score is looked up by the entry's own index, so `enriched` has to run parallel to the
      // front of `symbols`. Otherwise scores would land on the wrong names and the heading's count
      // would not fit the lines.
      for (std::size_t i = 0; i < r.enriched.size(); ++i) {
        const auto& d = r.enriched[i];
        auto score = score_at(r, i);
        if (!accepted(d.name, score)) continue;
        if (!d.signature) {
          lines.push_back(plain_symbol_line(d.kind_label, d.name, d.path, score));
        } else {
          std::string_view first = *d.signature;
          // Only the first line of the signature is shown. Without a line feed, find gives npos
          // and substr keeps the whole text; a carriage return left by a CRLF ending is dropped.
          first = first.substr(0, first.find('\n'));
          if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
          lines.push_back(fmt::format("  {}  [{}, {}]{}", first, d.kind_label, d.path, reason_label(score)));
        }
        if (!d.used_by.empty()) lines.push_back(fmt::format("    <- used by: {}", fmt::join(d.used_by, ", ")));
      }
      // Symbols already covered by an enriched entry are not listed twice: with 3 entries and 10
      // symbols, the plain lines start at index 3.
      plain_from = r.enriched.size();
    }
    for (std::size_t i = plain_from; i < r.symbols.size(); ++i) {
      const auto& s = r.symbols[i];
      auto score = score_at(r, i);
      if (accepted(s.name, score)) lines.push_back(plain_symbol_line(s.kind_label, s.name, s.path, score));
    }
    lines.emplace_back();
  }

  if (r.depth >= 3) {
    if (!r.implementations.empty()) relation_groups(lines, "Implementations:", r.implementations);
    if (!r.type_dependencies.empty()) relation_groups(lines, "Type dependencies:", r.type_dependencies);
    if (r.implementations.empty() && r.type_dependencies.empty()) {
      lines.emplace_back("No implementations or type dependencies found for top symbols.");
      lines.emplace_back();
    }
  }

  std::vector<const explore_steps::ExploreCodeLine*> kept;
  // The cursor carries the position in `code_lines` from call to call, and a null result ends the
  // loop. The kept pointers refer into the report, which outlives this function's use of them.
  std::size_t cursor = 0;
  while (const auto* l = explore_steps::next_meaningful_line(r.code_lines, cursor)) kept.push_back(l);
  if (!kept.empty()) {
    lines.push_back(fmt::format("Code patterns ({} found):", kept.size()));
    const std::string* last_path = nullptr;
    for (const auto* l : kept) {
      // The path is printed when it differs from the previous line's, so a file whose lines are
      // not adjacent in the report gets its heading again.
      if (last_path == nullptr || *last_path != l->path) lines.push_back("  " + l->path);
      last_path = &l->path;
      lines.push_back(fmt::format("    > {}: {}", l->line, l->text));
    }
    lines.emplace_back();
  }

  if (!r.files.empty()) {
    lines.emplace_back("Related files:");
    for (const auto& f : r.files) lines.push_back(fmt::format("  {}  ({} matches)", f.path, f.count));
  }

  // Reached with nothing shown from symbols or code, even if related files were listed above.
  // Matches that were found but filtered out are reported as a number, and the advice to rephrase
  // is given only when there were none.
  if (shown == 0 && kept.empty() && r.unshown_matches > 0) {
    lines.push_back(fmt::format("{} matches (showing 0)", r.unshown_matches));
  } else if (shown == 0 && kept.empty()) {
    lines.emplace_back(
        "No matches found for this concept. Try rephrasing with different terms, use search_text(query=...) for a "
        "literal or regex match, broaden with include_noise=true to include vendor/generated files, or run health to "
        "confirm the index is populated.");
  }
  return join_lines(lines);
}

}  // namespace tessarin::tools::render

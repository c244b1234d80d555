/*
 * Turns the outcome of a text search into the answer's text. format_search_text_results deals with
 * errors and empty results first, then writes the header and, for each file, its path, its matches
 * in the chosen layout and its callers. All lines go through one LineWriter into a single buffer.
 * Helpers keep pointers into the search result and the term list instead of copies, so both must
 * stay unchanged until the text is finished.
 */
#include "tools/render/search_text.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "common/text.h"
#include "tools/render/chars.h"

namespace tessarin::tools::render {
namespace {

using live_index::search::EnclosingSymbol;
using live_index::search::TextFileHit;
using live_index::search::TextLineMatch;
using live_index::search::TextSearchResult;

// Lines written straight into the answer, "\n" between them.
class LineWriter {
 public:
  // Starts a line and returns the whole buffer for appending its pieces; a line has to be complete
  // before the next call. The break goes in front of each line but the first, so the text has no
  // trailing newline.
  std::string& line() {
    if (any_) out_ += '\n';
    any_ = true;
    return out_;
  }
  void add(std::string_view text) { line() += text; }
  // Moves the buffer out, so the writer is finished after this call.
  std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  std::string out_;
  bool any_ = false;
};

// Lower-cased terms, computed once per answer.
struct TermLabeler {
  // Points at the caller's list and stays null when there are fewer than two terms, since a label
  // would then tell the reader nothing.
  const std::vector<std::string>* terms = nullptr;
  // Same order as terms, so an index found here names the original spelling there.
  std::vector<std::string> lowered;

  // Tested on the lowered terms, because those are what the lines are compared with.
  bool ascii_terms = true;

  explicit TermLabeler(const std::optional<std::vector<std::string>>& t) {
    if (!t || t->size() < 2) return;
    terms = &*t;
    for (const auto& term : *t) {
      lowered.push_back(text::to_lower(term));
      ascii_terms = ascii_terms && is_ascii(lowered.back());
    }
  }
  // The order of the terms decides, not their place in the line: terms "foo" and "bar" on the line
  // "bar foo" give "[term: foo]". At most one label is added.
  void append(std::string& out, std::string_view line) const {
    if (terms == nullptr) return;
    // Full lower-casing can turn a non-ASCII character into ASCII (the
    // Kelvin sign), so only all-ASCII pairs take the fast path.
    bool fast = ascii_terms && is_ascii(line);
    std::string low = fast ? std::string() : text::to_lower(line);
    for (std::size_t i = 0; i < lowered.size(); ++i) {
      if (fast ? ascii_contains_folded(line, lowered[i]) : low.find(lowered[i]) != std::string::npos) {
        out += "  [term: ";
        out += (*terms)[i];
        out += ']';
        return;
      }
    }
  }
};

void append_lines_range(std::string& out, std::uint32_t start, std::uint32_t end) {
  out += " (lines ";
  append_number(out, std::uint64_t{start} + 1);
  out += '-';
  append_number(out, std::uint64_t{end} + 1);
  out += ')';
}

std::string_view match_word(std::uint64_t n) { return n == 1 ? "match" : "matches"; }

// Writes each match on its own line, under a header for its enclosing symbol. With usage set,
// import and comment lines are left out and their number is given at the end of the file's block.
void plain_layout(LineWriter& w, const TextFileHit& file, const TermLabeler& labeler, bool usage) {
  // Name under the latest header, or null when no group is open. Only names are compared, so
  // neighbouring matches in two symbols of one name share the first one's header.
  const std::string* group = nullptr;
  std::uint64_t excluded = 0;
  for (const TextLineMatch& m : file.matches) {
    if (usage && is_import_or_comment_line(m.text)) {
      // Leaves before the group is touched, so an excluded line neither opens nor closes a header.
      ++excluded;
      continue;
    }
    if (m.enclosing && (group == nullptr || *group != m.enclosing->name)) {
      std::string& header = w.line();
      header += "  in ";
      header += m.enclosing->kind;
      header += ' ';
      header += m.enclosing->name;
      append_lines_range(header, m.enclosing->line_start, m.enclosing->line_end);
      header += ':';
      group = &m.enclosing->name;
    }
    // A match outside any symbol closes the group; the next match inside the same symbol then gets
    // its header again instead of seeming to follow the top-level line.
    if (!m.enclosing) group = nullptr;
    std::string& line = w.line();
    line += m.enclosing ? "    > " : "  ";
    append_number(line, m.line);
    line += ": ";
    line += m.text;
    labeler.append(line, m.text);
  }
  if (excluded > 0) w.add(fmt::format("  ({} import/comment match(es) excluded by usage filter)", excluded));
}

// Compares the symbols pointed to, not the addresses, because each match carries its own record of
// its symbol. The line range keeps two same-named methods apart.
struct SymbolKey {
  const EnclosingSymbol* s;
  bool operator==(const SymbolKey& o) const {
    return s->name == o.s->name && s->kind == o.s->kind && s->line_start == o.s->line_start &&
           s->line_end == o.s->line_end;
  }
};
struct SymbolKeyHash {
  std::size_t operator()(const SymbolKey& k) const {
    std::size_t h = std::hash<std::string>()(k.s->name);
    h ^= std::hash<std::string>()(k.s->kind) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    // The start line fills the upper 32 bits and the end line the lower ones. The hash covers the
    // same four fields as the comparison, so equal keys hash alike.
    h ^= (std::uint64_t{k.s->line_start} << 32 | k.s->line_end) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

using SymbolCounts = std::unordered_map<SymbolKey, std::uint64_t, SymbolKeyHash>;

// `counts` is the caller's, emptied here, so its buckets serve every file.
void symbol_layout(LineWriter& w, const TextFileHit& file, SymbolCounts& counts) {
  // Counts must not carry over: a symbol still present from an earlier file would not count as
  // inserted, and so would be missing from this file's order.
  counts.clear();
  // The map has no useful order, so symbols are listed by their first match.
  std::vector<const EnclosingSymbol*> order;
  std::uint64_t top_level = 0;
  for (const TextLineMatch& m : file.matches) {
    if (!m.enclosing) {
      ++top_level;
      continue;
    }
    auto [it, inserted] = counts.try_emplace(SymbolKey{&*m.enclosing}, 0);
    if (inserted) order.push_back(&*m.enclosing);
    ++it->second;
  }
  for (const EnclosingSymbol* s : order) {
    std::uint64_t n = counts[SymbolKey{s}];
    std::string& line = w.line();
    line += "  ";
    line += s->kind;
    line += ' ';
    line += s->name;
    append_lines_range(line, s->line_start, s->line_end);
    line += ": ";
    append_number(line, n);
    line += ' ';
    line += match_word(n);
  }
  if (top_level > 0) w.add(fmt::format("  (top-level): {} {}", top_level, match_word(top_level)));
}

// The cases run from the most specific hint to the most general: matches hidden in test modules,
// then a structural search, then any other search.
std::string no_files_text(const TextSearchResult& r) {
  if (r.test_module_matches > 0) {
    return fmt::format(
        "No matches for {} in source code. {} match(es) found in test modules \xE2\x80\x94 set include_tests=true to "
        "include them.",
        r.label, r.test_module_matches);
  }
  if (starts_with(r.label, "structural ")) {
    return fmt::format(
        "No AST matches for {}. Consider widening the search (include_tests=true / include_generated=true / broader "
        "path_prefix) or simplifying the pattern.",
        r.label);
  }
  return fmt::format(
      "No matches for {}. Suggestions: try search_symbols(query=...) for symbol names, or use regex=true for pattern "
      "matching, or broaden with include_tests=true / include_generated=true.",
      r.label);
}

}  // namespace

std::string search_text_header(const TextSearchResult& r, float confidence) {
  // Taking the larger number keeps the file total from falling below the files shown.
  const std::uint64_t files = std::max<std::uint64_t>(r.matched_files, r.hits.size());
  // With 12 matches, 5 matching files, 3 of them shown and confidence 0.87 this gives "12 matches
  // in 5 files (showing 3)  [0.87]". An empty list also takes this form and says "showing 0".
  if (r.hits.size() < files || r.hits.empty()) {
    return fmt::format("{} matches in {} files (showing {})  [{:.2f}]", total_matches(r), files, r.hits.size(),
                       confidence);
  }
  return fmt::format("{} matches in {} files  [{:.2f}]", total_matches(r), files, confidence);
}

std::uint64_t total_matches(const TextSearchResult& r) {
  // The sum stops at the largest 64-bit value instead of wrapping round to a small one.
  return r.shown_matches > UINT64_MAX - r.omitted_matches ? UINT64_MAX : r.shown_matches + r.omitted_matches;
}

std::string format_search_term_label(const std::optional<std::vector<std::string>>& terms, std::string_view text) {
  std::string out;
  TermLabeler(terms).append(out, text);
  return out;
}

bool is_import_or_comment_line(std::string_view raw) {
  std::string_view t = text::trim(raw);
  if (starts_with(t, "///") || starts_with(t, "//!") || starts_with(t, "/**")) return false;
  // Has to precede the length test, which would reject this single character.
  if (t == "#") return true;
  if (char_count(t) < 2) return false;
  if (starts_with(t, "use ") || starts_with(t, "import ") || starts_with(t, "require(") || starts_with(t, "#include"))
    return true;
  // "from os import path" is an import, while a line that merely starts with "from " is not.
  if (starts_with(t, "from ") && t.find(" import ") != std::string_view::npos) return true;
  for (std::string_view p : {"//", "#!", "/*", "* ", "*/", "--"})
    if (starts_with(t, p)) return true;
  if (starts_with(t, "# ")) {
    for (std::string_view p : {"# TODO", "# FIXME", "# NOTE", "# HACK", "# type:"})
      if (starts_with(t, p)) return false;
    return true;
  }
  // A declaration counts as an import only when it loads a module: const fs = require("fs") does,
  // const n = 1 does not.
  if (starts_with(t, "const ") || starts_with(t, "let ") || starts_with(t, "var "))
    return t.find("require(") != std::string_view::npos;
  return false;
}

void append_untracked_file_hint(std::string& answer, std::string_view first_path, std::uint64_t count) {
  if (count == 0) return;
  answer += fmt::format(
      "\n\nuntracked file may match: {} untracked path(s) are not indexed. To index the first match, call "
      "analyze_file_impact(\"{}\", new_file=true).",
      count, first_path);
}

std::string format_search_text_results(const SearchTextOutcome& outcome, const std::optional<std::string>& group_by,
                                       const std::optional<std::vector<std::string>>& terms, float confidence) {
  if (const auto* err = std::get_if<live_index::search::TextSearchError>(&outcome)) return err->text();
  const auto& r = std::get<TextSearchResult>(outcome);
  // Matches may have been found but all left out by the caps; in that case the header alone is
  // returned further down.
  if (r.hits.empty() && total_matches(r) == 0) return no_files_text(r);

  LineWriter w;
  // Used only to reserve memory; a wrong estimate costs a reallocation or some spare room, not
  // text.
  std::size_t estimate = 64;
  for (const auto& file : r.hits) {
    estimate += file.path.size() + 1;
    for (const auto& m : file.matches) estimate += m.text.size() + 32;
  }
  w.reserve(estimate);
  w.add(search_text_header(r, confidence));
  if (r.hits.empty()) return w.take();
  std::string_view layout = group_by ? std::string_view(*group_by) : std::string_view();
  // Lists each enclosing name once across all files, in order of first appearance. This layout
  // returns early, so it shows no paths, context or callers.
  if (layout == "names") {
    std::vector<const std::string*> names;
    for (const auto& file : r.hits) {
      for (const auto& m : file.matches) {
        if (!m.enclosing) continue;
        bool seen = false;
        for (const std::string* n : names) {
          if (*n == m.enclosing->name) {
            seen = true;
            break;
          }
        }
        if (!seen) names.push_back(&m.enclosing->name);
      }
    }
    if (names.empty()) w.add("  (no enclosing symbol names)");
    for (const std::string* n : names) w.line().append("  ").append(*n);
    return w.take();
  }

  TermLabeler labeler(terms);
  SymbolCounts counts;
  bool any_callers = false;
  for (const TextFileHit& file : r.hits) {
    w.add(file.path);
    // Context lines, when present, replace the chosen layout and carry no term labels.
    if (file.context) {
      for (const auto& c : *file.context) {
        if (c.gap) {
          w.add("  ...");
          continue;
        }
        std::string& line = w.line();
        line += c.is_match ? "> " : "  ";
        append_number(line, c.line);
        line += ": ";
        line += c.text;
      }
    } else if (layout == "symbol") {
      symbol_layout(w, file, counts);
    } else {
      // Any other layout name, or none, falls through to the plain form without the filter.
      plain_layout(w, file, labeler, layout == "usage" || layout == "purpose");
    }
    if (file.callers) {
      // An empty list means that callers were looked up and none found; an absent one prints
      // nothing.
      if (file.callers->empty()) {
        w.add("    (no cross-references found)");
      } else {
        any_callers = true;
        std::string& line = w.line();
        line += "    Called by: ";
        for (std::size_t i = 0; i < file.callers->size(); ++i) {
          const auto& c = (*file.callers)[i];
          if (i > 0) line += ", ";
          line += fmt::format("{} ({}:{})", c.name, c.path, c.line);
        }
      }
    }
  }
  if (any_callers) {
    // The empty text yields a blank line before the note.
    w.add("");
    w.add("Note: Caller information is for the enclosing symbol, not for the search text itself.");
  }
  return w.take();
}

}  // namespace tessarin::tools::render

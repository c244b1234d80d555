/*
 * Builds the index entry of an edited file from the entry before the edit, extracting anew only
 * the unit around the change. The overload without trees makes cheap checks, asks for the kept
 * trees, calls the overload that does the work and counts the outcome. The latter puts the unit's
 * new symbols and references in place of the old ones and moves the carried-over ones with Shift.
 * When a condition for this fails, the result is empty and `before` is unchanged.
 */
#include "live_index/version/edited_file.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/text.h"
#include "hash/sha256.h"
#include "parsing/edit_extraction.h"
#include "parsing/languages/languages.h"
#include "parsing/reparse_scope.h"

namespace tessarin::live_index {
namespace {

// Positions past the unit's end move with it; positions before its start
// stay (nothing carried over lies inside it).
struct Shift {
  std::uint32_t unit_end = 0;  // before the edit
  std::int64_t bytes = 0;
  std::int64_t rows = 0;

  std::uint32_t byte(std::uint32_t p) const {
    // A position equal to the end moves too, so a scope that closes right where the unit does
    // still closes there. With `unit_end` 200 and `bytes` 5, 200 becomes 205 and 199 stays. The
    // signed sum allows for a unit that shrank.
    return p >= unit_end ? static_cast<std::uint32_t>(static_cast<std::int64_t>(p) + bytes) : p;
  }
  // The byte position `at` decides, since a row alone cannot tell the two sides of the unit's end
  // apart when they share a line.
  std::uint32_t row(std::uint32_t row, std::uint32_t at) const {
    return at >= unit_end ? static_cast<std::uint32_t>(static_cast<std::int64_t>(row) + rows) : row;
  }
  void range(parsing::OptionalRange& r) const {
    if (r) r = parsing::ByteRange{byte(r->first), byte(r->second)};
  }
  void symbol(parsing::SymbolRecord& s) const {
    // Rows go first, because `row` needs the old byte positions. Were the bytes moved first, a
    // shrink of 10 would turn 205 into 195, below a `unit_end` of 200, and the row would wrongly
    // stay.
    s.line_start = row(s.line_start, s.byte_start);
    s.line_end = row(s.line_end, s.byte_end);
    s.byte_start = byte(s.byte_start);
    s.byte_end = byte(s.byte_end);
    range(s.doc_range);
    range(s.item_range);
  }
  void reference(parsing::ReferenceRecord& r) const {
    r.line_start = row(r.line_start, r.byte_start);
    r.line_end = row(r.line_end, r.byte_end);
    r.byte_start = byte(r.byte_start);
    r.byte_end = byte(r.byte_end);
  }
};

std::atomic<std::uint64_t> by_unit{0};
std::atomic<std::uint64_t> whole{0};

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

Ranges symbol_ranges(const std::vector<parsing::SymbolRecord>& symbols) {
  Ranges out;
  out.reserve(symbols.size());
  for (const auto& s : symbols) out.emplace_back(s.byte_start, s.byte_end);
  // `kept_references` searches these ranges with `std::binary_search`, which needs them sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// The references the index keeps of an extraction: those that are no
// symbol's own range (as build_indexed_file keeps them), with no enclosing
// symbol yet.
std::vector<parsing::ReferenceRecord> kept_references(std::vector<parsing::ReferenceRecord> refs,
                                                      const Ranges& symbols) {
  std::erase_if(refs, [&](const parsing::ReferenceRecord& r) {
    return std::binary_search(symbols.begin(), symbols.end(), std::pair(r.byte_start, r.byte_end));
  });
  return refs;
}

// Whether the changed bytes lie inside a symbol under half the file: the
// least a unit needs, known before any tree is asked for.
bool inside_a_small_symbol(const IndexedFile& before, std::string_view content) {
  const TSInputEdit e = parsing::edit_between(before.content, content);
  // The edit's start and old end are offsets in the old text, as the symbols' are. Exactly half
  // still passes: 50 bytes of 100 give 100 <= 100, while 51 give 102.
  return std::any_of(before.symbols.begin(), before.symbols.end(), [&](const parsing::SymbolRecord& s) {
    return s.byte_start <= e.start_byte && e.old_end_byte <= s.byte_end &&
           std::size_t{s.byte_end - s.byte_start} * 2 <= before.content.size();
  });
}

}  // namespace

// Each call that returns adds one to a single counter: `by_unit` when there is a result, `whole`
// when there is none.
std::optional<FileIndexResult> index_edited_content(const IndexedFile& before, std::string_view content,
                                                    discovery::PathTags path_tags) {
  std::optional<FileIndexResult> out;
  if (!parsing::is_config_language(before.language) && before.parse_status.state == ParseState::Parsed &&
      inside_a_small_symbol(before, content)) {
    if (auto trees = parsing::kept_edit(parsing::grammar_for_language(before.language), before.content, content))
      out = index_edited_content(before, content, path_tags, *trees);
  }
  (out ? by_unit : whole).fetch_add(1, std::memory_order_relaxed);
  return out;
}

EditedFileCounts edited_file_counts() { return EditedFileCounts{by_unit.load(), whole.load()}; }

// `trees` must belong to `before.content` and `content`, in that order. A direct call to this
// overload is not counted.
std::optional<FileIndexResult> index_edited_content(const IndexedFile& before, std::string_view content,
                                                    discovery::PathTags path_tags, const parsing::KeptEdit& trees) {
  const parsing::LanguageId language = before.language;
  if (parsing::is_config_language(language) || before.parse_status.state != ParseState::Parsed) return std::nullopt;
  // A C header may be read as C++ again; bytes that are not UTF-8 are parsed
  // in their decoding.
  if (language == parsing::LanguageId::C && before.relative_path.ends_with(".h")) return std::nullopt;
  if (!text::is_valid_utf8(before.content) || !text::is_valid_utf8(content)) return std::nullopt;
  auto unit = parsing::extract_edited_unit(language, before.content, trees.before, content, trees.after,
                                           before.symbols);
  if (!unit) return std::nullopt;
  // An import inside the unit would change the file's aliases.
  if (!unit->references_before.import_aliases.empty() || !unit->references_after.import_aliases.empty())
    return std::nullopt;

  // The index's references inside the unit must be the unit's own before the
  // edit, in one run; none may reach into it from outside.
  const std::uint32_t start = unit->start, end = unit->before_end;
  // The unit's old references pass the same filter as the index's own, so the loop below can
  // compare the two lists entry by entry.
  const std::vector<parsing::ReferenceRecord> expected =
      kept_references(std::move(unit->references_before.references), symbol_ranges(before.symbols));
  std::vector<parsing::ReferenceRecord> refs;
  refs.reserve(before.references.size() + unit->references_after.references.size());
  std::size_t inside_from = SIZE_MAX, inside_count = 0, before_unit = 0;
  bool after_seen = false;
  for (parsing::ReferenceRecord r : before.references) {
    // `expected` carries no enclosing symbols, so the field is cleared before the comparison;
    // carried-over references also leave here without one.
    r.enclosing_symbol = parsing::OptionalIndex();
    const bool inside = r.byte_start >= start && r.byte_end <= end && r.byte_start < end;
    if (inside) {
      if (inside_from == SIZE_MAX) inside_from = refs.size();
      // The run is unbroken while the next slot equals its start plus its length: a run from 4
      // with 2 entries has to continue at 6. A gap, a surplus entry or a differing one gives up.
      if (inside_from + inside_count != refs.size() || inside_count >= expected.size() ||
          !(r == expected[inside_count]))
        return std::nullopt;
      ++inside_count;
      refs.push_back(r);
      continue;
    }
    if (r.byte_end <= start) {
      // Those before the unit come first, where no run inside marks the place.
      if (after_seen) return std::nullopt;
      ++before_unit;
    } else if (r.byte_start >= end) {
      after_seen = true;
    } else {
      // The reference crosses an edge of the unit or encloses it, so it can be neither carried
      // over nor replaced.
      return std::nullopt;
    }
    refs.push_back(r);
  }
  if (inside_count != expected.size()) return std::nullopt;
  // With no old references inside, the new ones go behind those before the unit: 3 before and 2
  // after give place 3.
  if (inside_from == SIZE_MAX) inside_from = before_unit;

  const Shift shift{end, static_cast<std::int64_t>(unit->after_end) - end,
                    static_cast<std::int64_t>(unit->after_end_row) - unit->before_end_row};
  std::vector<parsing::ReferenceRecord> references;
  references.reserve(refs.size() - inside_count + unit->references_after.references.size());
  for (std::size_t i = 0; i < inside_from; ++i) {
    shift.reference(refs[i]);
    references.push_back(refs[i]);
  }
  for (auto& r : unit->references_after.references) references.push_back(std::move(r));
  for (std::size_t i = inside_from + inside_count; i < refs.size(); ++i) {
    shift.reference(refs[i]);
    references.push_back(refs[i]);
  }

  const std::size_t first = unit->first_symbol, replaced = unit->symbols_before.size();
  const std::int64_t more = static_cast<std::int64_t>(unit->symbols_after.size()) - static_cast<std::int64_t>(replaced);
  std::vector<parsing::SymbolRecord> symbols;
  symbols.reserve(before.symbols.size() - replaced + unit->symbols_after.size());
  // Symbols ahead of the replaced run are shifted too: one that encloses the unit starts before it
  // but ends at or past its end, so its end has to move.
  for (std::size_t i = 0; i < first; ++i) {
    symbols.push_back(before.symbols[i]);
    shift.symbol(symbols.back());
  }
  for (auto& s : unit->symbols_after) symbols.push_back(std::move(s));
  for (std::size_t i = first + replaced; i < before.symbols.size(); ++i) {
    symbols.push_back(before.symbols[i]);
    shift.symbol(symbols.back());
    // Later symbols move in the list as well: where 2 symbols became 3, `more` is 1 and each
    // `sort_order` rises by one.
    symbols.back().sort_order = static_cast<std::uint32_t>(static_cast<std::int64_t>(symbols.back().sort_order) + more);
  }

  FileIndexResult r;
  r.parse_status = ParseStatus::parsed();
  r.relative_path = before.relative_path;
  r.symbols = std::move(symbols);
  r.content_hash = hash::sha256_hex(content);
  r.references = std::move(references);
  // Still valid, because a unit with import aliases before or after the edit was turned away
  // above.
  r.import_aliases = before.import_aliases;
  r.size = content.size();
  r.path_tags = path_tags;
  r.language = language;
  return r;
}

}  // namespace tessarin::live_index

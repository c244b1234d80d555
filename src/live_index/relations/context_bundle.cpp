/*
 * Builds everything shown about one definition. A selector (path, name, optional kind and line) is
 * resolved to a symbol record, or to one of three failure outcomes, and the record then drives
 * each section. Callers and type usages come from project-wide reference hits that
 * resolve_reference_sites turns into rows, while callees come only from the definition's own file.
 * Both kinds of row pass through entry_of. Rows are capped but totals are not, so a section can
 * say how much it left out.
 */
#include "live_index/relations/context_bundle.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/text.h"
#include "live_index/relations/importers.h"
#include "live_index/relations/type_dependencies.h"
#include "live_index/version/disambiguation.h"

namespace tessarin::live_index {
namespace {

using parsing::ReferenceKind;
using parsing::ReferenceRecord;
using parsing::SymbolKind;
using parsing::SymbolRecord;

// The enclosing symbol is an index into the same file's symbol list, so a missing file or an index
// past the end gives no text.
std::optional<std::string> enclosing_of(const IndexedFile* f, const ReferenceRecord& r) {
  if (f == nullptr || !r.enclosing_symbol || *r.enclosing_symbol >= f->symbols.size()) return std::nullopt;
  const SymbolRecord& s = f->symbols[*r.enclosing_symbol];
  return fmt::format("in {} {}", parsing::symbol_kind_word(s.kind), s.name);
}

ContextEntry entry_of(const IndexedFile* f, std::string_view path, const ReferenceRecord& r, std::uint64_t count) {
  return {r.qualified_name.value_or(r.name), std::string(path), enclosing_of(f, r), count, r.line_start + 1};
}

// Groups the calls inside the symbol's lines by plain name. A row's path and line tell where the
// first such call is made, not where the callee is defined. With 35 names over 50 calls, total is
// 50, unique 35, 30 rows are shown and omitted is 5: names, not calls.
ContextSection callees_of(const std::string& path, const IndexedFile& file, const SymbolRecord& s) {
  struct Group {
    std::uint64_t count = 0;
    ReferencePointer first;
  };
  std::unordered_map<std::string_view, Group> groups;
  ContextSection out;
  for (std::size_t i = 0; i < file.references.size(); ++i) {
    const ReferenceRecord r = file.references[i];
    // Containment is judged by whole lines, so calls in a definition nested inside this one count
    // too.
    if (r.kind != ReferenceKind::Call || r.line_start < s.line_start || r.line_end > s.line_end) continue;
    if (is_primitive_type_name(r.name, file.language)) continue;
    Group& g = groups[r.name];
    if (g.first == nullptr) g.first = file.references.pointer(i);
    ++g.count;
    ++out.total;
  }
  std::vector<std::pair<std::string_view, Group>> ordered(groups.begin(), groups.end());
  // The name breaks ties, so the order does not depend on the hash map's iteration.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    if (a.second.count != b.second.count) return a.second.count > b.second.count;
    return a.first < b.first;
  });
  out.unique = ordered.size();
  const std::size_t shown = std::min(ordered.size(), kMaxCalleeEntries);
  for (std::size_t i = 0; i < shown; ++i) out.entries.push_back(entry_of(&file, path, *ordered[i].second.first, ordered[i].second.count));
  out.omitted = out.unique - shown;
  return out;
}

std::vector<ImplBlock> impl_blocks_of(const LiveIndex& index, std::string_view name) {
  const std::string whole = fmt::format("impl {}", name);
  const std::string tail = fmt::format(" for {}", name);
  std::vector<ImplBlock> out;
  // Every block named "impl X" or "... for X" is listed under X.
  const RefList* list = index.impl_blocks_by_type.find(std::string(name));
  if (list == nullptr) return out;
  for_each_listed_symbol(index, *list, [&](std::string_view p, const IndexedFile&, const SymbolRecord& s) {
    // The tail starts with a space, so for Foo "impl Display for Foo" matches and "impl Display
    // for MyFoo" does not.
    if (s.kind == SymbolKind::Impl && (s.name == whole || s.name.ends_with(tail)))
      out.push_back({s.name, std::string(p), s.line_start + 1});
  });
  std::stable_sort(out.begin(), out.end(), [](const ImplBlock& a, const ImplBlock& b) {
    if (a.path != b.path) return a.path < b.path;
    if (a.line != b.line) return a.line < b.line;
    return a.name < b.name;
  });
  return out;
}

}  // namespace

// Here omitted counts hits, unlike in callees_of: 25 hits of one name give 20 rows, omitted 5 and
// unique 1.
ContextSection resolve_reference_sites(const LiveIndex& index, std::span<const ReferenceHit> hits) {
  ContextSection out;
  out.total = hits.size();
  const std::size_t shown = std::min(hits.size(), kMaxReferenceEntries);
  for (std::size_t i = 0; i < shown; ++i)
    out.entries.push_back(entry_of(index.file(std::string(hits[i].path)), hits[i].path, *hits[i].reference, 1));
  out.omitted = out.total - shown;
  std::unordered_set<std::string_view> names;
  for (const ReferenceHit& h : hits) names.insert(h.reference->name);
  out.unique = names.size();
  return out;
}

ContextBundleOutcome build_context_bundle(const LiveIndex& index, const std::string& path, std::string_view name,
                                          std::optional<std::string_view> kind,
                                          std::optional<std::uint32_t> symbol_line) {
  const auto importers = find_file_importers(index, path);
  return build_context_bundle(index, path, name, kind, symbol_line, importers);
}

ContextBundleOutcome build_context_bundle(const LiveIndex& index, const std::string& path, std::string_view name,
                                          std::optional<std::string_view> kind,
                                          std::optional<std::uint32_t> symbol_line,
                                          std::span<const ReferenceHit> importers) {
  const IndexedFile* file = index.file(path);
  if (file == nullptr) return SelectorFileNotFound{path};
  const SymbolResolution r = resolve_symbol_selector(file->symbols, name, kind, symbol_line, file->content);
  if (r.outcome == SymbolResolution::Outcome::Ambiguous)
    return SelectorAmbiguous{path, std::string(name), r.candidate_lines};
  if (r.outcome == SymbolResolution::Outcome::NotFound) {
    SelectorSymbolNotFound missing{path, {}, std::string(name)};
    for (const SymbolRecord& s : file->symbols) missing.symbol_names.push_back(s.name);
    return missing;
  }
  // The symbol is read only after both failed outcomes have returned.
  const SymbolRecord& s = *r.symbol;
  ContextBundle b;
  b.path = path;
  // The body takes in the doc comment and the whole item when those ranges are known, else just
  // the symbol's own bytes.
  const std::uint64_t start = s.doc_range ? s.doc_range->first : s.byte_start;
  const std::uint64_t end = s.item_range ? s.item_range->second : s.byte_end;
  // The end is clamped first and the start to it, so substr cannot throw nor the length wrap. For
  // range 90 to 120 in 100 bytes of content, the body covers 10 bytes while byte_count stays 30.
  const std::uint64_t clamped_end = std::min<std::uint64_t>(end, file->content.size());
  const std::uint64_t clamped_start = std::min(start, clamped_end);
  b.body = text::decode_utf8_lossy(std::string_view(file->content).substr(clamped_start, clamped_end - clamped_start));
  b.byte_count = end >= start ? end - start : 0;
  b.line_start = s.line_start;
  b.line_end = s.line_end;
  b.kind = std::string(parsing::symbol_kind_word(s.kind));

  const auto callers =
      collect_definition_references(index, path, *file, s, ReferenceKind::Call, importers, &b.ambiguous_callers);
  const auto usages = collect_definition_references(index, path, *file, s, ReferenceKind::TypeUsage, importers);
  b.callers = resolve_reference_sites(index, callers);
  b.type_usages = resolve_reference_sites(index, usages);
  b.callees = callees_of(path, *file, s);
  b.dependencies = walk_type_dependencies(index, *file, s, name);
  // This tests the full caller list; calls counted as ambiguous are not in it, so they do not hold
  // the blocks back.
  if ((s.kind == SymbolKind::Struct || s.kind == SymbolKind::Enum) && callers.empty())
    b.impl_blocks = impl_blocks_of(index, name);
  return b;
}

}  // namespace tessarin::live_index

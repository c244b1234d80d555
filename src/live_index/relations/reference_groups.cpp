/*
 * Turns a flat list of reference hits into blocks of source lines grouped by file, each match
 * labelled with its enclosing symbol where there is one. Hits are looked up by name or through a
 * selector, and both ways end in the same grouping step, which splits each file into lines once
 * however many hits it has. The cap limits how many hits are expanded, while the totals still
 * count all of them.
 */
#include "live_index/relations/reference_groups.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/text.h"
#include "live_index/version/disambiguation.h"

namespace tessarin::live_index {
namespace {

// Line i of a file spans [starts[i], starts[i + 1] - 1) without its LF; a
// last line without LF ends at the content's end.
struct LineSplit {
  std::vector<std::size_t> starts;
  std::size_t count() const { return starts.size(); }
};

// Collects the offset at which each line begins. A final LF opens no further line: "a", LF, "b",
// LF gives 0 and 2, and empty content gives no lines.
LineSplit split_lines(std::string_view content) {
  LineSplit s;
  std::size_t at = 0;
  while (at < content.size()) {
    s.starts.push_back(at);
    const std::size_t lf = content.find('\n', at);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return s;
}

std::string line_text(std::string_view content, const LineSplit& s, std::size_t i) {
  const std::size_t from = s.starts[i];
  std::size_t to = i + 1 < s.count() ? s.starts[i + 1] - 1 : content.size() - (content.ends_with('\n') ? 1 : 0);
  const bool ends_in_lf = to < content.size();
  // A CR is dropped only as part of a CR LF ending; on a last line without LF it stays in the
  // text.
  if (ends_in_lf && to > from && content[to - 1] == '\r') --to;
  const std::string_view line = content.substr(from, to - from);
  return text::is_valid_utf8(line) ? std::string(line) : text::decode_utf8_lossy(line);
}

// Whether a Rust reference at `offset` sits in a macro invocation's
// arguments ("assert_eq!(f(x), 1)"): some bracket open around it follows
// "name!". The grammar gives no call there; the name is a candidate.
bool in_rust_macro(std::string_view content, std::uint32_t offset) {
  constexpr std::size_t kReach = 4096;
  // Bounds the walk back for each reference, at the price of missing a bracket opened more than
  // 4096 bytes earlier.
  const std::size_t floor = offset > kReach ? offset - kReach : 0;
  int depth = 0;
  for (std::size_t i = std::min<std::size_t>(offset, content.size()); i > floor; --i) {
    const char c = content[i - 1];
    if (c == ')' || c == ']' || c == '}') {
      // Walking backwards, a closing bracket is met before its opener; depth counts those pairs,
      // so only brackets still open at the offset are examined.
      ++depth;
    } else if (c == '(' || c == '[' || c == '{') {
      if (depth > 0) {
        --depth;
        continue;
      }
      std::size_t j = i - 1;
      while (j > 0 && (content[j - 1] == ' ' || content[j - 1] == '\t')) --j;
      // For f in assert_eq!(f(x), 1) the bracket before f follows "!" and a name, so it counts. In
      // "if !(x)" a space precedes the "!", and in "!!(x)" another "!" does, so both are read as
      // negation.
      if (j >= 2 && content[j - 1] == '!' && content[j - 2] != '!' && content[j - 2] != ' ') return true;
      if (c == '{' && depth == 0 && j > 0 && content[j - 1] == ')') return false;  // a function's body
    }
  }
  return false;
}

std::optional<std::string> enclosing_label(const IndexedFile& f, const parsing::ReferenceRecord& r) {
  const bool macro = f.language == parsing::LanguageId::Rust && r.kind == parsing::ReferenceKind::Call &&
                     in_rust_macro(f.content, r.byte_start);
  // An index outside the symbol table is treated like a missing one; the macro mark is then the
  // whole label.
  if (!r.enclosing_symbol || *r.enclosing_symbol >= f.symbols.size()) {
    if (macro) return std::string("  [in macro]");
    return std::nullopt;
  }
  const parsing::SymbolRecord& s = f.symbols[*r.enclosing_symbol];
  return fmt::format("  [in {} {}]{}", parsing::symbol_kind_word(s.kind), s.name, macro ? " [in macro]" : "");
}

}  // namespace

GroupedReferences group_references_by_file(const LiveIndex& index, std::span<const ReferenceHit> hits,
                                           std::uint64_t cap) {
  GroupedReferences out;
  // The ordered map yields the groups in ascending path order. Its keys are views of the hits'
  // paths, while each group owns a copy of its path.
  std::map<std::string_view, ReferenceGroup> groups;
  std::unordered_map<const IndexedFile*, LineSplit> splits;
  std::string key;
  std::uint64_t expanded = 0;
  for (const ReferenceHit& hit : hits) {
    if (expanded >= cap || index.files.empty()) break;
    key.assign(hit.path);
    const IndexedFile* f = index.file(key);
    // A hit skipped here does not use up the cap, because expanded grows only at the end of the
    // loop body.
    if (f == nullptr || hit.reference == nullptr) continue;
    auto [split, fresh] = splits.try_emplace(f);
    if (fresh) split->second = split_lines(f->content);
    const LineSplit& lines = split->second;
    const std::uint64_t n = lines.count();
    // This is a 0-based index into the split lines; the line number shown adds 1.
    const std::uint64_t at = hit.reference->line_start;
    std::vector<ContextLine> context;
    if (n > 0) {
      const std::uint64_t lo = at == 0 ? 0 : at - 1;
      const std::uint64_t hi = std::min(at + 1, n - 1);
      const auto label = enclosing_label(*f, *hit.reference);
      for (std::uint64_t i = lo; i <= hi; ++i) {
        const bool match = i == at;
        context.push_back({line_text(f->content, lines, i), i + 1, match, match ? label : std::nullopt});
      }
    }
    auto [group, created] = groups.try_emplace(hit.path);
    if (created) group->second.path = std::string(hit.path);
    // Added even when the file has no lines, so that every expanded hit has its entry.
    group->second.hits.push_back(std::move(context));
    ++expanded;
  }
  // The totals are taken from the input rather than the groups, so they include hits beyond the
  // cap and hits that were skipped.
  out.total_references = hits.size();
  std::unordered_set<std::string_view> paths;
  for (const ReferenceHit& hit : hits) paths.insert(hit.path);
  out.total_files = paths.size();
  out.groups.reserve(groups.size());
  for (auto& [_, g] : groups) out.groups.push_back(std::move(g));
  return out;
}

GroupedReferences find_name_references(const LiveIndex& index, std::string_view name,
                                       std::optional<std::string_view> kind_word, std::uint64_t cap) {
  std::uint64_t filtered = 0;
  const auto hits = find_references_by_name(index, name, parse_reference_kind_filter(kind_word), &filtered);
  GroupedReferences out = group_references_by_file(index, hits, cap);
  // Set after grouping, which returns a fresh result that knows nothing of the hits filtered
  // earlier.
  out.builtin_filtered = filtered;
  return out;
}

std::variant<GroupedReferences, std::string> find_selector_references(
    const LiveIndex& index, const std::string& path, std::string_view name, std::optional<std::string_view> symbol_kind,
    std::optional<std::uint32_t> symbol_line, std::optional<std::string_view> kind_word, std::uint64_t cap) {
  std::uint64_t ambiguous = 0;
  // The result is either the hits or a message. It is kept in refs while grouping runs, since the
  // grouping only views the hits.
  auto refs = resolve_selector_in_file(index, path, name, symbol_kind, symbol_line,
                                       parse_reference_kind_filter(kind_word), &ambiguous);
  if (auto* message = std::get_if<std::string>(&refs)) return std::move(*message);
  GroupedReferences out = group_references_by_file(index, std::get<std::vector<ReferenceHit>>(refs), cap);
  out.ambiguous = ambiguous;
  return out;
}

}  // namespace tessarin::live_index

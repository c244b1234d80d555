/*
 * Scans the raw text once, left to right, for identifiers joined by `::`, and turns those that the
 * existing records leave uncovered into references. It reads bytes rather than tree nodes because
 * macro arguments are only tokens in the tree; the tree is asked just whether a candidate sits in
 * a comment, string or use declaration. The ranges already in `refs` are indexed first, and
 * accepted records gather in a separate list that is appended once the scan ends.
 */
#include "parsing/rust_written_paths.h"

#include <algorithm>
#include <string>
#include <utility>

#include "parsing/xref/xref.h"

namespace tessarin::parsing {
namespace {

// Bytes from 0x80 up count, so a multi-byte UTF-8 identifier stays in one piece; the cast is
// needed because plain char may be signed.
bool ident_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool ident_start(char c) { return ident_byte(c) && !(c >= '0' && c <= '9'); }

// The byte ranges of the records a file already has: whether one overlaps
// [s, e), in logarithmic time.
class Taken {
 public:
  explicit Taken(const std::vector<ReferenceRecord>& refs) {
    ranges_.reserve(refs.size());
    for (const ReferenceRecord& r : refs) ranges_.emplace_back(r.byte_start, r.byte_end);
    std::sort(ranges_.begin(), ranges_.end());
    max_end_.reserve(ranges_.size());
    std::uint32_t m = 0;
    for (const auto& [_, end] : ranges_) max_end_.push_back(m = std::max(m, end));
  }
  // Ranges before `upto` start before `e`, so one of them overlaps exactly when the largest end
  // among them exceeds `s`. With [0,50) and [10,12), a query for [20,25) finds the running maximum
  // 50 and reports an overlap, which looking at the nearest range alone would miss.
  bool overlaps(std::uint32_t s, std::uint32_t e) const {
    const auto upto = std::lower_bound(ranges_.begin(), ranges_.end(), e,
                                       [](const ByteRange& r, std::uint32_t v) { return r.first < v; });
    return upto != ranges_.begin() && max_end_[static_cast<std::size_t>(upto - ranges_.begin()) - 1] > s;
  }

 private:
  std::vector<ByteRange> ranges_;
  std::vector<std::uint32_t> max_end_;
};

// Whether [s, e) lies in a comment or a string literal, or in a use
// declaration (whose renaming form `use a::B as C;` has no record of its own).
bool in_comment_string_or_use(TSNode root, std::uint32_t s, std::uint32_t e) {
  // Starts at the smallest node covering the range and looks at no more than that node and three
  // ancestors. The substring tests cover the variants of comment and string nodes.
  TSNode at = ts_node_descendant_for_byte_range(root, s, e);
  for (int up = 0; up < 4 && !ts_node_is_null(at); ++up, at = ts_node_parent(at)) {
    const std::string_view type = ts_node_type(at);
    if (type.find("comment") != std::string_view::npos || type.find("string") != std::string_view::npos ||
        type == "use_declaration")
      return true;
  }
  return false;
}

std::size_t skip_blanks_back(std::string_view text, std::size_t at) {
  while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
  return at;
}

// Whether the word before `at` is `use`.
bool preceded_by_use(std::string_view text, std::size_t at) {
  const std::size_t end = skip_blanks_back(text, at);
  // The byte before the word is checked too, so `reuse a::b` does not count; `end == 3` is the
  // case where `use` opens the text and no such byte exists.
  return end >= 3 && text.substr(end - 3, 3) == "use" && (end == 3 || !ident_byte(text[end - 4]));
}

// Where a use tree whose path ends at `from` ends: after its braces, at the
// `;`, or where its macro's tokens close first.
std::size_t use_tree_end(std::string_view text, std::size_t from) {
  // Depth counts open braces: in `::{a, b::{c}};` the inner `}` brings it from 2 to 1 and the
  // outer one to 0, which ends the tree just past it. A closer met at depth 0 belongs to the
  // surrounding tokens and is left out.
  int depth = 0;
  std::size_t at = from;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 0) break;
      if (--depth == 0) return at + 1;
    } else if (depth == 0 && (c == ';' || c == ')' || c == ']')) {
      break;
    }
  }
  return at;
}

}  // namespace

void add_rust_written_paths(TSNode root, std::string_view text, std::vector<ReferenceRecord>& refs) {
  const Taken taken(refs);
  std::vector<ReferenceRecord> found;
  std::size_t counted = 0;
  std::uint32_t lines = 0;
  const std::size_t n = text.size();
  std::size_t p = 0;
  while (p < n) {
    // A path starts only at the beginning of a word, so the tail of `1abc` or of a longer
    // identifier is never taken for one.
    if (!ident_start(text[p]) || (p > 0 && ident_byte(text[p - 1]))) {
      ++p;
      continue;
    }
    // One path: segments joined by "::", each an identifier.
    const std::size_t first = p;
    std::size_t last = p;
    std::size_t end = p;
    std::size_t segments = 0;
    while (true) {
      std::size_t q = end;
      while (q < n && ident_byte(text[q])) ++q;
      last = end;
      end = q;
      ++segments;
      // `last` and `end` bound the newest segment: `tokio::select!` leaves them at 7 and 13. A
      // `::` followed by `{`, `<` or `*` is not consumed, so `end` stays on the identifier before
      // it.
      if (end + 2 < n && text[end] == ':' && text[end + 1] == ':' && ident_start(text[end + 2])) {
        end += 2;
        continue;
      }
      break;
    }
    // Moved before the checks below, so each `continue` still makes progress.
    p = end;
    if (segments < 2) continue;
    std::size_t start = first;
    const std::string_view head = text.substr(first, text.find("::", first) - first);
    bool dollar = false;
    if (start > 0 && text[start - 1] == '$') {
      if (head != "crate") continue;  // a metavariable's path
      dollar = true;
      // `start` now covers the `$` for the overlap and tree checks; the texts built below skip it
      // again.
      --start;
    } else if (start >= 2 && text[start - 1] == ':' && text[start - 2] == ':') {
      const std::size_t before = skip_blanks_back(text, start - 2);
      if (before > 0 && (text[before - 1] == '>' || ident_byte(text[before - 1]))) continue;  // <T as X>::a::b
      start -= 2;  // ::std::a
    }
    if (head == "Self") continue;
    if (preceded_by_use(text, start)) {
      // A use in a macro's tokens (`use $crate::support::{poll_fn, Pin};`
      // in a macro_rules body): an import per path, as a use declaration gives.
      const std::size_t tree_end = use_tree_end(text, end);
      // Jumps over the whole tree even when it is then rejected, so paths inside the braces are
      // not picked up as value uses.
      p = std::max(p, tree_end);
      if (taken.overlaps(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(tree_end))) continue;
      if (in_comment_string_or_use(root, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end))) continue;
      // The newline count resumes where the previous record left it, which keeps line numbering
      // linear over the file; it relies on records being made in ascending position. Lines count
      // from 0.
      for (; counted < start; ++counted) {
        if (text[counted] == '\n') ++lines;
      }
      std::string tree(text.substr(dollar ? start + 1 : start, tree_end - (dollar ? start + 1 : start)));
      for (const std::string& item : expand_use_tree(tree)) {
        const std::size_t cut = item.rfind("::");
        const std::string_view name = cut == std::string::npos ? std::string_view(item) : std::string_view(item).substr(cut + 2);
        if (name.empty()) continue;
        ReferenceRecord r;
        r.name = Name(name);
        if (cut != std::string::npos) r.qualified_name = item;
        r.kind = ReferenceKind::Import;
        r.byte_start = static_cast<std::uint32_t>(start);
        r.byte_end = static_cast<std::uint32_t>(tree_end);
        r.line_start = lines;
        r.line_end = lines + static_cast<std::uint32_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(start),
                                                                   text.begin() + static_cast<std::ptrdiff_t>(tree_end), '\n'));
        found.push_back(std::move(r));
      }
      continue;
    }
    std::size_t after = end;
    while (after < n && (text[after] == ' ' || text[after] == '\t')) ++after;
    if (after < n && text[after] == '(') continue;  // a call: the call records have it
    // A path with generic arguments, such as `a::b::<T>`, is left out here as well.
    if (after + 2 < n && text[after] == ':' && text[after + 1] == ':' && text[after + 2] == '<') continue;
    if (taken.overlaps(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end))) continue;
    if (in_comment_string_or_use(root, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end))) continue;
    // `a::b!(x)` is a macro, while in `a::B != x` the `!` belongs to the comparison and the path
    // stays a value use.
    const bool bang = after + 1 < n && text[after] == '!' && text[after + 1] != '=';
    const std::size_t lead = skip_blanks_back(text, start);
    // Only the path right after the opening bracket names the attribute; one deeper in its
    // arguments is recorded as a value use.
    const bool attribute = (lead >= 2 && text.substr(lead - 2, 2) == "#[") || (lead >= 3 && text.substr(lead - 3, 3) == "#![");
    for (; counted < last; ++counted) {
      if (text[counted] == '\n') ++lines;
    }
    ReferenceRecord r;
    r.name = Name(text.substr(last, end - last));
    std::string qualified = dollar ? std::string(text.substr(start + 1, end - start - 1))
                                   : std::string(text.substr(start, end - start));
    r.qualified_name = std::move(qualified);
    r.kind = bang || attribute ? ReferenceKind::MacroUse : ReferenceKind::ValueUse;
    r.byte_start = static_cast<std::uint32_t>(last);
    r.byte_end = static_cast<std::uint32_t>(end);
    r.line_start = lines;
    // A path holds no blanks or newlines, so it starts and ends on one line.
    r.line_end = lines;
    found.push_back(std::move(r));
  }
  for (ReferenceRecord& r : found) refs.push_back(std::move(r));
}

}  // namespace tessarin::parsing

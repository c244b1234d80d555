/*
 * Resolves a symbol's written name to one definition among a file's symbols, and gathers the
 * references of the one found. `resolve_symbol_selector` runs a fixed series of tests, from the
 * exact name to looser readings; the first test that keeps a candidate ends the search, even when
 * its candidates tie. Resolver holds the candidates of the latest stage and applies the kind and
 * line filters in each, while ScopeTest judges qualified names by nesting, receivers and packages.
 * A container has to precede its contents in the symbol list, or the nesting walk does not see it.
 */
#include "live_index/version/disambiguation.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/text.h"
#include "live_index/relations/importers.h"

namespace tessarin::live_index {
namespace {

using parsing::SymbolKind;
using parsing::SymbolRecord;

// Folds A to Z only; other bytes must be equal as they stand, and strings of different length
// never match.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Length of the white-space code point at s[i], or 0 when there is none
// (invalid bytes count as ordinary text).
std::size_t whitespace_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. A continuation byte (0x80 to 0xBF) yields 0, and a sequence
  // cut off by the end of `s` is refused before `substr` could return a short piece.
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  const std::string_view piece = s.substr(i, n);
  if (n > 1 && !text::is_valid_utf8(piece)) return 0;
  // The mask keeps the lead byte's payload bits, 0xFF >> 4 = 0x0F for three bytes. E3 80 80 starts
  // as 3, and two shifts by six bits make it 0x3000.
  char32_t cp = n == 1 ? c : (c & (0xFF >> (n + 1)));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(piece[k]) & 0x3F);
  return text::is_unicode_whitespace(cp) ? n : 0;
}

// One pass from left to right; replaced text is not searched again. `from` must not be empty, or
// `at` would not advance and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out.append(to);
  }
  out.append(s, at, std::string::npos);
  return out;
}

// A plain prefix is not enough: the next character must end the selector. ".btn" matches ".btn {"
// and ".btn,.x" but not ".btn-wide".
bool selector_prefix_matches(std::string_view symbol, std::string_view name) {
  if (!symbol.starts_with(name)) return false;
  if (symbol.size() == name.size()) return true;
  return std::string_view("\t\n (),{").find(symbol[name.size()]) != std::string_view::npos;
}

// Bytes from 0x80 up count as identifier bytes, so a name with multi-byte UTF-8 characters is not
// cut in the middle.
bool ident_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || c == '_' || c == '$' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Pieces are trimmed and empty ones dropped, so "::a:: b" gives a and b, and separators alone give
// an empty list.
std::vector<std::string_view> split_on(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t hit = text.find(sep, at);
    const std::string_view piece = text::trim(text.substr(at, hit == std::string_view::npos ? hit : hit - at));
    if (!piece.empty()) out.push_back(piece);
    if (hit == std::string_view::npos) return out;
    at = hit + sep.size();
  }
}

// The paths a container's name stands for in an address: "impl<T> Tr for
// Foo<T>" for Tr and Foo, "extension Foo: P" for Foo, "ns::S" for ns then S.
using ScopePath = std::vector<std::string_view>;
std::vector<ScopePath> scope_paths(std::string_view name) {
  name = text::trim(name);
  // The character after "impl" is checked so that a name such as "implode" is not taken for an
  // impl block.
  if (name.starts_with("impl") && (name.size() == 4 || name[4] == ' ' || name[4] == '<')) {
    name = text::trim(name.substr(4));
    if (name.starts_with('<')) {
      // Skips the generic list by counting brackets, so the inner ">" of "<T: Into<U>>" does not
      // end it: depth goes 1, 2, 1, 0. If the list never closes, `std::min` keeps the start of
      // `substr` in range.
      std::size_t depth = 0, i = 0;
      for (; i < name.size(); ++i) {
        if (name[i] == '<') ++depth;
        if (name[i] == '>' && --depth == 0) break;
      }
      name = text::trim(name.substr(std::min(i + 1, name.size())));
    }
  } else if (name.starts_with("extension ")) {
    name = text::trim(name.substr(10));
    name = text::trim(name.substr(0, name.find(':')));
  }
  std::vector<std::string_view> parts;
  if (std::size_t f = name.find(" for "); f != std::string_view::npos) {
    parts = {name.substr(0, f), name.substr(f + 5)};
  } else {
    parts = {name};
  }
  std::vector<ScopePath> out;
  for (std::string_view part : parts) {
    // Cuts generic arguments and parameters at the first bracket; the lines below strip what
    // stands before the type, so "&dyn Tr<T>" becomes "Tr". A part that starts with a bracket,
    // such as "[T]", ends up empty and adds no path.
    part = text::trim(part.substr(0, part.find_first_of("<([")));
    while (!part.empty() && (part[0] == '&' || part[0] == '*')) part = text::trim(part.substr(1));
    if (part.starts_with("dyn ")) part = text::trim(part.substr(4));
    ScopePath path;
    for (std::string_view a : split_on(part, "::"))
      for (std::string_view b : split_on(a, ".")) path.push_back(b);
    if (!path.empty()) out.push_back(std::move(path));
  }
  return out;
}

// The identifiers written before a top-level definition's own name on its
// first line: a Go receiver "func (o *Other) M(" or a Kotlin receiver
// "fun Foo.ext(" places the definition in that type without a nesting.
std::vector<std::string_view> receiver_words(std::string_view content, const SymbolRecord& s) {
  std::vector<std::string_view> words;
  // An empty range, or one that runs past `content`, yields no words; the default empty `content`
  // ends here too.
  if (s.byte_start >= s.byte_end || s.byte_end > content.size()) return words;
  std::string_view text = content.substr(s.byte_start, s.byte_end - s.byte_start);
  text = text.substr(0, text.find('\n'));
  const std::string_view name = s.name.view();
  std::size_t own = std::string_view::npos;
  // The name may also occur before its own place, as in "func (Run T) Run(". A whole-word
  // occurrence followed by "(", "[" or "<" wins and ends the search; without one, the first
  // whole-word occurrence stands.
  for (std::size_t at = text.find(name); !name.empty() && at != std::string_view::npos; at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at > 0 && ident_byte(text[at - 1])) || (end < text.size() && ident_byte(text[end]))) continue;
    std::size_t next = end;
    while (next < text.size() && text[next] == ' ') ++next;
    if (own == std::string_view::npos) own = at;
    if (next < text.size() && (text[next] == '(' || text[next] == '[' || text[next] == '<')) {
      own = at;
      break;
    }
  }
  if (own == std::string_view::npos) return words;
  // Keywords and variable names are collected too: "func (o *Other) M(" gives func, o and Other.
  for (std::size_t i = 0; i < own;) {
    if (!ident_byte(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < own && ident_byte(text[j])) ++j;
    words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

// Whether the symbol at `at` sits where the qualifier of an address such as
// "A::Inner::run" or "f.g" puts it: its innermost scope is the qualifier's
// last segment, and the qualifier's other segments name enclosing scopes in
// order (outer scopes it leaves out, and leading segments such as a crate or
// module name that no scope carries, are allowed).
class ScopeTest {
 public:
  ScopeTest(std::span<const SymbolRecord> symbols, std::string_view content) : symbols_(symbols), content_(content) {}

  // True when a segment names a scope of this file, so that an address
  // through it can only mean a definition inside that scope.
  bool names_a_scope(std::span<const std::string_view> qualifier) const {
    // Each symbol's name is tried, whether or not the symbol contains others.
    for (const SymbolRecord& s : symbols_)
      for (const ScopePath& path : scope_paths(s.name.view()))
        for (std::string_view seg : path)
          if (std::find(qualifier.begin(), qualifier.end(), seg) != qualifier.end()) return true;
    return false;
  }

  // Walks back from the symbol and keeps an earlier one only if it encloses the symbol's bytes at
  // a smaller depth than the last one kept, ending at depth 0. A symbol with such a scope is
  // judged by nesting alone; receiver words, and then a package, are tried only when there is
  // none.
  bool within(std::size_t at, std::span<const std::string_view> qualifier) const {
    std::vector<std::vector<ScopePath>> levels;  // innermost first
    const SymbolRecord& me = symbols_[at];
    std::uint32_t depth = me.depth;
    for (std::size_t j = at; j-- > 0;) {
      const SymbolRecord& s = symbols_[j];
      if (s.depth >= depth || s.byte_start > me.byte_start || s.byte_end < me.byte_end) continue;
      levels.push_back(scope_paths(s.name.view()));
      depth = s.depth;
      if (depth == 0) break;
    }
    if (!levels.empty()) return matches(levels, qualifier);
    std::vector<ScopePath> words;  // any of them may be the receiver's type
    for (std::string_view word : receiver_words(content_, me)) words.push_back(ScopePath{word});
    if (matches({words}, qualifier)) return true;
    const std::optional<std::string_view> package = package_before(at);
    return package && matches({scope_paths(*package)}, qualifier);
  }

 private:
  // A statement-like module before a top-level definition ("package Foo;" in
  // Perl, a file-scoped namespace), which scopes what follows it.
  bool matches(const std::vector<std::vector<ScopePath>>& levels, std::span<const std::string_view> qualifier) const {
    // Consumes the qualifier from its end, level by level. With the levels Inner and A, the
    // qualifier crate, A, Inner takes `left` from 3 to 2 to 1, and matches if crate names no scope
    // here. The innermost level must match, while an outer level without a match is passed over.
    // An empty qualifier never matches.
    std::size_t left = qualifier.size();  // segments not yet matched, from the back
    for (std::size_t level = 0; level < levels.size() && left > 0; ++level) {
      std::size_t best = 0;
      for (const ScopePath& path : levels[level]) {
        std::size_t n = 0;
        while (n < path.size() && n < left && path[path.size() - 1 - n] == qualifier[left - 1 - n]) ++n;
        // A path counts only when all of it matched or it used up the qualifier. The path ns, S
        // accepts the qualifier S, but against the qualifier x, S it stops at ns with one match
        // and does not count.
        if (n == path.size() || n == left) best = std::max(best, n);
      }
      if (best == 0 && level == 0) return false;
      left -= best;
    }
    // Leading segments past every scope may only be names of no scope here.
    return left < qualifier.size() && (left == 0 || !names_a_scope(qualifier.first(left)));
  }

  // Only the nearest earlier top-level module is considered; if it fails a test, the search does
  // not go further back. It must start and end on one line, must not reach past the symbol's
  // start, and must not be followed by a nested symbol, which would mark it as a container.
  std::optional<std::string_view> package_before(std::size_t at) const {
    for (std::size_t j = at; j-- > 0;) {
      const SymbolRecord& s = symbols_[j];
      if (s.depth != 0 || s.kind != SymbolKind::Module) continue;
      if (s.line_start != s.line_end || s.byte_end > symbols_[at].byte_start) return std::nullopt;
      if (j + 1 < symbols_.size() && symbols_[j + 1].depth > 0) return std::nullopt;
      return s.name.view();
    }
    return std::nullopt;
  }

  // Views of the caller's data, which must outlive this object.
  std::span<const SymbolRecord> symbols_;
  std::string_view content_;
};

// Narrows the symbols by one name test at a time. `stage` replaces the kept positions, so `decide`
// speaks for the latest stage and belongs after one that returned true; with nothing kept it would
// report Ambiguous without lines.
class Resolver {
 public:
  Resolver(std::span<const SymbolRecord> symbols, std::optional<std::string_view> kind,
           std::optional<std::uint32_t> line)
      : symbols_(symbols), kind_(kind), line_(line) {}

  // Runs one stage; true when it kept at least one candidate (which then decides).
  template <typename NameTest>
  bool stage(NameTest&& test) {
    kept_.clear();
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
      const SymbolRecord& s = symbols_[i];
      if (kind_ && !ascii_iequal(parsing::symbol_kind_word(s.kind), *kind_)) continue;
      if (line_ && std::uint64_t{s.line_start} + 1 != std::uint64_t{*line_}) continue;
      if (test(i)) kept_.push_back(i);
    }
    return !kept_.empty();
  }

  // Computed on first use and kept across stages, as more than one compares normalized names.
  // `stage` calls its test after the kind and line filters, so symbols they drop are not
  // normalized.
  const std::string& normalized(std::size_t i) {
    if (normalized_.empty()) normalized_.resize(symbols_.size());
    if (!normalized_[i]) normalized_[i] = normalize_symbol_name(symbols_[i].name);
    return *normalized_[i];
  }

  SymbolResolution decide() const {
    SymbolResolution out;
    auto found = [&](std::size_t i) {
      out.outcome = SymbolResolution::Outcome::Found;
      out.symbol = &symbols_[i];
      out.position = i;
      return out;
    };
    if (kept_.size() == 1) return found(kept_.front());
    // Without a kind word, a sole candidate with the lowest priority number wins: a struct and a
    // function of one name give the struct. Two structs tie at 1 and stay ambiguous, as do several
    // candidates once a kind word was given.
    if (!kind_) {
      int best = std::numeric_limits<int>::max();
      std::size_t count = 0, at = 0;
      for (std::size_t i : kept_) {
        const int p = symbol_kind_priority(symbols_[i].kind);
        if (p < best) {
          best = p;
          count = 1;
          at = i;
        } else if (p == best) {
          ++count;
        }
      }
      if (count == 1) return found(at);
    }
    out.outcome = SymbolResolution::Outcome::Ambiguous;
    for (std::size_t i : kept_) out.candidate_lines.push_back(symbols_[i].line_start);
    return out;
  }

 private:
  std::span<const SymbolRecord> symbols_;
  std::optional<std::string_view> kind_;
  std::optional<std::uint32_t> line_;
  std::vector<std::size_t> kept_;
  std::vector<std::optional<std::string>> normalized_;
};

}  // namespace

// Only the order of these numbers matters. Kinds that share one, such as class and enum, cannot
// break a tie between them.
int symbol_kind_priority(SymbolKind kind) {
  switch (kind) {
    case SymbolKind::Class:
    case SymbolKind::Struct:
    case SymbolKind::Enum:
    case SymbolKind::Interface:
    case SymbolKind::Trait: return 1;
    case SymbolKind::Module: return 2;
    case SymbolKind::Function:
    case SymbolKind::Method:
    case SymbolKind::Impl: return 3;
    default: return 4;
  }
}

std::string normalize_symbol_name(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  // A space is held back until more text follows, which drops white space at both ends.
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = whitespace_at(text, i)) {
      pending_space = !joined.empty();
      i += n;
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    joined.push_back(text[i++]);
  }
  // " <" too, or "List < T >" would keep a space and never meet "List<T>".
  joined = replace_all(std::move(joined), " <", "<");
  // Runs are single spaces by now, so one pass per pattern is enough: "Map < K , V >" ends as
  // "Map<K,V>".
  joined = replace_all(std::move(joined), "< ", "<");
  joined = replace_all(std::move(joined), " >", ">");
  joined = replace_all(std::move(joined), " ,", ",");
  return replace_all(std::move(joined), ", ", ",");
}

std::string format_symbol_selector(std::string_view name, std::optional<std::string_view> kind,
                                   std::optional<std::uint32_t> symbol_line) {
  if (kind && symbol_line) return fmt::format("{} {} at line {}", *kind, name, *symbol_line);
  if (symbol_line) return fmt::format("{} at line {}", name, *symbol_line);
  if (kind) return fmt::format("{} {}", *kind, name);
  return std::string(name);
}

SymbolResolution resolve_symbol_selector(std::span<const SymbolRecord> symbols, std::string_view name,
                                         std::optional<std::string_view> kind,
                                         std::optional<std::uint32_t> symbol_line, std::string_view content) {
  Resolver r(symbols, kind, symbol_line);
  // Exact names come first, so a looser match cannot compete with a symbol spelled just as asked.
  // The filters apply here too: a same-named symbol of another kind or line does not stop the
  // search.
  if (r.stage([&](std::size_t i) { return symbols[i].name == name; })) return r.decide();

  const std::string normal = normalize_symbol_name(name);
  if (normal != name && r.stage([&](std::size_t i) { return r.normalized(i) == normal; })) return r.decide();
  // "Foo" reaches a symbol named "impl Foo" this way, once the earlier stages have kept nothing.
  const std::string impl = "impl " + normal;
  if (r.stage([&](std::size_t i) { return r.normalized(i) == impl; })) return r.decide();

  std::optional<std::string_view> last;
  std::vector<std::string_view> qualifier;
  // "::" takes precedence over ".", so "a.b::c" has the last segment c and the single qualifier
  // segment a.b. A leading separator alone, as in ".btn", leaves the qualifier empty and skips the
  // scope test.
  if (std::size_t at = name.rfind("::"); at != std::string_view::npos) {
    last = name.substr(at + 2);
    qualifier = split_on(name.substr(0, at), "::");
  } else if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    last = name.substr(dot + 1);
    qualifier = split_on(name.substr(0, dot), ".");
  }
  if (last && !qualifier.empty()) {
    const ScopeTest scopes(symbols, content);
    if (r.stage([&](std::size_t i) { return symbols[i].name == *last && scopes.within(i, qualifier); }))
      return r.decide();
    // "f::g" names no g outside f when f is a scope of this file.
    if (scopes.names_a_scope(qualifier)) last.reset();
  }
  // A qualified name gets here only if no segment of its qualifier names a scope of this file;
  // "util::parse" then falls back to any parse.
  if (last && r.stage([&](std::size_t i) { return symbols[i].name == *last; })) return r.decide();

  if (!name.empty() && (name[0] == '#' || name[0] == '.' || name[0] == '@') &&
      r.stage([&](std::size_t i) { return selector_prefix_matches(symbols[i].name, name); })) {
    return r.decide();
  }

  constexpr std::string_view kExtension = "extension ";
  if (name.size() >= kExtension.size() && name.starts_with(kExtension)) {
    // "extension Foo: P" is cut at the colon and looks for Foo.
    std::string_view extended = name.substr(kExtension.size());
    extended = text::trim(extended.substr(0, extended.find(':')));
    if (r.stage([&](std::size_t i) { return symbols[i].name == extended; })) return r.decide();
  }
  return {};
}

// A vector, even an empty one, means that the selector was resolved; a failure comes back as a
// message. `ambiguous` is handed on only when a definition is found, so otherwise the caller's
// value is left alone.
std::variant<std::vector<ReferenceHit>, std::string> resolve_selector_in_file(
    const LiveIndex& index, const std::string& path, std::string_view name, std::optional<std::string_view> kind,
    std::optional<std::uint32_t> symbol_line, ReferenceKindFilter kind_filter, std::uint64_t* ambiguous) {
  const IndexedFile* file = index.file(path);
  if (file == nullptr) return fmt::format("File not found: {}", path);
  const SymbolResolution r = resolve_symbol_selector(file->symbols, name, kind, symbol_line, file->content);
  switch (r.outcome) {
    case SymbolResolution::Outcome::Found:
      return collect_definition_references(index, path, *file, *r.symbol, kind_filter,
                                           find_file_importers(index, path), ambiguous);
    case SymbolResolution::Outcome::NotFound:
      return fmt::format("Symbol not found in {}: {}", path, format_symbol_selector(name, kind, symbol_line));
    case SymbolResolution::Outcome::Ambiguous: break;
  }
  std::string lines;
  for (std::uint32_t line : r.candidate_lines) {
    if (!lines.empty()) lines += ", ";
    // Printed 1-based, the form `symbol_line` takes, so a listed number can be passed back as it
    // is.
    lines += std::to_string(std::uint64_t{line} + 1);
  }
  return fmt::format("Ambiguous symbol selector for {} in {}; pass `symbol_line` to disambiguate. Candidates: {}", name,
                     path, lines);
}

}  // namespace tessarin::live_index

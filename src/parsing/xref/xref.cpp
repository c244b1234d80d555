#include "parsing/xref/xref.h"

#include <algorithm>
#include <functional>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "common/ident.h"
#include "common/text.h"
#include "parsing/extractor.h"
#include "parsing/languages/languages.h"
#include "parsing/xref/node_patterns.h"
#include "parsing/xref/queries.h"

namespace tessarin::parsing {
namespace {

using xref::CompiledQuery;

// The slots of a match, shared by the query captures and the walked patterns.
using Slot = xref::CaptureSlot;
using xref::kCall;
using xref::kQualifiedCall;
using xref::kMethodCall;
using xref::kImport;
using xref::kAlias;
using xref::kAliasedPath;
using xref::kType;
using xref::kMacro;
using xref::kImplemented;
using xref::kImplementing;
constexpr std::size_t kSlotCount = xref::kConstDef;

std::optional<Slot> slot_for_capture(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Slot>, kSlotCount> kSlots{{
      {"ref.call", kCall},
      {"ref.qualified_call", kQualifiedCall},
      {"ref.method_call", kMethodCall},
      {"ref.import", kImport},
      {"import.alias", kAlias},
      {"import.original", kAliasedPath},
      {"ref.type", kType},
      {"ref.macro", kMacro},
      {"ref.implements", kImplemented},
      {"ref.implements_target", kImplementing},
  }};
  for (const auto& [capture, slot] : kSlots) {
    if (capture == name) return slot;
  }
  return std::nullopt;
}

// One query cursor per thread, kept across files: exec starts it afresh,
// and its state arrays keep their capacity.
struct ThreadQueryCursor {
  TSQueryCursor* cursor = ts_query_cursor_new();
  ~ThreadQueryCursor() { ts_query_cursor_delete(cursor); }
};

TSQueryCursor* run_query(const CompiledQuery& query, TSNode root) {
  thread_local ThreadQueryCursor cached;
  ts_query_cursor_exec(cached.cursor, query.query(), root);
  return cached.cursor;
}

// The node's text; nullopt when its bytes are not valid UTF-8.
std::optional<std::string_view> node_text(TSNode node, std::string_view text) {
  std::uint32_t start = ts_node_start_byte(node);
  std::uint32_t end = ts_node_end_byte(node);
  if (start > end || end > text.size()) return std::nullopt;
  std::string_view s = text.substr(start, end - start);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::string_view> trimmed_text(TSNode node, std::string_view text) {
  auto s = node_text(node, text);
  if (!s) return std::nullopt;
  return text::trim(*s);
}

ReferenceRecord make_record(TSNode node, ReferenceKind kind, std::string_view name,
                            std::optional<std::string> qualified) {
  ReferenceRecord r;
  r.name = Name(name);
  r.qualified_name = std::move(qualified);
  r.kind = kind;
  r.byte_start = ts_node_start_byte(node);
  r.byte_end = ts_node_end_byte(node);
  r.line_start = ts_node_start_point(node).row;
  r.line_end = ts_node_end_point(node).row;
  return r;
}

std::string_view after_last(std::string_view s, std::string_view sep) {
  auto pos = s.rfind(sep);
  return pos == std::string_view::npos ? s : s.substr(pos + sep.size());
}

std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// One import item: the short name and, for a dotted or "::" path, the full text.
void add_import_record(std::vector<ReferenceRecord>& out, TSNode node, std::string_view item) {
  std::string_view full = text::trim(item);
  bool has_colons = full.find("::") != std::string_view::npos;
  std::string_view base;
  if (full.find('/') != std::string_view::npos && !has_colons) {
    base = after_last(full, "/");
  } else {
    base = after_last(after_last(full, "::"), ".");
  }
  std::string_view name = strip_char(strip_char(base, '"'), '\'');
  if (name.empty()) return;
  std::optional<std::string> qualified;
  if (has_colons || full.find('.') != std::string_view::npos) qualified = std::string(full);
  out.push_back(make_record(node, ReferenceKind::Import, name, std::move(qualified)));
}

// The text of [from, to) without white space and line continuations.
std::string compact_text(std::string_view text, std::uint32_t from, std::uint32_t to) {
  std::string out;
  if (from >= to || to > text.size()) return out;
  for (char c : text.substr(from, to - from)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\\') out += c;
  }
  return out;
}

// The module path a Python import identifier names, up to and including
// itself: "pkg.util" for util in `import pkg.util` or `from pkg import
// util`, "..core" for core in `from ..core import x`, ".load" for load in
// `from . import load`. None when that path holds no ".".
std::optional<std::string> python_import_path(TSNode identifier, std::string_view text) {
  TSNode dotted = ts_node_parent(identifier);
  if (ts_node_is_null(dotted)) return std::nullopt;
  const std::uint32_t end = ts_node_end_byte(identifier);
  std::string path = compact_text(text, ts_node_start_byte(dotted), end);
  TSNode up = ts_node_parent(dotted);
  if (!ts_node_is_null(up)) {
    const std::string_view kind = ts_node_type(up);
    if (kind == "relative_import") {
      path = compact_text(text, ts_node_start_byte(up), end);
    } else {
      TSNode statement = kind == "aliased_import" ? ts_node_parent(up) : up;
      if (!ts_node_is_null(statement) && std::string_view(ts_node_type(statement)) == "import_from_statement") {
        TSNode module = ts_node_child_by_field_name(statement, "module_name", 11);
        if (!ts_node_is_null(module) && !ts_node_eq(module, dotted)) {
          std::string from = compact_text(text, ts_node_start_byte(module), ts_node_end_byte(module));
          if (!from.empty() && from.back() != '.') from += '.';
          path = from + path;
        }
      }
    }
  }
  if (path.find('.') == std::string::npos) return std::nullopt;
  return path;
}

void handle_match(const std::array<std::optional<TSNode>, kSlotCount>& slots, std::string_view text,
                  LanguageId language, ReferenceExtraction& out) {
  if (slots[kAlias] && slots[kAliasedPath]) {
    auto alias = node_text(*slots[kAlias], text);
    auto path = node_text(*slots[kAliasedPath], text);
    // Rust's `use Trait as _;` brings the trait's methods into scope and
    // binds no name, so `_` stands for nothing (`Vec<_>`, `let _ = ...`).
    const bool binds_no_name = language == LanguageId::Rust && alias && text::trim(*alias) == "_";
    if (alias && path && !binds_no_name) {
      out.import_aliases.insert_or_assign(std::string(text::trim(*alias)),
                                          std::string(text::trim(after_last(*path, "::"))));
    }
    return;
  }
  auto& refs = out.references;
  if (slots[kCall]) {
    if (auto name = trimmed_text(*slots[kCall], text)) {
      std::optional<std::string> qualified;
      if (slots[kQualifiedCall]) {
        if (auto q = trimmed_text(*slots[kQualifiedCall], text)) qualified = std::string(*q);
      }
      refs.push_back(make_record(*slots[kCall], ReferenceKind::Call, *name, std::move(qualified)));
    }
  }
  if (slots[kMethodCall]) {
    if (auto name = trimmed_text(*slots[kMethodCall], text)) {
      refs.push_back(make_record(*slots[kMethodCall], ReferenceKind::Call, *name, std::nullopt));
    }
  }
  if (slots[kImport]) {
    if (auto import = node_text(*slots[kImport], text)) {
      if (language == LanguageId::Rust) {
        for (const std::string& item : expand_use_tree(*import)) add_import_record(refs, *slots[kImport], item);
      } else if (language == LanguageId::Python) {
        std::string_view name = text::trim(*import);
        if (!name.empty()) {
          refs.push_back(
              make_record(*slots[kImport], ReferenceKind::Import, name, python_import_path(*slots[kImport], text)));
        }
      } else {
        add_import_record(refs, *slots[kImport], text::trim(*import));
      }
    }
  }
  if (slots[kType]) {
    auto name = trimmed_text(*slots[kType], text);
    if (name && !name->empty()) {
      refs.push_back(make_record(*slots[kType], ReferenceKind::TypeUsage, *name, std::nullopt));
    }
  }
  if (slots[kMacro]) {
    auto name = trimmed_text(*slots[kMacro], text);
    if (name && !name->empty()) {
      refs.push_back(make_record(*slots[kMacro], ReferenceKind::MacroUse, *name, std::nullopt));
    }
  }
  if (slots[kImplemented] && slots[kImplementing]) {
    auto name = trimmed_text(*slots[kImplemented], text);
    auto target = trimmed_text(*slots[kImplementing], text);
    if (name && target && !name->empty() && !target->empty()) {
      refs.push_back(
          make_record(*slots[kImplemented], ReferenceKind::Implements, *name, std::string(*target)));
    }
  }
}

// Captures of the Rust value pass, collected during the one walk.
struct ValueCandidates {
  std::vector<TSNode> definitions;  // "const.def"
  std::vector<TSNode> identifiers;  // "ref.value", in match order
};

// Runs `query`; matches of patterns from `reference_patterns` on belong to
// the Rust value pass and go to `values`.
void match_walk(const CompiledQuery& query, std::uint32_t reference_patterns, TSNode root, std::string_view text,
                LanguageId language, ReferenceExtraction& out, ValueCandidates* values) {
  // Slot of each capture id, resolved once per call.
  constexpr int kConstDef = -2;
  constexpr int kRefValue = -3;
  std::uint32_t capture_count = ts_query_capture_count(query.query());
  std::vector<int> slot_of(capture_count, -1);
  for (std::uint32_t i = 0; i < capture_count; ++i) {
    std::uint32_t len = 0;
    const char* name = ts_query_capture_name_for_id(query.query(), i, &len);
    std::string_view capture(name, len);
    if (auto slot = slot_for_capture(capture)) {
      slot_of[i] = static_cast<int>(*slot);
    } else if (capture == "const.def") {
      slot_of[i] = kConstDef;
    } else if (capture == "ref.value") {
      slot_of[i] = kRefValue;
    }
  }
  TSQueryCursor* cursor = run_query(query, root);
  TSQueryMatch match;
  while (ts_query_cursor_next_match(cursor, &match)) {
    if (match.capture_count == 0) continue;
    if (!query.predicates_hold(match, text)) continue;
    if (match.pattern_index >= reference_patterns) {
      if (values == nullptr) continue;
      for (std::uint16_t i = 0; i < match.capture_count; ++i) {
        const TSQueryCapture& capture = match.captures[i];
        if (slot_of[capture.index] == kConstDef) values->definitions.push_back(capture.node);
        if (slot_of[capture.index] == kRefValue) values->identifiers.push_back(capture.node);
      }
      continue;
    }
    std::array<std::optional<TSNode>, kSlotCount> slots{};
    for (std::uint16_t i = 0; i < match.capture_count; ++i) {
      const TSQueryCapture& capture = match.captures[i];
      int slot = slot_of[capture.index];
      if (slot >= 0) slots[static_cast<std::size_t>(slot)] = capture.node;
    }
    handle_match(slots, text, language, out);
  }
}

// Runs the patterns over the tree, offering each match and the hook's
// pairs: a walk of its own (walk_patterns), or one riding on the symbol walk.
using PatternDriver = std::function<void(const xref::NodePatterns&, const std::function<void(const xref::PatternMatch&)>&,
                                         const xref::NodeHook*)>;

// The walked counterpart of match_walk: the same matches from one pass of a
// tree cursor over the tree (or the driver's).
void pattern_walk(const xref::NodePatterns& patterns, std::uint32_t reference_patterns, TSNode root,
                  std::string_view text, LanguageId language, ReferenceExtraction& out, ValueCandidates* values,
                  const xref::NodeHook* hook = nullptr, const PatternDriver* driver = nullptr) {
  const std::function<void(const xref::PatternMatch&)> on_match = [&](const xref::PatternMatch& match) {
    if (match.pattern_index >= reference_patterns) {
      if (values == nullptr) return;
      if (match.has(xref::kConstDef)) values->definitions.push_back(match.slots[xref::kConstDef]);
      if (match.has(xref::kRefValue)) values->identifiers.push_back(match.slots[xref::kRefValue]);
      return;
    }
    std::array<std::optional<TSNode>, kSlotCount> slots{};
    for (std::size_t i = 0; i < kSlotCount; ++i) {
      if (!ts_node_is_null(match.slots[i])) slots[i] = match.slots[i];
    }
    handle_match(slots, text, language, out);
  };
  if (driver != nullptr) {
    (*driver)(patterns, on_match, hook);
  } else {
    xref::walk_patterns(root, text, patterns, on_match, hook);
  }
}

// Ranges of the query's call records, answering "does one contain [s, e) or
// start inside it" in logarithmic time.
class CallRanges {
 public:
  explicit CallRanges(const std::vector<ReferenceRecord>& refs) {
    for (const auto& r : refs) {
      if (r.kind == ReferenceKind::Call) ranges_.emplace_back(r.byte_start, r.byte_end);
    }
    std::sort(ranges_.begin(), ranges_.end());
    max_end_.reserve(ranges_.size());
    std::uint32_t m = 0;
    for (const auto& [a, b] : ranges_) {
      m = std::max(m, b);
      max_end_.push_back(m);
    }
  }

  bool covers(std::uint32_t s, std::uint32_t e) const {
    // Some range with a <= s and b >= e.
    auto upto = std::upper_bound(ranges_.begin(), ranges_.end(), s,
                                 [](std::uint32_t v, const ByteRange& r) { return v < r.first; });
    if (upto != ranges_.begin() && max_end_[static_cast<std::size_t>(upto - ranges_.begin()) - 1] >= e) {
      return true;
    }
    // Some range starting in [s, e).
    auto from = std::lower_bound(ranges_.begin(), ranges_.end(), s,
                                 [](const ByteRange& r, std::uint32_t v) { return r.first < v; });
    return from != ranges_.end() && from->first < e;
  }

 private:
  std::vector<ByteRange> ranges_;    // ascending start
  std::vector<std::uint32_t> max_end_;  // running maximum of the ends
};

// Qualified calls the grammar does not expose as calls, for example inside
// macro arguments: identifiers joined by "::" and followed by '(', outside
// comments.
void rust_qualified_call_scan(TSNode root, std::string_view text, std::vector<ReferenceRecord>& refs) {
  const CallRanges calls(refs);
  std::vector<ReferenceRecord> found;
  // Candidate path starts only grow with the '(' position, so one forward
  // cursor counts the quotes and line feeds before each of them.
  std::size_t counted = 0;
  std::size_t quotes = 0;
  std::size_t lines = 0;
  const std::size_t n = text.size();
  for (std::size_t p = 0; p < n; ++p) {
    if (text[p] != '(') continue;
    std::size_t e = p;
    while (e > 0 && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    std::size_t s = e;
    while (s > 0 && text::is_ascii_ident_byte(text[s - 1])) --s;
    if (s == e || s == 0) continue;
    if (s < 2 || text[s - 1] != ':' || text[s - 2] != ':') continue;
    std::size_t c = s - 2;
    std::size_t g;
    while (true) {
      g = c;
      while (g > 0 && text::is_ascii_ident_byte(text[g - 1])) --g;
      if (g < c && g >= 2 && text[g - 1] == ':' && text[g - 2] == ':') {
        c = g - 2;
        continue;
      }
      break;
    }
    const std::size_t path_start = g;
    std::string_view path = text.substr(path_start, e - path_start);
    if (path.find("::") == std::string_view::npos) continue;
    for (; counted < path_start; ++counted) {
      if (text[counted] == '"') ++quotes;
      if (text[counted] == '\n') ++lines;
    }
    if (quotes % 2 == 1) continue;
    if (calls.covers(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e))) continue;
    // A path in a comment ("/// see Path::name(x)") is no reference.
    const TSNode at = ts_node_descendant_for_byte_range(root, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e));
    if (!ts_node_is_null(at) && std::string_view(ts_node_type(at)).find("comment") != std::string_view::npos) continue;
    ReferenceRecord r;
    r.name = std::string(text.substr(s, e - s));
    r.qualified_name = std::string(path);
    r.kind = ReferenceKind::Call;
    r.byte_start = static_cast<std::uint32_t>(s);
    r.byte_end = static_cast<std::uint32_t>(e);
    r.line_start = static_cast<std::uint32_t>(lines);
    r.line_end = static_cast<std::uint32_t>(lines);
    found.push_back(std::move(r));
  }
  for (auto& r : found) refs.push_back(std::move(r));
}

// Calls written inside macro invocations (assert_eq!(f(x), 1),
// ready!(self.poll_flush(cx)), select! and join! arms): the grammar leaves a
// macro's arguments as a token tree, so the query sees no call there. An
// identifier followed by a parenthesised token tree is a candidate call; one
// after "fn", a keyword, or joined by "::" (the scan above has those) is not.
// `child` is a token tree's child, `next` the one after it, `before` the one
// before it (null for the first).
std::optional<std::string_view> token_tree_call_word(TSNode child, TSNode next, TSNode before, std::string_view text) {
  static constexpr std::string_view kNotCalls[] = {"fn",    "if",     "while", "match", "for",  "return", "in",
                                                   "loop",  "let",    "mut",   "move",  "as",   "else",   "ref",
                                                   "break", "struct", "enum",  "impl",  "where"};
  if (std::string_view(ts_node_type(child)) != "identifier") return std::nullopt;
  if (std::string_view(ts_node_type(next)) != "token_tree" || ts_node_child_count(next) == 0 ||
      std::string_view(ts_node_type(ts_node_child(next, 0))) != "(")
    return std::nullopt;
  const std::uint32_t s = ts_node_start_byte(child);
  const std::uint32_t e = ts_node_end_byte(child);
  if (e > text.size() || s >= e) return std::nullopt;
  const std::string_view word = text.substr(s, e - s);
  if (std::find(std::begin(kNotCalls), std::end(kNotCalls), word) != std::end(kNotCalls)) return std::nullopt;
  if (s >= 2 && text[s - 1] == ':' && text[s - 2] == ':') return std::nullopt;
  if (!ts_node_is_null(before)) {
    const std::uint32_t bs = ts_node_start_byte(before), be = ts_node_end_byte(before);
    if (be <= text.size() && text.substr(bs, be - bs) == "fn") return std::nullopt;
  }
  return word;
}

// The candidates the query calls do not already hold, in byte order, after `refs`.
void add_token_tree_calls(std::vector<ReferenceRecord> found, std::vector<ReferenceRecord>& refs) {
  const CallRanges calls(refs);
  std::erase_if(found, [&](const ReferenceRecord& r) { return calls.covers(r.byte_start, r.byte_end); });
  std::sort(found.begin(), found.end(),
            [](const ReferenceRecord& a, const ReferenceRecord& b) { return a.byte_start < b.byte_start; });
  for (auto& r : found) refs.push_back(std::move(r));
}

// The token-tree calls by a walk of their own, for the query extraction.
void rust_token_tree_calls(TSNode root, std::string_view text, std::vector<ReferenceRecord>& refs) {
  std::vector<ReferenceRecord> found;
  std::vector<TSNode> stack{root};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    const std::string_view type = ts_node_type(node);
    if (type == "macro_definition") continue;  // macro_rules! patterns are no code
    const std::uint32_t count = ts_node_child_count(node);
    const bool tokens = type == "token_tree";
    for (std::uint32_t i = 0; i < count; ++i) {
      const TSNode child = ts_node_child(node, i);
      if (ts_node_child_count(child) > 0) stack.push_back(child);
      if (!tokens || i + 1 >= count) continue;
      const TSNode before = i > 0 ? ts_node_child(node, i - 1) : TSNode{};
      if (auto word = token_tree_call_word(child, ts_node_child(node, i + 1), before, text)) {
        found.push_back(make_record(child, ReferenceKind::Call, *word, std::nullopt));
      }
    }
  }
  add_token_tree_calls(std::move(found), refs);
}

struct RangeHash {
  std::size_t operator()(const ByteRange& r) const {
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(r.first) << 32) | r.second);
  }
};
using RangeSet = std::unordered_set<ByteRange, RangeHash>;

// Uses of the file's own constants and statics.
void rust_value_pass(const ValueCandidates& values, std::string_view text, std::vector<ReferenceRecord>& refs) {
  std::unordered_set<std::string_view> constants;
  RangeSet definitions;
  for (TSNode node : values.definitions) {
    auto t = trimmed_text(node, text);
    if (!t || t->empty()) continue;
    constants.insert(*t);
    definitions.insert({ts_node_start_byte(node), ts_node_end_byte(node)});
  }
  if (constants.empty()) return;
  RangeSet referenced;
  referenced.reserve(refs.size());
  for (const auto& r : refs) referenced.insert({r.byte_start, r.byte_end});
  RangeSet recorded;
  std::vector<ReferenceRecord> uses;
  for (TSNode node : values.identifiers) {
    ByteRange range{ts_node_start_byte(node), ts_node_end_byte(node)};
    if (definitions.count(range) || referenced.count(range) || recorded.count(range)) continue;
    auto t = trimmed_text(node, text);
    if (!t || t->empty() || !constants.count(*t)) continue;
    uses.push_back(make_record(node, ReferenceKind::ValueUse, *t, std::nullopt));
    recorded.insert(range);
  }
  for (auto& r : uses) refs.push_back(std::move(r));
}

}  // namespace

namespace {

constexpr std::size_t kNone = std::string_view::npos;
constexpr std::string_view kAs = " as ";

// Each path repeats its group's prefix, so a tree with a leaf at every level
// expands quadratically. The paths of one tree are bounded by this many times
// its text (or the floor), and expansion stops at the first path past it.
constexpr std::size_t kUseTreeBytesPerTextByte = 16;
constexpr std::size_t kUseTreeMinBytes = 64 * 1024;

std::size_t strip_trailing_colons(std::string_view s, std::size_t len) {
  while (len >= 2 && s[len - 1] == ':' && s[len - 2] == ':') len -= 2;
  return len;
}

// One brace group being expanded: its inner text runs to `inner_end` (its
// last '}'), and it can have no top-level ',' at or after `limit`.
struct UseGroup {
  std::size_t inner_end;
  std::size_t limit;
  std::size_t piece_start;
  std::size_t prefix_len;  // the group's prefix is the prefix buffer's start
  std::size_t prefix_as;   // first " as " in the prefix, or kNone
  std::string restore;     // the enclosing prefix's bytes this one cut off
};

}  // namespace

// One pass over the text. A group's pieces are the text between its
// top-level commas; a piece's own group is its first '{' to its last '}'.
// Matching braces are found once, so each level skips the nested groups
// instead of rescanning them, and the prefixes share one buffer.
std::vector<std::string> expand_use_tree(std::string_view input) {
  std::vector<std::string> out;
  const std::string_view t = text::trim(input);
  const std::size_t top_open = t.find('{');
  const std::size_t top_close = top_open == kNone ? kNone : t.rfind('}');
  if (top_close == kNone || top_close < top_open) {
    std::size_t as = t.find(kAs);
    out.emplace_back(as == kNone ? t : text::trim(t.substr(0, as)));
    return out;
  }
  // match[i]: for a '{' at i, the '}' that closes it, or kNone.
  std::vector<std::uint32_t> match(t.size(), static_cast<std::uint32_t>(-1));
  {
    std::vector<std::uint32_t> opens;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '{') {
        opens.push_back(static_cast<std::uint32_t>(i));
      } else if (t[i] == '}' && !opens.empty()) {
        match[opens.back()] = static_cast<std::uint32_t>(i);
        opens.pop_back();
      }
    }
  }
  auto close_of = [&](std::size_t open) -> std::size_t {
    return match[open] == static_cast<std::uint32_t>(-1) ? kNone : match[open];
  };

  const std::size_t budget = std::max(kUseTreeMinBytes, kUseTreeBytesPerTextByte * t.size());
  std::size_t emitted = 0;
  auto emit = [&](std::string path) {
    if (path.size() > budget - emitted) return false;
    emitted += path.size();
    out.push_back(std::move(path));
    return true;
  };

  std::string prefix(text::trim(t.substr(0, top_open)));
  prefix.resize(strip_trailing_colons(prefix, prefix.size()));
  std::vector<UseGroup> groups;
  groups.push_back({top_close, top_close, top_open + 1, prefix.size(), prefix.find(kAs), {}});

  while (!groups.empty()) {
    UseGroup& g = groups.back();
    if (g.piece_start > g.inner_end) {
      prefix.resize(std::min(prefix.size(), g.prefix_len));
      prefix += g.restore;
      groups.pop_back();
      continue;
    }
    // The next piece: up to a top-level ',' or the end of the inner text.
    const std::size_t ps = g.piece_start;
    std::size_t pe = g.inner_end;
    std::size_t first_open = kNone;
    std::size_t last_close = kNone;
    bool last_piece = true;
    std::size_t p = ps;
    while (p < g.limit) {
      char ch = t[p];
      if (ch == ',') {
        pe = p;
        last_piece = false;
        break;
      }
      if (ch == '{') {
        if (first_open == kNone) first_open = p;
        std::size_t close = close_of(p);
        // Unclosed within the group: no top-level ',' follows.
        if (close == kNone || close >= g.limit) break;
        last_close = close;
        p = close + 1;
        continue;
      }
      if (ch == '}') last_close = p;
      ++p;
    }
    if (last_piece) {
      // The piece runs on past the scan; look at the rest directly.
      if (first_open == kNone) {
        std::size_t at = t.substr(p, pe - p).find('{');
        if (at != kNone) first_open = p + at;
      }
      std::size_t at = t.substr(ps, pe - ps).rfind('}');
      last_close = at == kNone ? kNone : ps + at;
    }
    g.piece_start = pe + 1;
    const std::string_view piece = text::trim(t.substr(ps, pe - ps));
    if (piece.empty()) continue;
    const std::size_t piece_at = static_cast<std::size_t>(piece.data() - t.data());

    if (first_open == kNone || last_close == kNone || last_close < first_open) {
      std::string path;
      if (g.prefix_as != kNone) {
        path = text::trim(std::string_view(prefix).substr(0, g.prefix_as));
      } else {
        std::size_t as = piece.find(kAs);
        path = prefix.substr(0, g.prefix_len);
        if (!path.empty()) path += "::";
        path += as == kNone ? piece : text::trim(piece.substr(0, as));
      }
      if (!emit(std::move(path))) return out;
      continue;
    }

    // A nested group: its prefix is ours, "::" and the piece's head.
    const std::size_t parent_len = g.prefix_len;
    const std::size_t parent_as = g.prefix_as;
    prefix.resize(parent_len);
    if (parent_len > 0) prefix += "::";
    prefix.append(t.substr(piece_at, first_open - piece_at));
    std::string_view trimmed = text::trim(prefix);
    std::size_t len = strip_trailing_colons(prefix, static_cast<std::size_t>(trimmed.data() - prefix.data()) + trimmed.size());
    std::string restore = len < parent_len ? prefix.substr(len, parent_len - len) : std::string();
    std::size_t as = kNone;
    if (parent_as != kNone) {
      if (parent_as + kAs.size() <= len) as = parent_as;
    } else if (len > parent_len) {
      as = std::string_view(prefix).substr(0, len).find(kAs, parent_len);
    }
    std::size_t close = close_of(first_open);
    groups.push_back({last_close, std::min(last_close, close), first_open + 1, len, as, std::move(restore)});
  }
  return out;
}

namespace {

// The Rust references of a tree: the walk's (or query's) matches, then, for
// a whole file, the qualified calls the text shows, then the calls in token
// trees and the uses of the file's constants.
void rust_references(bool by_query, bool whole_text, TSNode root, std::string_view text, ReferenceExtraction& out,
                     const PatternDriver* driver = nullptr) {
  ValueCandidates values;
  if (by_query) {
    const CompiledQuery* query = xref::reference_query(LanguageId::Rust);
    match_walk(xref::rust_combined_query(), query->pattern_count(), root, text, LanguageId::Rust, out, &values);
    if (whole_text) rust_qualified_call_scan(root, text, out.references);
    rust_token_tree_calls(root, text, out.references);
  } else {
    // The token trees come from the same walk.
    std::vector<ReferenceRecord> token_calls;
    static const TSSymbol kTokenTree = ts_language_symbol_for_name(
        grammar_for_language(LanguageId::Rust), "token_tree", 10, true);
    static const TSSymbol kMacroDefinition = ts_language_symbol_for_name(
        grammar_for_language(LanguageId::Rust), "macro_definition", 16, true);
    const xref::NodeHook hook{kTokenTree, kMacroDefinition, [&](TSNode before, TSNode child, TSNode next) {
                                if (auto word = token_tree_call_word(child, next, before, text))
                                  token_calls.push_back(make_record(child, ReferenceKind::Call, *word, std::nullopt));
                              }};
    pattern_walk(*xref::reference_patterns(LanguageId::Rust), xref::rust_value_pattern_start(), root, text,
                 LanguageId::Rust, out, &values, &hook, driver);
    if (whole_text) rust_qualified_call_scan(root, text, out.references);
    add_token_tree_calls(std::move(token_calls), out.references);
  }
  rust_value_pass(values, text, out.references);
}

ReferenceExtraction extract_by(bool by_query, TSNode root, std::string_view text, LanguageId language) {
  if (is_config_language(language)) {
    throw std::logic_error("config types are handled before extract_references");
  }
  ReferenceExtraction out;
  const xref::NodePatterns* patterns = by_query ? nullptr : xref::reference_patterns(language);
  const CompiledQuery* query = patterns != nullptr ? nullptr : xref::reference_query(language);
  if (patterns == nullptr && query == nullptr) return out;
  if (language != LanguageId::Rust) {
    if (patterns != nullptr) {
      pattern_walk(*patterns, static_cast<std::uint32_t>(patterns->pattern_count()), root, text, language, out, nullptr);
    } else {
      match_walk(*query, query->pattern_count(), root, text, language, out, nullptr);
    }
    return out;
  }
  rust_references(by_query, true, root, text, out);
  return out;
}

}  // namespace

ReferenceExtraction extract_references(TSNode root, std::string_view text, LanguageId language) {
  return extract_by(false, root, text, language);
}

ReferenceExtraction extract_references_by_query(TSNode root, std::string_view text, LanguageId language) {
  return extract_by(true, root, text, language);
}

std::optional<ReferenceExtraction> extract_references_below(TSNode root, TSNode node, std::string_view text,
                                                            LanguageId language) {
  if (language == LanguageId::Rust || is_config_language(language)) return std::nullopt;
  const xref::NodePatterns* patterns = xref::reference_patterns(language);
  if (patterns == nullptr) return std::nullopt;
  ReferenceExtraction out;
  const bool reached = xref::walk_patterns_below(root, node, text, *patterns, [&](const xref::PatternMatch& match) {
    std::array<std::optional<TSNode>, kSlotCount> slots{};
    for (std::size_t i = 0; i < kSlotCount; ++i) {
      if (!ts_node_is_null(match.slots[i])) slots[i] = match.slots[i];
    }
    handle_match(slots, text, language, out);
  });
  if (!reached) return std::nullopt;
  return out;
}

std::vector<SymbolRecord> extract_symbols_and_references(TSNode root, std::string_view text, LanguageId language,
                                                         ReferenceExtraction& references) {
  if (is_config_language(language)) {
    throw std::logic_error("config types are handled before extract_symbols_and_references");
  }
  references = ReferenceExtraction{};
  const xref::NodePatterns* patterns = xref::reference_patterns(language);
  if (patterns == nullptr) {
    references = extract_references(root, text, language);
    return extract_symbols(language, root, text);
  }
  std::vector<SymbolRecord> symbols;
  const PatternDriver driver = [&](const xref::NodePatterns& table,
                                   const std::function<void(const xref::PatternMatch&)>& on_match,
                                   const xref::NodeHook* hook) {
    xref::PatternFeed feed(table, text, on_match, hook);
    FeedScope scope(feed, root);
    symbols = extract_symbols(language, root, text);
    scope.finish();
  };
  if (language == LanguageId::Rust) {
    rust_references(false, true, root, text, references, &driver);
  } else {
    pattern_walk(*patterns, static_cast<std::uint32_t>(patterns->pattern_count()), root, text, language, references,
                 nullptr, nullptr, &driver);
  }
  return symbols;
}

ReferenceExtraction extract_rust_tree_references(TSNode root, std::string_view text) {
  ReferenceExtraction out;
  rust_references(false, false, root, text, out);
  return out;
}

}  // namespace tessarin::parsing

#include "parsing/extractor.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "common/release_storage.h"
#include "common/text.h"
#include "parsing/visible_children.h"

namespace tessarin::parsing {
namespace {

thread_local std::uint32_t tl_active_walks = 0;

// Room a walk leaves below itself for the work under the last level it
// enters (names, doc comments, the tree's own calls, a thrown error).
constexpr std::uintptr_t kStackReserveBytes = 256 * 1024;

// The lowest frame address at which this thread's walks still enter a level;
// 0 when the thread's stack is not known, and then the level count alone
// holds them. A sanitizer build's extractor frames are ten times a release
// build's, and 1024 levels of them outgrew a 3-4 MiB indexing thread.
std::uintptr_t stack_floor() {
  thread_local const std::uintptr_t floor = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t{0};
    void* low = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!known || size <= 2 * kStackReserveBytes) return std::uintptr_t{0};
    return reinterpret_cast<std::uintptr_t>(low) + kStackReserveBytes;
  }();
  return floor;
}

bool stack_has_room() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) > stack_floor();
}

// The thread's NodeFeed: the node it entered last, whether that node's
// children are being (or were) offered in order, and how many walks that do
// not feed it are in progress (nothing below them is offered).
struct FeedState {
  NodeFeed* feed = nullptr;
  TSNode top{};
  bool top_seen = false;
  std::uint32_t unfed = 0;
};
thread_local FeedState tl_feed;

// The children of each walk in progress, by nesting level. They let the doc
// search step back over siblings in constant time; ts_node_prev_sibling
// rescans the parent's children, which is quadratic over a long file. The
// levels' children sit back to back in one array of the thread's, each
// level's after its parent's: a file's walk grows it a few times instead of
// growing a list of its own at every level.
// The symbol is always filled; the field where the walk's NodeFeed asks.
using WalkChild = TessarinVisibleChild;

struct WalkFrame {
  TSNode parent{};
  std::size_t begin = 0;  // the first child's place in WalkFrames::children
  std::size_t count = 0;
  std::size_t current = 0;
  bool active = false;
};

// Room for every level the guard allows, of which only the levels a walk
// has reached are written: a thread's pages hold the few dozen frames its
// deepest file needed instead of a thousand zeroed ones (56 KiB resident
// in each pool thread for the session). Frames are made in order and never
// moved, so a walk keeps its own while the walks below it add theirs.
class WalkFrameRoom {
 public:
  // The frame of walk level `level` (from 1), made on first use.
  WalkFrame& at(std::uint32_t level) {
    while (made_ < level) new (room_.get() + std::size_t{made_++} * sizeof(WalkFrame)) WalkFrame{};
    return *slot(level);
  }
  // Null where no walk of this thread has reached `level`.
  const WalkFrame* reached(std::uint32_t level) const { return level <= made_ ? slot(level) : nullptr; }

 private:
  WalkFrame* slot(std::uint32_t level) const {
    return std::launder(reinterpret_cast<WalkFrame*>(room_.get() + std::size_t{level - 1} * sizeof(WalkFrame)));
  }
  static_assert(std::is_trivially_destructible_v<WalkFrame>);
  static_assert(alignof(WalkFrame) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  // Left unwritten: pages no frame reached are never made resident.
  std::unique_ptr<unsigned char[]> room_{new unsigned char[sizeof(WalkFrame) * WalkGuard::kMaxNestedWalks]};
  std::uint32_t made_ = 0;
};

struct WalkFrames {
  WalkFrameRoom frames;
  std::vector<WalkChild> children;
  const TSNode& child(const WalkFrame& f, std::size_t i) const { return children[f.begin + i].node; }
  bool offers(const WalkFrame& f, TSNode n) const {
    return f.active && f.current < f.count && ts_node_eq(child(f, f.current), n);
  }
};

WalkFrames& walk_frames() {
  thread_local WalkFrames frames;
  return frames;
}

// Previous sibling of `node` at position `index` of the innermost walk, or
// through the tree when `node` is not that walk's current child.
struct SiblingStepper {
  const WalkFrame* frame = nullptr;
  std::size_t index = 0;
  TSNode node;

  explicit SiblingStepper(TSNode n) : node(n) {
    // The innermost walks: an extractor may ask for the siblings of the
    // node's parent (a signature wrapped in another node).
    constexpr std::uint32_t kLevelsToCheck = 2;
    std::uint32_t level = tl_active_walks;
    const WalkFrames& all = walk_frames();
    for (std::uint32_t checked = 0; level > 0 && checked < kLevelsToCheck; --level, ++checked) {
      const WalkFrame* f = all.frames.reached(level);
      if (f != nullptr && all.offers(*f, n)) {
        frame = f;
        index = f->current;
        return;
      }
    }
  }

  TSNode prev() {
    if (frame != nullptr) {
      if (index == 0) return TSNode{};
      node = walk_frames().child(*frame, --index);
      return node;
    }
    node = ts_node_prev_sibling(node);
    return node;
  }
};

bool is_ascii_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view trim_start(std::string_view s) {
  auto trimmed = text::trim(s);
  if (trimmed.empty()) return {};
  return s.substr(static_cast<std::size_t>(trimmed.data() - s.data()));
}

bool kind_listed(std::string_view kind, std::span<const std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

bool starts_with_any(std::string_view s, std::span<const std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (s.substr(0, p.size()) == p) return true;
  }
  return false;
}

}  // namespace

// Start of the comments directly above `node`, per `style`.
std::optional<ByteRange> find_doc_range(TSNode node, const DocCommentStyle& style,
                                        std::string_view text) {
  if (style.comment_kinds.empty() && style.is_doc_comment == nullptr) return std::nullopt;
  std::uint32_t top = ts_node_start_byte(node);
  std::optional<ByteRange> range;
  SiblingStepper siblings(node);
  TSNode candidate = siblings.prev();
  while (!ts_node_is_null(candidate)) {
    bool exempt;
    if (kind_listed(ts_node_type(candidate), style.comment_kinds)) {
      exempt = !style.doc_prefixes.has_value();
    } else if (style.is_doc_comment != nullptr && style.is_doc_comment(candidate, text)) {
      exempt = true;
    } else {
      break;
    }
    std::uint32_t cand_start = std::min<std::uint32_t>(ts_node_start_byte(candidate), text.size());
    std::uint32_t cand_end = std::min<std::uint32_t>(ts_node_end_byte(candidate), text.size());
    std::uint32_t end = cand_end;
    while (end > cand_start && is_ascii_space(text[end - 1])) --end;
    std::uint32_t gap_end = std::max(end, std::min<std::uint32_t>(top, text.size()));
    auto line_feeds = std::count(text.begin() + end, text.begin() + gap_end, '\n');
    if (line_feeds > 1) break;
    if (!exempt) {
      if (!starts_with_any(trim_start(text.substr(cand_start, cand_end - cand_start)),
                           *style.doc_prefixes)) {
        break;
      }
    }
    if (!range) range = ByteRange{cand_start, ts_node_end_byte(candidate)};
    range->first = cand_start;
    top = cand_start;
    candidate = siblings.prev();
  }
  return range;
}

WalkGuard::WalkGuard() : entered_(tl_active_walks < kMaxNestedWalks && stack_has_room()) {
  if (entered_) ++tl_active_walks;
}

WalkGuard::~WalkGuard() {
  if (entered_ && tl_active_walks > 0) --tl_active_walks;
}

std::uint32_t WalkGuard::active() { return tl_active_walks; }

std::optional<SymbolKind> classify_node(std::span<const NodeKindRow> table,
                                        std::string_view node_kind) {
  for (const auto& row : table) {
    if (row.node_kind == node_kind) return row.kind;
  }
  return std::nullopt;
}

NodeKindTable::NodeKindTable(const TSLanguage* language, std::span<const NodeKindRow> rows) {
  std::uint32_t count = ts_language_symbol_count(language);
  kinds_.assign(count, kSymbolKindAbsent);
  for (std::uint32_t id = 0; id < count; ++id) {
    const char* name = ts_language_symbol_name(language, static_cast<TSSymbol>(id));
    if (name == nullptr) continue;
    if (auto kind = classify_node(rows, name)) kinds_[id] = static_cast<std::uint8_t>(*kind);
  }
}

namespace {

bool is_name_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A name is one line: macro-confused declarators can span several, and
// every answer lays names out one to a line. A qualified name broken at a
// "::" (`Klass::` on one line, `method(...)` on the next) is joined there
// instead, or it would lose the member it names.
void one_line_name(std::string& name) {
  std::size_t search_from = 0;
  while (true) {
    std::size_t cut = name.find_first_of("\r\n", search_from);
    if (cut == std::string::npos) return;
    std::size_t run_start = cut;
    while (run_start > 0 && is_name_blank(name[run_start - 1])) --run_start;
    std::size_t run_end = cut;
    while (run_end < name.size() && is_name_blank(name[run_end])) ++run_end;
    bool after_scope = run_start >= 2 && name.compare(run_start - 2, 2, "::") == 0;
    bool before_scope = name.compare(run_end, 2, "::") == 0;
    if (run_start > 0 && run_end < name.size() && (after_scope || before_scope)) {
      name.erase(run_start, run_end - run_start);
      search_from = run_start;
      continue;
    }
    name.resize(run_start);
    return;
  }
}

}  // namespace

void push_symbol_with_docs(TSNode node, std::string name, SymbolKind kind, std::uint32_t depth,
                           ExtractContext& ctx) {
  one_line_name(name);
  if (name.empty()) return;
  SymbolRecord rec;
  rec.name = std::move(name);
  rec.kind = kind;
  rec.depth = depth;
  rec.sort_order = ctx.sort_order++;
  rec.byte_start = ts_node_start_byte(node);
  rec.byte_end = ts_node_end_byte(node);
  rec.line_start = ts_node_start_point(node).row;
  rec.line_end = ts_node_end_point(node).row;
  rec.doc_range = find_doc_range(node, ctx.style, ctx.text);
  rec.item_range = ByteRange{rec.byte_start, rec.byte_end};
  ctx.symbols.push_back(std::move(rec));
}

void walk_child_nodes(TSNode node, std::string_view text, std::uint32_t depth,
                      std::uint32_t& sort_order, std::vector<SymbolRecord>& symbols,
                      std::optional<SymbolKind> kind, SymbolExtractor extractor) {
  FeedState& fs = tl_feed;
  const std::uint32_t count = ts_node_child_count(node);
  if (count == 0) {
    // Nothing below it to feed: the feed need not look for itself.
    if (fs.feed != nullptr && fs.unfed == 0 && !fs.top_seen && ts_node_eq(node, fs.top)) fs.top_seen = true;
    return;
  }
  WalkGuard guard;
  if (!guard.entered()) return;
  const bool fed = fs.feed != nullptr && fs.unfed == 0 && !fs.top_seen && ts_node_eq(node, fs.top);
  struct Unfed {
    FeedState& fs;
    bool counted;
    ~Unfed() {
      if (counted) --fs.unfed;
    }
  } unfed{fs, fs.feed != nullptr && !fed};
  if (unfed.counted) ++fs.unfed;
  std::uint32_t child_depth = kind.has_value() ? depth + 1 : depth;
  WalkFrames& all = walk_frames();
  WalkFrame& frame = all.frames.at(WalkGuard::active());
  std::vector<WalkChild>& children = all.children;
  frame.parent = node;
  frame.begin = children.size();
  // The outermost walk hands the array back (the threads keep none between
  // files, idle pool threads included); the others leave it as they found it.
  struct Deactivate {
    WalkFrames& all;
    WalkFrame& f;
    bool outermost;
    ~Deactivate() {
      f.active = false;
      f.count = 0;
      if (outermost) {
        common::release_storage(all.children);
      } else {
        all.children.resize(f.begin);
      }
    }
  } deactivate{all, frame, WalkGuard::active() == 1};
  TessarinFieldsWanted fields{TessarinFieldsWanted::TESSARIN_NO_FIELDS, nullptr, 0};
  const std::span<const std::uint8_t> wanted =
      fed ? fs.feed->fields_wanted_by_symbol() : std::span<const std::uint8_t>{};
  if (!wanted.empty()) {
    fields = {TessarinFieldsWanted::TESSARIN_FIELDS_BY_SYMBOL, wanted.data(),
              static_cast<std::uint32_t>(wanted.size())};
  } else if (fed) {
    fields.which = TessarinFieldsWanted::TESSARIN_ALL_FIELDS;
  }
  children.resize(frame.begin + count);
  children.resize(frame.begin + tessarin_visible_children(node, fields, &children[frame.begin], count));
  if (fed && wanted.empty()) {
    for (std::size_t i = frame.begin; i < children.size(); ++i)
      if (!fs.feed->wants_field(children[i].symbol)) children[i].field = 0;
  }
  frame.count = children.size() - frame.begin;
  frame.active = true;
  if (fed) fs.top_seen = true;
  for (std::size_t i = 0; i < frame.count; ++i) {
    frame.current = i;
    // By value: walks below grow the array, which may move it.
    const WalkChild c = children[frame.begin + i];
    if (fed) {
      fs.top = c.node;
      fs.top_seen = false;
      fs.feed->enter(c.node, c.symbol, c.field);
    }
    extractor(c.node, text, child_depth, sort_order, symbols);
    if (fed) fs.feed->leave(fs.top_seen);
  }
  if (fed) {
    fs.top = node;
    fs.top_seen = true;
  }
}

FeedScope::FeedScope(NodeFeed& feed, TSNode root) : feed_(feed), root_(root) {
  tl_feed = FeedState{&feed, root, false, 0};
  feed.enter(root, ts_node_symbol(root), 0);
}

void FeedScope::finish() {
  const bool seen = tl_feed.top_seen && ts_node_eq(tl_feed.top, root_);
  tl_feed = FeedState{};
  feed_.leave(seen);
}

FeedScope::~FeedScope() { tl_feed = FeedState{}; }

namespace {

// The innermost walk's child for `node` when that walk is offering it.
const WalkChild* offered(TSNode node) {
  const std::uint32_t level = tl_active_walks;
  if (level == 0) return nullptr;
  const WalkFrames& all = walk_frames();
  const WalkFrame* f = all.frames.reached(level);
  return f != nullptr && all.offers(*f, node) ? &all.children[f->begin + f->current] : nullptr;
}

}  // namespace

TSSymbol symbol_of(TSNode node) {
  if (const WalkChild* c = offered(node)) return c->symbol;
  return ts_node_symbol(node);
}

std::string_view node_kind(TSNode node) {
  // A symbol's public form has its name (the runtime maps a symbol to the
  // first of its name and kind).
  if (const WalkChild* c = offered(node)) return ts_language_symbol_name(ts_tree_language(node.tree), c->symbol);
  return ts_node_type(node);
}

TSNode parent_of(TSNode node) {
  // The walks in progress know the parents of the nodes they offer; a few
  // levels cover a parent and grandparent test.
  constexpr std::uint32_t kLevelsToCheck = 4;
  std::uint32_t level = tl_active_walks;
  const WalkFrames& all = walk_frames();
  for (std::uint32_t checked = 0; level > 0 && checked < kLevelsToCheck; --level, ++checked) {
    const WalkFrame* f = all.frames.reached(level);
    if (f != nullptr && all.offers(*f, node)) return f->parent;
  }
  return ts_node_parent(node);
}

TSNode next_named_sibling_of(TSNode node) {
  auto wanted = [](TSNode n) {
    return ts_node_is_named(n) && std::string_view(ts_node_type(n)).find("comment") == std::string_view::npos;
  };
  constexpr std::uint32_t kLevelsToCheck = 4;
  std::uint32_t level = tl_active_walks;
  const WalkFrames& all = walk_frames();
  for (std::uint32_t checked = 0; level > 0 && checked < kLevelsToCheck; --level, ++checked) {
    const WalkFrame* f = all.frames.reached(level);
    if (f != nullptr && all.offers(*f, node)) {
      for (std::size_t i = f->current + 1; i < f->count; ++i) {
        if (wanted(all.child(*f, i))) return all.child(*f, i);
      }
      return TSNode{};
    }
  }
  TSNode next = ts_node_next_named_sibling(node);
  while (!ts_node_is_null(next) && !wanted(next)) next = ts_node_next_named_sibling(next);
  return next;
}

std::optional<std::string> child_text_by_kind(TSNode node, std::string_view text,
                                              std::span<const std::string_view> kinds) {
  std::uint32_t n = ts_node_child_count(node);
  std::optional<std::string> result;
  if (n == 0) return result;
  // A cursor of its own per thread: this is also called outside walks.
  struct ThreadCursor {
    TSTreeCursor cursor;
    explicit ThreadCursor(TSNode n) : cursor(ts_tree_cursor_new(n)) {}
    ~ThreadCursor() { ts_tree_cursor_delete(&cursor); }
  };
  thread_local ThreadCursor cached(node);
  TSTreeCursor& cursor = cached.cursor;
  ts_tree_cursor_reset(&cursor, node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      if (kind_listed(ts_node_type(child), kinds)) {
        result = node_text_utf8(child, text);
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  return result;
}

std::optional<std::string> child_text_by_kind(TSNode node, std::string_view text,
                                              std::initializer_list<std::string_view> kinds) {
  return child_text_by_kind(node, text, std::span<const std::string_view>(kinds.begin(), kinds.size()));
}

std::string_view node_text(TSNode node, std::string_view text) {
  std::size_t start = std::min<std::size_t>(ts_node_start_byte(node), text.size());
  std::size_t end = std::min<std::size_t>(ts_node_end_byte(node), text.size());
  if (end < start) end = start;
  return text.substr(start, end - start);
}

std::string node_text_utf8(TSNode node, std::string_view text) {
  auto s = node_text(node, text);
  if (!text::is_valid_utf8(s)) return {};
  return std::string(s);
}

}  // namespace tessarin::parsing

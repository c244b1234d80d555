#include "parsing/reparse_scope.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "parsing/parse.h"

namespace tessarin::parsing {

namespace {

// Small texts parse fast enough; keeping their trees would only churn the
// kept large ones (a Rust file's macro bodies, a structural pattern).
constexpr std::size_t kKeepFromBytes = 64 * 1024;

// The texts the scope's lines may keep in all: a batch over many large
// files lets its oldest lines go past this (their files parse once more).
constexpr std::size_t kKeptTextBudget = std::size_t{32} << 20;

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

struct KeptTree {
  std::string text;
  std::unique_ptr<TSTree, TreeDeleter> tree;
};

// One file's texts as an edit goes: its latest tree and the one it
// replaced. A batch keeps one line for each large file it parses.
struct KeptLine {
  const TSLanguage* language = nullptr;
  KeptTree now;
  KeptTree was;
  std::uint64_t used = 0;
};

struct Kept {
  std::vector<KeptLine> lines;
  std::uint64_t clock = 0;
};

thread_local Kept* active = nullptr;

std::atomic<std::uint64_t> full_parses{0};
std::atomic<std::uint64_t> incremental_parses{0};
std::atomic<std::uint64_t> reused_trees{0};

TSPoint point_at(std::string_view text, std::size_t from, TSPoint at, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (text[i] == '\n') {
      ++at.row;
      at.column = 0;
    } else {
      ++at.column;
    }
  }
  return at;
}

}  // namespace

TSInputEdit edit_between(std::string_view before, std::string_view after) {
  const std::size_t shorter = std::min(before.size(), after.size());
  std::size_t prefix = std::mismatch(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(shorter),
                                     after.begin())
                           .first -
                       before.begin();
  std::size_t suffix = 0;
  while (suffix < shorter - prefix && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) ++suffix;
  TSInputEdit e{};
  e.start_byte = static_cast<std::uint32_t>(prefix);
  e.old_end_byte = static_cast<std::uint32_t>(before.size() - suffix);
  e.new_end_byte = static_cast<std::uint32_t>(after.size() - suffix);
  e.start_point = point_at(before, 0, TSPoint{0, 0}, prefix);
  e.old_end_point = point_at(before, prefix, e.start_point, e.old_end_byte);
  e.new_end_point = point_at(after, prefix, e.start_point, e.new_end_byte);
  return e;
}

ReparseScope::ReparseScope() : owner_(active == nullptr) {
  if (owner_) active = new Kept();
}

ReparseScope::~ReparseScope() {
  if (!owner_) return;
  delete active;
  active = nullptr;
}

bool reparse_scope_active() { return active != nullptr; }

bool holds_tree_of(const TSLanguage* language, std::string_view text) {
  if (active == nullptr || language == nullptr) return false;
  return std::any_of(active->lines.begin(), active->lines.end(), [&](const KeptLine& l) {
    return l.language == language && ((l.now.tree && l.now.text == text) || (l.was.tree && l.was.text == text));
  });
}

namespace {

// The line whose latest text `text` is, or the one a small edit away from
// it (the smallest such edit); none when every kept text of the grammar is
// another file or most of it changed.
struct Nearest {
  KeptLine* line = nullptr;
  bool same = false;
  TSInputEdit edit{};
};

Nearest nearest_line(const TSLanguage* language, std::string_view text) {
  Nearest best;
  std::uint64_t best_changed = UINT64_MAX;
  for (KeptLine& l : active->lines) {
    if (l.language != language || !l.now.tree) continue;
    if (l.now.text == text) return Nearest{&l, true, {}};
    const TSInputEdit edit = edit_between(l.now.text, text);
    const std::uint64_t changed =
        std::uint64_t{edit.old_end_byte - edit.start_byte} + (edit.new_end_byte - edit.start_byte);
    // A change of most of the file gains nothing from the old tree.
    if (changed <= text.size() && changed < best_changed) {
      best_changed = changed;
      best = Nearest{&l, false, edit};
    }
  }
  return best;
}

// Drops the least recently used lines, never `keep`, while the kept texts
// exceed the budget.
void trim_lines(const KeptLine* keep) {
  for (;;) {
    std::size_t bytes = 0;
    auto oldest = active->lines.end();
    for (auto it = active->lines.begin(); it != active->lines.end(); ++it) {
      bytes += it->now.text.size() + it->was.text.size();
      if (&*it != keep && (oldest == active->lines.end() || it->used < oldest->used)) oldest = it;
    }
    if (bytes <= kKeptTextBudget || oldest == active->lines.end()) return;
    active->lines.erase(oldest);
  }
}

}  // namespace

TSTree* parse_reusing(TSParser* parser, std::string_view text, std::chrono::nanoseconds budget, bool& stopped,
                      std::uint64_t cpu_now_ns) {
  stopped = false;
  if (active == nullptr || text.size() < kKeepFromBytes || text.size() > UINT32_MAX) {
    full_parses.fetch_add(1, std::memory_order_relaxed);
    return parse_with_budget(parser, text, budget, stopped, nullptr, cpu_now_ns);
  }
  const TSLanguage* language = ts_parser_language(parser);
  Nearest near = nearest_line(language, text);
  if (near.same) {
    near.line->used = ++active->clock;
    reused_trees.fetch_add(1, std::memory_order_relaxed);
    return ts_tree_copy(near.line->now.tree.get());
  }
  TSTree* tree = nullptr;
  if (near.line != nullptr) {
    std::unique_ptr<TSTree, TreeDeleter> old(ts_tree_copy(near.line->now.tree.get()));
    ts_tree_edit(old.get(), &near.edit);
    incremental_parses.fetch_add(1, std::memory_order_relaxed);
    tree = parse_with_budget(parser, text, budget, stopped, old.get(), cpu_now_ns);
  }
  if (tree == nullptr && !stopped) {
    full_parses.fetch_add(1, std::memory_order_relaxed);
    tree = parse_with_budget(parser, text, budget, stopped);
    // Parsed from scratch: another file, or most of this one rewritten.
    near.line = nullptr;
  }
  if (tree == nullptr) return nullptr;
  KeptLine* line = near.line;
  if (line == nullptr) {
    line = &active->lines.emplace_back();
    line->language = language;
  } else {
    // The text before the edit and its tree stay for the re-extraction of
    // what the edit changed.
    line->was = std::move(line->now);
  }
  line->now.text.assign(text);
  line->now.tree.reset(ts_tree_copy(tree));
  line->used = ++active->clock;
  trim_lines(line);
  return tree;
}

std::optional<KeptEdit> kept_edit(const TSLanguage* language, std::string_view before, std::string_view after) {
  if (active == nullptr || language == nullptr || before == after) return std::nullopt;
  if (before.size() < kKeepFromBytes || after.size() < kKeepFromBytes) return std::nullopt;
  // The edit read both texts already, in either order.
  auto find = [&]() -> std::optional<KeptEdit> {
    for (KeptLine& l : active->lines) {
      if (l.language != language || !l.now.tree || !l.was.tree) continue;
      if (l.was.text == before && l.now.text == after) return KeptEdit{l.was.tree.get(), l.now.tree.get()};
      if (l.now.text == before && l.was.text == after) return KeptEdit{l.now.tree.get(), l.was.tree.get()};
    }
    return std::nullopt;
  };
  if (auto found = find()) return found;
  // Otherwise a kept tree is brought to `before` and then to `after`: each
  // parse after the first starts from the tree before it.
  struct ParserDeleter {
    void operator()(TSParser* p) const { ts_parser_delete(p); }
  };
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), language)) return std::nullopt;
  const Nearest at_before = nearest_line(language, before);
  for (std::string_view text : {before, after}) {
    if (text == before && at_before.same) continue;
    bool stopped = false;
    std::unique_ptr<TSTree, TreeDeleter> tree(parse_reusing(parser.get(), text, kParseBudget, stopped));
    if (!tree) return std::nullopt;
  }
  return find();
}

ReparseCounts reparse_counts() {
  return ReparseCounts{full_parses.load(), incremental_parses.load(), reused_trees.load()};
}

}  // namespace tessarin::parsing

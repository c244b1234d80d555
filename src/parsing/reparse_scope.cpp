#include "parsing/reparse_scope.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "parsing/parse.h"

namespace tessarin::parsing {

namespace {

// Small texts parse fast enough; keeping their trees would only churn the
// kept large one (a Rust file's macro bodies, a structural pattern).
constexpr std::size_t kKeepFromBytes = 64 * 1024;

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

struct KeptTree {
  const TSLanguage* language = nullptr;
  std::string text;
  std::unique_ptr<TSTree, TreeDeleter> tree;
};

struct Kept {
  std::vector<KeptTree> trees;     // one per grammar
  std::vector<KeptTree> previous;  // the tree each one replaced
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
  auto holds = [&](const std::vector<KeptTree>& kept) {
    return std::any_of(kept.begin(), kept.end(),
                       [&](const KeptTree& k) { return k.language == language && k.tree && k.text == text; });
  };
  return holds(active->trees) || holds(active->previous);
}

TSTree* parse_reusing(TSParser* parser, std::string_view text, std::chrono::nanoseconds budget, bool& stopped,
                      std::uint64_t cpu_now_ns) {
  stopped = false;
  if (active == nullptr || text.size() < kKeepFromBytes || text.size() > UINT32_MAX) {
    full_parses.fetch_add(1, std::memory_order_relaxed);
    return parse_with_budget(parser, text, budget, stopped, nullptr, cpu_now_ns);
  }
  const TSLanguage* language = ts_parser_language(parser);
  auto kept = std::find_if(active->trees.begin(), active->trees.end(),
                           [&](const KeptTree& k) { return k.language == language; });
  TSTree* tree = nullptr;
  if (kept != active->trees.end() && kept->text == text) {
    reused_trees.fetch_add(1, std::memory_order_relaxed);
    return ts_tree_copy(kept->tree.get());
  }
  if (kept != active->trees.end()) {
    const TSInputEdit edit = edit_between(kept->text, text);
    // A change of most of the file gains nothing from the old tree.
    if (std::uint64_t{edit.old_end_byte - edit.start_byte} + (edit.new_end_byte - edit.start_byte) <= text.size()) {
      std::unique_ptr<TSTree, TreeDeleter> old(ts_tree_copy(kept->tree.get()));
      ts_tree_edit(old.get(), &edit);
      incremental_parses.fetch_add(1, std::memory_order_relaxed);
      tree = parse_with_budget(parser, text, budget, stopped, old.get(), cpu_now_ns);
    }
  }
  if (tree == nullptr && !stopped) {
    full_parses.fetch_add(1, std::memory_order_relaxed);
    tree = parse_with_budget(parser, text, budget, stopped);
  }
  if (tree == nullptr) return nullptr;
  if (kept == active->trees.end()) {
    kept = active->trees.insert(active->trees.end(), KeptTree{language, {}, nullptr});
  } else {
    // The text before the edit and its tree stay for the re-extraction of
    // what the edit changed.
    auto before = std::find_if(active->previous.begin(), active->previous.end(),
                               [&](const KeptTree& k) { return k.language == language; });
    if (before == active->previous.end())
      before = active->previous.insert(active->previous.end(), KeptTree{language, {}, nullptr});
    before->text = std::move(kept->text);
    before->tree = std::move(kept->tree);
  }
  kept->text.assign(text);
  kept->tree.reset(ts_tree_copy(tree));
  return tree;
}

std::optional<KeptEdit> kept_edit(const TSLanguage* language, std::string_view before, std::string_view after) {
  if (active == nullptr || language == nullptr || before == after) return std::nullopt;
  if (before.size() < kKeepFromBytes || after.size() < kKeepFromBytes) return std::nullopt;
  auto is_language = [&](const KeptTree& k) { return k.language == language; };
  auto find = [&] {
    auto now = std::find_if(active->trees.begin(), active->trees.end(), is_language);
    auto was = std::find_if(active->previous.begin(), active->previous.end(), is_language);
    const KeptTree* n = now != active->trees.end() && now->tree ? &*now : nullptr;
    const KeptTree* w = was != active->previous.end() && was->tree ? &*was : nullptr;
    return std::pair{n, w};
  };
  auto [now, was] = find();
  // The edit read both texts already, in either order.
  if (now != nullptr && was != nullptr) {
    if (was->text == before && now->text == after) return KeptEdit{was->tree.get(), now->tree.get()};
    if (now->text == before && was->text == after) return KeptEdit{now->tree.get(), was->tree.get()};
  }
  // Otherwise the kept tree is brought to `before` and then to `after`:
  // each parse after the first starts from the tree before it.
  struct ParserDeleter {
    void operator()(TSParser* p) const { ts_parser_delete(p); }
  };
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), language)) return std::nullopt;
  for (std::string_view text : {before, after}) {
    if (text == before && now != nullptr && now->text == before) continue;
    bool stopped = false;
    std::unique_ptr<TSTree, TreeDeleter> tree(parse_reusing(parser.get(), text, kParseBudget, stopped));
    if (!tree) return std::nullopt;
  }
  std::tie(now, was) = find();
  if (now == nullptr || was == nullptr || was->text != before || now->text != after) return std::nullopt;
  return KeptEdit{was->tree.get(), now->tree.get()};
}

ReparseCounts reparse_counts() {
  return ReparseCounts{full_parses.load(), incremental_parses.load(), reused_trees.load()};
}

}  // namespace tessarin::parsing

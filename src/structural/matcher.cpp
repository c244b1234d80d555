#include "structural/matcher.h"

#include <algorithm>

namespace tessarin::structural {

namespace {

using Kind = PatternNode::Kind;

// States of one sibling-list match with runs: 16 MiB of bits at most.
constexpr std::uint64_t kMaxStates = std::uint64_t{1} << 27;
// How often the caller's stop test is polled, in matching steps.
constexpr std::uint32_t kStepsPerPoll = 256;

// The meta-variable names (not wildcards) anywhere in `p`.
void collect_names(const PatternNode& p, std::vector<std::string_view>& out) {
  if (p.kind != Kind::Node) {
    if (!p.wildcard) out.push_back(p.meta_name);
    return;
  }
  for (const PatternNode& c : p.children) collect_names(c, out);
}

struct Binding {
  std::string_view name;
  bool run = false;
  std::uint32_t pos = 0;  // start byte: captures are listed in source order
  TSNode node{};          // one node
  // A run: a view into the sibling list being matched, copied into `nodes`
  // once that list's match has succeeded (the list then goes away).
  const std::vector<TSNode>* siblings = nullptr;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<TSNode> nodes;
};

class Attempt {
 public:
  Attempt(const SyntaxDocument& doc, const std::function<bool()>& should_stop)
      : doc_(doc), should_stop_(should_stop), cursor_(ts_tree_cursor_new(doc.root())) {}
  ~Attempt() { ts_tree_cursor_delete(&cursor_); }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  void reset() { env_.clear(); }
  bool stopped() const { return stopped_; }

  // Recursion follows the pattern, whose depth compilation bounds.
  bool match_node(const PatternNode& p, TSNode t) {
    if (!step()) return false;
    switch (p.kind) {
      case Kind::Single:
        return ts_node_is_named(t) && bind_single(p, t);
      case Kind::Run: {
        // A run standing alone (the whole pattern) takes one node.
        if (!ts_node_is_named(t)) return false;
        const std::vector<TSNode> one{t};
        if (!bind_run(p, one, 0, 1, ts_node_start_byte(t))) return false;
        materialize(one);
        return true;
      }
      case Kind::Node:
        break;
    }
    if (ts_node_symbol(t) != p.symbol || ts_node_is_named(t) != p.named) return false;
    if (p.leaf) return doc_.text_of(t) == p.text;
    return match_children(p, t);
  }

  std::vector<StructuralCapture> captures() const {
    std::vector<const Binding*> singles;
    std::vector<const Binding*> runs;
    for (const Binding& b : env_) (b.run ? runs : singles).push_back(&b);
    auto by_pos = [](const Binding* a, const Binding* b) { return a->pos < b->pos; };
    std::stable_sort(singles.begin(), singles.end(), by_pos);
    std::stable_sort(runs.begin(), runs.end(), by_pos);
    std::vector<StructuralCapture> out;
    out.reserve(env_.size());
    for (const auto* group : {&singles, &runs}) {
      for (const Binding* b : *group) out.push_back({std::string(b->name), text_of(*b)});
    }
    return out;
  }

 private:
  // Counts one unit of work; false once the caller's stop test said stop
  // (every match attempt then fails at once, unwinding the search).
  bool step() {
    if (stopped_) return false;
    if (++steps_ % kStepsPerPoll == 0 && should_stop_ && should_stop_()) stopped_ = true;
    return !stopped_;
  }

  bool any_bound(const std::vector<std::string_view>& names) const {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return bound(n) != nullptr; });
  }

  std::vector<TSNode> children_of(TSNode t) {
    std::vector<TSNode> out;
    ts_tree_cursor_reset(&cursor_, t);
    if (!ts_tree_cursor_goto_first_child(&cursor_)) return out;
    do {
      const TSNode c = ts_tree_cursor_current_node(&cursor_);
      if (!ts_node_is_extra(c) && !ts_node_is_missing(c)) out.push_back(c);
    } while (ts_tree_cursor_goto_next_sibling(&cursor_));
    return out;
  }

  bool match_children(const PatternNode& p, TSNode t) {
    const std::vector<TSNode> kids = children_of(t);
    const auto& pats = p.children;
    if (!p.has_runs) {
      if (kids.size() != pats.size()) return false;
      for (std::size_t i = 0; i < pats.size(); ++i) {
        if (!match_node(pats[i], kids[i])) return false;
      }
      return true;
    }
    // Runs: a search over (pattern child, target child) states with an
    // explicit stack, shortest runs first. A failed state is remembered, and
    // looked up, only when none of the names its pattern children use is
    // bound on entry: then every visit of it runs the same search.
    const std::size_t P = pats.size();
    const std::size_t T = kids.size();
    std::vector<std::size_t> need(P + 1, 0);  // non-run pattern children from i on
    for (std::size_t i = P; i-- > 0;) need[i] = need[i + 1] + (pats[i].kind == Kind::Run ? 0 : 1);
    if (need[0] > T) return false;
    // One bit per state; a list pair too large for that is no match.
    const std::uint64_t states = static_cast<std::uint64_t>(P + 1) * (T + 1);
    if (states > kMaxStates) return false;
    std::vector<bool> failed(static_cast<std::size_t>(states), false);
    std::vector<std::vector<std::string_view>> names_from(P + 1);  // names in pats[i..P)
    for (std::size_t i = P; i-- > 0;) {
      names_from[i] = names_from[i + 1];
      collect_names(pats[i], names_from[i]);
    }
    const std::uint32_t end_pos = ts_node_end_byte(t);
    struct Frame {
      std::size_t i;
      std::size_t j;
      std::size_t k = 0;  // a run's next end
      std::size_t mark = 0;
      bool entered = false;
      bool memo = false;  // its failure may be remembered
    };
    std::vector<Frame> stack;
    stack.push_back({0, 0});
    // Binds the run of the top frame to the next end that works and enters
    // the state after it; false when no end is left.
    auto advance_run = [&](Frame& f) -> bool {
      while (f.k <= T && T - f.k >= need[f.i + 1] && step()) {
        const std::uint32_t pos = f.j < T ? ts_node_start_byte(kids[f.j]) : end_pos;
        if (bind_run(pats[f.i], kids, f.j, f.k, pos)) {
          const std::size_t k = f.k;
          const std::size_t i = f.i;
          stack.push_back({i + 1, k});
          return true;
        }
        env_.resize(f.mark);
        ++f.k;
      }
      return false;
    };
    while (!stack.empty()) {
      Frame& f = stack.back();
      bool ok = false;
      if (!step()) return false;
      if (!f.entered) {
        f.entered = true;
        f.mark = env_.size();
        f.memo = f.i < P && !any_bound(names_from[f.i]);
        if (f.i == P) {
          if (f.j == T) {
            materialize(kids);
            return true;
          }
        } else if (T - f.j >= need[f.i] && !(f.memo && failed[f.i * (T + 1) + f.j])) {
          if (pats[f.i].kind == Kind::Run) {
            f.k = f.j;
            ok = advance_run(f);
          } else if (f.j < T && match_node(pats[f.i], kids[f.j])) {
            const std::size_t i = f.i;
            const std::size_t j = f.j;
            stack.push_back({i + 1, j + 1});
            ok = true;
          }
        }
      } else {
        // The state after this one failed.
        env_.resize(f.mark);
        if (pats[f.i].kind == Kind::Run) {
          ++f.k;
          ok = advance_run(f);
        }
      }
      if (ok) continue;
      Frame& done = stack.back();
      if (done.memo && !stopped_) failed[done.i * (T + 1) + done.j] = true;
      env_.resize(done.mark);
      stack.pop_back();
    }
    return false;
  }

  const Binding* bound(std::string_view name) const {
    for (const Binding& b : env_) {
      if (b.name == name) return &b;
    }
    return nullptr;
  }

  bool bind_single(const PatternNode& p, TSNode t) {
    if (p.wildcard) return true;
    if (const Binding* b = bound(p.meta_name)) return text_of(*b) == doc_.text_of(t);
    Binding b;
    b.name = p.meta_name;
    b.pos = ts_node_start_byte(t);
    b.node = t;
    env_.push_back(std::move(b));
    return true;
  }

  bool bind_run(const PatternNode& p, const std::vector<TSNode>& siblings, std::size_t begin, std::size_t end,
                std::uint32_t pos) {
    if (p.wildcard) return true;
    Binding b;
    b.name = p.meta_name;
    b.run = true;
    b.pos = pos;
    b.siblings = &siblings;
    b.begin = begin;
    b.end = end;
    if (const Binding* earlier = bound(p.meta_name)) return text_of(*earlier) == text_of(b);
    env_.push_back(std::move(b));
    return true;
  }

  void materialize(const std::vector<TSNode>& siblings) {
    for (Binding& b : env_) {
      if (b.siblings != &siblings) continue;
      b.nodes.assign(siblings.begin() + static_cast<std::ptrdiff_t>(b.begin),
                     siblings.begin() + static_cast<std::ptrdiff_t>(b.end));
      b.siblings = nullptr;
    }
  }

  std::string text_of(const Binding& b) const {
    if (!b.run) return std::string(doc_.text_of(b.node));
    std::string out;
    auto add = [&](TSNode n) {
      if (!ts_node_is_named(n)) return;
      if (!out.empty()) out += ", ";
      out += doc_.text_of(n);
    };
    if (b.siblings != nullptr) {
      for (std::size_t i = b.begin; i < b.end; ++i) add((*b.siblings)[i]);
    } else {
      for (TSNode n : b.nodes) add(n);
    }
    return out;
  }

  const SyntaxDocument& doc_;
  const std::function<bool()>& should_stop_;
  std::uint64_t steps_ = 0;
  bool stopped_ = false;
  TSTreeCursor cursor_;
  std::vector<Binding> env_;
};

bool may_match(const PatternNode& p, TSNode t) {
  if (p.kind != Kind::Node) return ts_node_is_named(t);
  return ts_node_symbol(t) == p.symbol;
}

}  // namespace

MatchEnd find_matches(const Pattern& pattern, const SyntaxDocument& document,
                      const std::function<bool(StructuralMatch&&)>& on_match,
                      const std::function<bool()>& should_stop) {
  const PatternNode& goal = pattern.root();
  Attempt attempt(document, should_stop);
  TSTreeCursor cursor = ts_tree_cursor_new(document.root());
  MatchEnd end = MatchEnd::Complete;
  for (;;) {
    const TSNode n = ts_tree_cursor_current_node(&cursor);
    if (may_match(goal, n)) {
      attempt.reset();
      const bool matched = attempt.match_node(goal, n);
      if (attempt.stopped()) {
        end = MatchEnd::Stopped;
        break;
      }
      if (matched) {
        StructuralMatch m;
        m.text = document.text_of(n);
        m.captures = attempt.captures();
        m.start_byte = ts_node_start_byte(n);
        m.end_byte = ts_node_end_byte(n);
        const TSPoint at = ts_node_start_point(n);
        m.start_row = at.row;
        m.start_column = at.column;
        if (!on_match(std::move(m))) break;
      }
    }
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool more = false;
    while (!(more = ts_tree_cursor_goto_next_sibling(&cursor))) {
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!more) break;
  }
  ts_tree_cursor_delete(&cursor);
  return end;
}

std::vector<StructuralMatch> find_all_matches(const Pattern& pattern, const SyntaxDocument& document) {
  std::vector<StructuralMatch> out;
  find_matches(pattern, document, [&](StructuralMatch&& m) {
    out.push_back(std::move(m));
    return true;
  });
  return out;
}

}  // namespace tessarin::structural

/*
 * Turns a glob pattern into an automaton and runs paths through it. Glob::compile decodes the
 * pattern to code points, lets GlobCompiler::parse build a sequence of items, and then has
 * GlobCompiler::build turn that sequence into linked states. Parsing and building must use the
 * same compiler object, because class items only hold indexes into the list it collects.
 * Glob::matches then keeps a set of live states and moves the whole set one code point at a time,
 * so its work is bounded by path length times the number of states and transitions.
 */
#include "live_index/search/glob.h"

#include <fmt/format.h>

#include <optional>

#include "common/text.h"

namespace tessarin::live_index::search {

namespace {

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(text::next_code_point(s, i));
  return out;
}

std::string utf8(char32_t c) {
  std::string out;
  text::append_utf8(out, c);
  return out;
}

struct Item {
  enum class Kind { Literal, One, Run, Class, RecursivePrefix, Alternatives } kind;
  char32_t cp = 0;
  bool crosses_slash = false;  // One, Run
  std::uint32_t cls = 0;
  std::vector<std::vector<Item>> alternatives;
};
using Sequence = std::vector<Item>;

}  // namespace

class GlobCompiler {
 public:
  GlobCompiler(std::u32string pattern, GlobMode mode) : p_(std::move(pattern)), mode_(mode) {}

  // Fills `top` and returns nothing, or returns the error text at the first fault. Items go
  // through `current`, which points at `top` or, inside braces, at the alternative being read.
  std::optional<std::string> parse(Sequence& top) {
    std::vector<Sequence> alternatives;
    bool in_group = false;
    Sequence* current = &top;
    while (i_ < p_.size()) {
      const char32_t c = p_[i_];
      if (c == '*') {
        if (auto e = parse_star(*current, in_group)) return e;
      } else if (c == '?') {
        ++i_;
        current->push_back({Item::Kind::One, 0, mode_ == GlobMode::Path});
      } else if (c == '[') {
        if (auto e = parse_class(*current)) return e;
      } else if (c == '{') {
        if (in_group) return "nested alternate groups are not allowed";
        ++i_;
        in_group = true;
        group_at_boundary_ = top.empty() || (top.back().kind == Item::Kind::Literal && top.back().cp == '/') ||
                             top.back().kind == Item::Kind::RecursivePrefix;
        alternatives.assign(1, Sequence{});
        current = &alternatives.back();
      } else if (c == ',' && in_group) {
        ++i_;
        alternatives.emplace_back();
        // Adding an alternative can reallocate the vector, so the pointer has to be taken again.
        current = &alternatives.back();
      } else if (c == '}') {
        if (!in_group) return "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)";
        ++i_;
        in_group = false;
        Item group{Item::Kind::Alternatives};
        for (auto& alt : alternatives) {
          // "{a,,b}" keeps two alternatives, while "{}" and "{,}" keep none and compile to the
          // empty text.
          if (!alt.empty()) group.alternatives.push_back(std::move(alt));
        }
        alternatives.clear();
        top.push_back(std::move(group));
        current = &top;
      } else {
        // A "," outside a group and a stray "]" also end up here as ordinary characters.
        ++i_;
        current->push_back({Item::Kind::Literal, c});
      }
    }
    if (in_group) return "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
    return std::nullopt;
  }

  // The Match state comes first because compile() needs a target for the last item. "a*" gives 0
  // Match, 1 Split, 2 the wildcard looping to 1, and 3 Char 'a', which is the start.
  Glob build(const Sequence& top) {
    Glob g;
    glob_ = &g;
    const std::uint32_t match = add({Glob::State::Op::Match});
    g.start_ = compile(top, match);
    g.classes_ = std::move(classes_);
    return g;
  }

 private:
  std::optional<std::string> parse_star(Sequence& seq, bool in_group) {
    // A group's alternative starts a component only where the group does.
    const bool at_start = seq.empty() && (!in_group || group_at_boundary_);
    // What precedes the star: 0 for nothing, the character of a literal, "/" for a recursive
    // prefix, and 1 for other items, which can never pass as a slash.
    char32_t prev = 0;
    if (!seq.empty()) {
      const Item& last = seq.back();
      prev = last.kind == Item::Kind::Literal ? last.cp : last.kind == Item::Kind::RecursivePrefix ? U'/' : 1;
    }
    ++i_;
    if (i_ >= p_.size() || p_[i_] != '*') {
      seq.push_back({Item::Kind::Run, 0, mode_ == GlobMode::Path});
      return std::nullopt;
    }
    if (mode_ == GlobMode::Path) {
      while (i_ < p_.size() && p_[i_] == '*') ++i_;
      seq.push_back({Item::Kind::Run, 0, true});
      return std::nullopt;
    }
    ++i_;  // the second '*'
    const bool ends_here = i_ >= p_.size() || (in_group && (p_[i_] == ',' || p_[i_] == '}'));
    const bool before_slash = i_ < p_.size() && p_[i_] == '/';
    if ((!at_start && prev != '/') || (!ends_here && !before_slash)) {
      return "invalid use of **; must be one path component";
    }
    if (before_slash) {
      ++i_;
      seq.push_back({Item::Kind::RecursivePrefix});
    } else {
      seq.push_back({Item::Kind::Run, 0, true});
    }
    return std::nullopt;
  }

  std::optional<std::string> parse_class(Sequence& seq) {
    std::size_t j = i_ + 1;
    Glob::Class cls;
    if (j < p_.size() && (p_[j] == '!' || p_[j] == '^')) {
      cls.negated = true;
      ++j;
    }
    bool first = true;
    for (;;) {
      if (j >= p_.size()) return "unclosed character class; missing ']'";
      const char32_t c = p_[j];
      // A "]" right after "[" or "[!" is a member, not the end: "[]a]" matches "]" or "a", and
      // "[]" is unclosed.
      if (c == ']' && !first) {
        ++j;
        break;
      }
      first = false;
      // A "-" just before the closing bracket is no range: "[a-]" lists "a" and "-", while "[a-c]"
      // stores the single pair a to c.
      if (j + 2 < p_.size() && p_[j + 1] == '-' && p_[j + 2] != ']') {
        const char32_t hi = p_[j + 2];
        if (c > hi) return fmt::format("invalid range; '{}' > '{}'", utf8(c), utf8(hi));
        cls.ranges.emplace_back(c, hi);
        j += 3;
      } else {
        cls.ranges.emplace_back(c, c);
        ++j;
      }
    }
    i_ = j;
    classes_.push_back(std::move(cls));
    seq.push_back({Item::Kind::Class, 0, false, static_cast<std::uint32_t>(classes_.size() - 1)});
    return std::nullopt;
  }

  // States refer to each other by index, which stays valid as the vector grows.
  std::uint32_t add(Glob::State s) {
    glob_->states_.push_back(s);
    return static_cast<std::uint32_t>(glob_->states_.size() - 1);
  }

  // A loop of any characters (or none) that then goes on at `next`.
  std::uint32_t run(bool crosses_slash, std::uint32_t next) {
    // The split and the wildcard point at each other, so the split is added first and its exits
    // are filled in afterwards.
    const std::uint32_t split = add({Glob::State::Op::Split});
    const std::uint32_t any =
        add({crosses_slash ? Glob::State::Op::Any : Glob::State::Op::AnyButSlash, 0, 0, split});
    glob_->states_[split].out = any;
    glob_->states_[split].out1 = next;
    return split;
  }

  // Built back to front: each item leads to what follows it.
  std::uint32_t compile(const Sequence& seq, std::uint32_t next) {
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) {
      const Item& item = *it;
      switch (item.kind) {
        case Item::Kind::Literal:
          next = add({Glob::State::Op::Char, item.cp, 0, next});
          break;
        case Item::Kind::One:
          next = add({item.crosses_slash ? Glob::State::Op::Any : Glob::State::Op::AnyButSlash, 0, 0, next});
          break;
        case Item::Kind::Class:
          next = add({Glob::State::Op::Class, 0, item.cls, next});
          break;
        case Item::Kind::Run:
          next = run(item.crosses_slash, next);
          break;
        case Item::Kind::RecursivePrefix: {
          // Nothing, or any directories each ending in "/".
          const std::uint32_t slash = add({Glob::State::Op::Char, '/', 0, next});
          const std::uint32_t dirs = run(true, slash);
          next = add({Glob::State::Op::Split, 0, 0, dirs, next});
          break;
        }
        case Item::Kind::Alternatives: {
          if (item.alternatives.empty()) break;  // matches the empty text
          // Every alternative leads to the same `next`. Starting from the last, each earlier one
          // is put in front with a Split, so three alternatives take two splits.
          std::uint32_t head = compile(item.alternatives.back(), next);
          for (std::size_t k = item.alternatives.size() - 1; k-- > 0;) {
            const std::uint32_t alt = compile(item.alternatives[k], next);
            head = add({Glob::State::Op::Split, 0, 0, alt, head});
          }
          next = head;
          break;
        }
      }
    }
    return next;
  }

  std::u32string p_;
  GlobMode mode_;
  std::size_t i_ = 0;
  bool group_at_boundary_ = true;
  std::vector<Glob::Class> classes_;
  Glob* glob_ = nullptr;
};

bool Glob::Class::contains(char32_t c) const {
  bool in = false;
  for (const auto& [lo, hi] : ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  return in != negated;
}

std::variant<Glob, std::string> Glob::compile(std::string_view pattern, GlobMode mode) {
  std::u32string cps = code_points(pattern);
  if (mode == GlobMode::Filter) {
    for (char32_t& c : cps) {
      if (c == '\\') c = '/';
    }
  }
  GlobCompiler compiler(std::move(cps), mode);
  Sequence top;
  if (auto error = compiler.parse(top)) return *error;
  return compiler.build(top);
}

bool Glob::matches(std::string_view path) const {
  // Breadth-first over the automaton: every live state advances together.
  std::vector<std::uint32_t> current, following;
  // A state is in the set being built when its mark equals `generation`; raising the number
  // empties all marks without a refill, and no state enters a set twice.
  std::vector<std::uint32_t> mark(states_.size(), 0);
  std::uint32_t generation = 1;
  std::vector<std::uint32_t> stack;
  auto add_closure = [&](std::vector<std::uint32_t>& set, std::uint32_t s) {
    stack.assign(1, s);
    while (!stack.empty()) {
      const std::uint32_t x = stack.back();
      stack.pop_back();
      if (mark[x] == generation) continue;
      mark[x] = generation;
      if (states_[x].op == State::Op::Split) {
        stack.push_back(states_[x].out1);
        stack.push_back(states_[x].out);
      } else {
        set.push_back(x);
      }
    }
  };
  add_closure(current, start_);
  std::size_t i = 0;
  while (i < path.size()) {
    if (current.empty()) return false;
    const char32_t c = text::next_code_point(path, i);
    // Must precede the closures below, or states reached in the previous step would be skipped as
    // already present.
    ++generation;
    following.clear();
    for (std::uint32_t s : current) {
      const State& st = states_[s];
      bool step = false;
      switch (st.op) {
        case State::Op::Char:
          step = st.cp == c;
          break;
        case State::Op::Any:
          step = true;
          break;
        case State::Op::AnyButSlash:
          step = c != '/';
          break;
        case State::Op::Class:
          step = classes_[st.cls].contains(c);
          break;
        // Match has no way onward, so it drops out when text remains; that makes the whole path
        // count.
        default:
          break;
      }
      if (step) add_closure(following, st.out);
    }
    current.swap(following);
  }
  // An empty path skips the loop and is decided by the start closure alone: "*" matches it, "?"
  // does not.
  for (std::uint32_t s : current) {
    if (states_[s].op == State::Op::Match) return true;
  }
  return false;
}

}  // namespace tessarin::live_index::search

/*
 * Turns a regular expression into a trigram condition for its matches, so that the index can
 * narrow the files to search. Reader parses the pattern and builds an Info for each piece: small
 * sets of exact texts are multiplied out by concat and united by alternate, while larger or open
 * pieces become a TrigramQuery plus required literals. analyze_regex returns both, and
 * evaluate_trigram_query turns the query into candidate ids. The rule to keep when changing any
 * step is that a condition may admit too much but must not exclude a possible match, so doubtful
 * pieces widen to "anything".
 */
#include "live_index/search/regex_prefilter.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/text.h"
#include "live_index/trigram/trigram.h"
#include "live_index/trigram/trigram_cursor.h"

namespace tessarin::live_index::search {

namespace {
// An And or Or of two queries, flattening nested ones of the same kind.
TrigramQuery join(TrigramQuery::Op op, TrigramQuery a, TrigramQuery b) {
  // Lifting one level of `subs` is enough as long as the operands were built here too: and(abc
  // bcd) joined with cde becomes and(abc bcd cde).
  TrigramQuery q{op};
  for (TrigramQuery* x : {&a, &b}) {
    if (x->op == op) {
      for (auto& s : x->subs) q.subs.push_back(std::move(s));
    } else {
      q.subs.push_back(std::move(*x));
    }
  }
  return q;
}
}  // namespace

// None absorbs and All is neutral, so neither ends up inside an And built here, and a single
// remaining operand is returned without a wrapper.
TrigramQuery TrigramQuery::both(TrigramQuery a, TrigramQuery b) {
  if (a.op == Op::None || b.op == Op::None) return none();
  if (a.op == Op::All) return b;
  if (b.op == Op::All) return a;
  return join(Op::And, std::move(a), std::move(b));
}

// The mirror of `both`: All absorbs, because a branch without a condition admits every file, and
// None is neutral.
TrigramQuery TrigramQuery::either(TrigramQuery a, TrigramQuery b) {
  if (a.op == Op::All || b.op == Op::All) return all();
  if (a.op == Op::None) return b;
  if (b.op == Op::None) return a;
  return join(Op::Or, std::move(a), std::move(b));
}

// The pattern abc|xyz reads as or(abc xyz). Trigram bytes are written raw, so a piece of a
// multi-byte character need not be valid UTF-8.
std::string TrigramQuery::describe() const {
  switch (op) {
    case Op::All:
      return "+";
    case Op::None:
      return "-";
    case Op::Trigram: {
      const Trigram t = unpack_trigram(key);
      return std::string{static_cast<char>(t[0]), static_cast<char>(t[1]), static_cast<char>(t[2])};
    }
    case Op::And:
    case Op::Or: {
      std::vector<std::string> parts;
      for (const auto& s : subs) parts.push_back(s.describe());
      return fmt::format("{}({})", op == Op::And ? "and" : "or", fmt::join(parts, " "));
    }
  }
  return {};
}

namespace {

// These caps stop the cross product in concat from growing: past 16 texts, or with a text over 64
// bytes, a piece is turned into a query.
constexpr std::size_t kMaxExact = 16;
constexpr std::size_t kMaxExactLength = 64;

// What one piece of a pattern can match: either the exact set of texts (when
// small), or a query all its matches satisfy plus a literal they all hold.
struct Info {
  // Decides which fields count: `texts` when true, `query` and `required` when false. Read them
  // through query_of and required_of, which handle both forms.
  bool exact = false;
  std::vector<std::string> texts;  // exact
  TrigramQuery query;              // !exact
  std::vector<std::string> required;  // !exact: literals every match holds

  static Info anything() { return {}; }
  static Info literal(std::string s) { return {true, {std::move(s)}}; }
  static Info empty() { return literal(""); }
};

TrigramQuery query_of_text(const std::string& s) {
  // Fewer than three bytes hold no trigram, so such a text sets no condition. Through query_of,
  // one short alternative then lifts the condition of the whole set, as in ab|xyz.
  if (s.size() < 3) return TrigramQuery::all();
  TrigramQuery q = TrigramQuery::all();
  const TrigramSet set = extract_lowered_trigrams(s);
  for (std::uint32_t key : set.keys()) q = TrigramQuery::both(std::move(q), TrigramQuery::trigram(key));
  return q;
}

TrigramQuery query_of(const Info& info) {
  if (!info.exact) return info.query;
  // Starts from None, the neutral value of `either`; starting from All would make the result All
  // whatever the texts are.
  TrigramQuery q = TrigramQuery::none();
  for (const auto& t : info.texts) q = TrigramQuery::either(std::move(q), query_of_text(t));
  return q;
}

constexpr std::size_t kMaxRequired = 4;

std::vector<std::string> required_of(const Info& info) {
  if (!info.exact) return info.required;
  // Only a sole text is sure to be in each match. No common part of several texts is looked for,
  // so foobar|foobaz gives no literal.
  if (info.texts.size() == 1 && !info.texts[0].empty()) return {info.texts[0]};
  return {};
}

// Both lists hold; the longest few are kept, longest first.
std::vector<std::string> required_both(std::vector<std::string> a, const std::vector<std::string>& b) {
  for (const auto& x : b) {
    if (std::find(a.begin(), a.end(), x) == a.end()) a.push_back(x);
  }
  std::stable_sort(a.begin(), a.end(), [](const auto& x, const auto& y) { return x.size() > y.size(); });
  // Each literal is a demand of its own, so dropping some only weakens the filter.
  if (a.size() > kMaxRequired) a.resize(kMaxRequired);
  return a;
}

// Whichever branch matched, only a literal listed on both sides is certain. Whole strings are
// compared, so abc and abcd have nothing in common here.
std::vector<std::string> required_either(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const auto& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) out.push_back(x);
  }
  return out;
}

// Gives up the exact set for the conditions that follow from it. After this, trigrams that reach
// into a neighbouring piece can no longer be formed.
Info inexact(const Info& info) {
  if (!info.exact) return info;
  Info out;
  out.query = query_of(info);
  out.required = required_of(info);
  return out;
}

// Two pieces as queries: both must hold (one after the other) or either.
Info inexact_join(const Info& a, const Info& b, bool both) {
  Info ia = inexact(a);
  Info ib = inexact(b);
  Info out;
  out.query = both ? TrigramQuery::both(std::move(ia.query), std::move(ib.query))
                   : TrigramQuery::either(std::move(ia.query), std::move(ib.query));
  out.required = both ? required_both(ia.required, ib.required) : required_either(ia.required, ib.required);
  return out;
}

// Exact sets multiply, so trigrams can cross the seam: (foo|ba)(r|z) gives foor, fooz, bar and
// baz.
Info concat(Info a, Info b) {
  if (a.exact && b.exact && a.texts.size() * b.texts.size() <= kMaxExact) {
    Info out{true};
    bool fits = true;
    for (const auto& x : a.texts) {
      for (const auto& y : b.texts) {
        if (x.size() + y.size() > kMaxExactLength) fits = false;
        out.texts.push_back(x + y);
      }
    }
    if (fits) return out;
  }
  // Past the caps each side keeps only its own conditions; the trigrams across the seam are lost,
  // which loosens the filter but excludes no match.
  return inexact_join(a, b, true);
}

Info alternate(Info a, Info b) {
  // The sizes are added before duplicates are removed, so sets of 10 and 8 texts become a query
  // even if some texts coincide.
  if (a.exact && b.exact && a.texts.size() + b.texts.size() <= kMaxExact) {
    Info out{true, a.texts};
    for (auto& t : b.texts) {
      if (std::find(out.texts.begin(), out.texts.end(), t) == out.texts.end()) out.texts.push_back(t);
    }
    return out;
  }
  return inexact_join(a, b, false);
}

struct Unsupported {};

// A recursive-descent reading of the PCRE2 syntax; anything it does not
// follow throws Unsupported and the prefilter is off.
class Reader {
 public:
  Reader(std::string_view p, bool caseless) : p_(p), caseless_(caseless) {}

  Info read() {
    Info info = alternation();
    // What is left over can only be an unmatched ')', since alternation consumes each '|' and
    // otherwise stops at the end.
    if (i_ != p_.size()) throw Unsupported{};
    return info;
  }

 private:
  bool at_end() const { return i_ >= p_.size(); }
  char peek() const { return p_[i_]; }

  Info alternation() {
    Info info = sequence();
    while (!at_end() && peek() == '|') {
      ++i_;
      info = alternate(std::move(info), sequence());
    }
    return info;
  }

  // Runs of exact pieces are joined before they meet an inexact one, so
  // their trigrams span the whole run.
  Info sequence() {
    std::optional<Info> done;
    Info run = Info::empty();
    // `done` holds what precedes the current run, and flush sets it even for an empty run, so the
    // dereferences below have a value. In foo.bar the run foo is flushed, the dot turns `done`
    // into a query, and the final flush adds bar, giving and(foo bar) with both literals required.
    auto flush = [&] {
      done = done ? concat(std::move(*done), std::move(run)) : std::move(run);
      run = Info::empty();
    };
    while (!at_end() && peek() != '|' && peek() != ')') {
      Info a = quantified(atom());
      if (a.exact) {
        // Passes copies, because `run` and `a` are both still needed when the joined piece turns
        // out not to be exact.
        Info joined = concat(run, a);
        if (joined.exact) {
          run = std::move(joined);
          continue;
        }
        flush();
        run = std::move(a);
        continue;
      }
      flush();
      done = concat(std::move(*done), std::move(a));
    }
    flush();
    return std::move(*done);
  }

  // Reads the quantifier after `a`, if there is one, and keeps only what holds at its smallest
  // repeat count.
  Info quantified(Info a) {
    if (at_end()) return a;
    std::uint64_t min = 1, max = 1;
    const char c = peek();
    if (c == '*') {
      min = 0, max = UINT64_MAX;
      ++i_;
    } else if (c == '+') {
      min = 1, max = UINT64_MAX;
      ++i_;
    } else if (c == '?') {
      min = 0, max = 1;
      ++i_;
    } else if (c == '{') {
      std::size_t j = i_ + 1;
      auto digits = [&](std::uint64_t& v) {
        const std::size_t s = j;
        v = 0;
        while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') {
          // Capped at 2^20 so that a long digit string cannot overflow; afterwards it only matters
          // whether a bound is 0 or 1.
          v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(p_[j] - '0'), 1u << 20);
          ++j;
        }
        return j > s;
      };
      if (!digits(min)) throw Unsupported{};
      max = min;
      if (j < p_.size() && p_[j] == ',') {
        ++j;
        // {2,} has no upper bound. {,3} does not get this far, as its missing first number was
        // refused above.
        if (!digits(max)) max = UINT64_MAX;
      }
      if (j >= p_.size() || p_[j] != '}') throw Unsupported{};
      i_ = j + 1;
    } else {
      return a;
    }
    // A lazy or possessive suffix adds no new texts to what the piece can match, so it is skipped.
    if (!at_end() && (peek() == '?' || peek() == '+')) ++i_;
    if (!at_end() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{')) throw Unsupported{};
    if (min == 0) {
      // An optional piece may be absent, so nothing in it can be demanded. An exact one under `?`
      // stays exact with absence as an alternative: colou?r gives color and colour.
      if (max == 1 && a.exact) return alternate(Info::empty(), std::move(a));
      return Info::anything();
    }
    if (min == 1 && max == 1) return a;
    // The piece occurs at least once, so its conditions hold, but its texts are no longer the full
    // match: (abc)+ demands abc and also matches abcabc.
    return inexact(a);
  }

  // One code point of the pattern as a literal, with the letter rule.
  Info literal_at() {
    const auto b0 = static_cast<unsigned char>(p_[i_]);
    // The length comes from the lead byte alone, so the pattern has to be valid UTF-8 for each
    // piece to be one whole code point.
    std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    if (i_ + len > p_.size()) throw Unsupported{};
    std::string bytes(p_.substr(i_, len));
    i_ += len;
    return char_info(bytes);
  }

  Info char_info(const std::string& bytes) {
    if (bytes == "\xEF\xBF\xBD") return Info::anything();  // stands for invalid bytes
    if (caseless_) {
      const auto c = static_cast<unsigned char>(bytes[0]);
      // In Unicode case folding k also matches U+212A and s matches U+017F, and a non-ASCII letter
      // can have a partner with other bytes, so none of these can be demanded. Other letters keep
      // the pattern's case, so required literals of a caseless pattern must be looked up without
      // regard to case.
      if (c >= 0x80 || c == 'k' || c == 'K' || c == 's' || c == 'S') return Info::anything();
    }
    return Info::literal(bytes);
  }

  Info atom() {
    const char c = peek();
    switch (c) {
      case '(':
        return group();
      case '[':
        skip_class();
        return Info::anything();
      case '\\':
        return escape();
      // Anchors match no text, yet they end the current run just as a dot does; this costs
      // trigrams but stays correct.
      case '.':
      case '^':
      case '$':
        ++i_;
        return Info::anything();
      case '*':
      case '+':
      case '?':
      case '{':
        throw Unsupported{};  // a quantifier without a subject, or a literal brace
      default:
        return literal_at();
    }
  }

  // Reads from '(' to its matching ')'. Capturing, named, non-capturing, atomic and branch-reset
  // groups hand on the Info of their content. Lookarounds are parsed to find their end, but their
  // Info is dropped: their text is not consumed, and after `!` it must not even match.
  Info group() {
    ++i_;  // '('
    bool discard = false;
    if (!at_end() && peek() == '*') throw Unsupported{};  // verbs
    if (!at_end() && peek() == '?') {
      ++i_;
      if (at_end()) throw Unsupported{};
      const char k = peek();
      if (k == ':' || k == '>' || k == '|') {
        ++i_;
      } else if (k == '=' || k == '!') {
        ++i_;
        discard = true;
      } else if (k == '<' && i_ + 1 < p_.size() && (p_[i_ + 1] == '=' || p_[i_ + 1] == '!')) {
        i_ += 2;
        discard = true;
      } else if (k == '<' || k == '\'' || (k == 'P' && i_ + 1 < p_.size() && p_[i_ + 1] == '<')) {
        if (k == 'P') ++i_;
        // In all three spellings, (?<n>, (?'n' and (?P<n>, `i_` now stands on the opening mark, so
        // the search for the closing one starts just after it.
        const char close = peek() == '\'' ? '\'' : '>';
        const std::size_t e = p_.find(close, i_ + 1);
        if (e == std::string_view::npos) throw Unsupported{};
        i_ = e + 1;
      } else {
        throw Unsupported{};  // inline options, recursion, conditionals, comments
      }
    }
    Info inner = alternation();
    if (at_end() || peek() != ')') throw Unsupported{};
    ++i_;
    return discard ? Info::anything() : inner;
  }

  void skip_class() {
    std::size_t j = i_ + 1;
    if (j < p_.size() && p_[j] == '^') ++j;
    // A ']' directly after '[' or '[^' is a member and not the end, so []a] is one class.
    if (j < p_.size() && p_[j] == ']') ++j;
    while (j < p_.size() && p_[j] != ']') {
      if (p_[j] == '\\') {
        if (j + 1 < p_.size() && (p_[j + 1] == 'Q' || p_[j + 1] == 'E')) throw Unsupported{};
        // Steps over an escaped ']' as well. A trailing backslash can push `j` past the end, which
        // the check after the loop catches.
        j += 2;
        continue;
      }
      if (p_[j] == '[' && j + 1 < p_.size() && p_[j + 1] == ':') {
        // Skipped as a unit, or the ']' inside [:alpha:] would end the class too early.
        const std::size_t e = p_.find(":]", j + 2);
        if (e == std::string_view::npos) throw Unsupported{};
        j = e + 2;
        continue;
      }
      ++j;
    }
    if (j >= p_.size()) throw Unsupported{};
    i_ = j + 1;
  }

  Info escape() {
    if (i_ + 1 >= p_.size()) throw Unsupported{};
    const char e = p_[i_ + 1];
    // Moves past the backslash and the letter first, so the cases below look at what follows the
    // escape.
    i_ += 2;
    switch (e) {
      // Classes, anchors and back-references stand for anything.
      case 'd': case 'D': case 'w': case 'W': case 's': case 'S': case 'h': case 'H': case 'v': case 'V':
      case 'R': case 'X': case 'b': case 'B': case 'A': case 'z': case 'Z': case 'G': case 'K':
        return Info::anything();
      case 'N':
        if (!at_end() && peek() == '{') throw Unsupported{};
        return Info::anything();
      case 'p':
      case 'P':
        if (!at_end() && peek() == '{') {
          const std::size_t close = p_.find('}', i_);
          if (close == std::string_view::npos) throw Unsupported{};
          i_ = close + 1;
        } else if (!at_end()) {
          ++i_;
        }
        return Info::anything();
      // The remaining digits belong to the escape; left behind, the 2 of \12 would be read as a
      // literal and wrongly demanded.
      case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
        return Info::anything();
      case 'n':
        return char_info("\n");
      case 't':
        return char_info("\t");
      case 'r':
        return char_info("\r");
      case 'f':
        return char_info("\f");
      case 'e':
        return char_info("\x1B");
      case 'a':
        return char_info("\a");
      default:
        break;
    }
    if (e == 'x') return hex_escape();
    const auto u = static_cast<unsigned char>(e);
    // Letters and digits that reach this point have a special meaning that is not followed here,
    // whereas escaped punctuation stands for itself, as in \. for a dot.
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80) {
      throw Unsupported{};  // \Q…\E, \x, \o, \c, \g, \k and the rest
    }
    return char_info(std::string(1, e));
  }

  // \xhh or \x{h…}: one code point.
  Info hex_escape() {
    std::uint32_t cp = 0;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (!at_end() && peek() == '{') {
      const std::size_t close = p_.find('}', i_);
      // Refuses empty braces and more than eight digits, so `cp` cannot overflow its 32 bits.
      if (close == std::string_view::npos || close == i_ + 1 || close - i_ > 9) throw Unsupported{};
      for (std::size_t j = i_ + 1; j < close; ++j) {
        const int h = hex(p_[j]);
        if (h < 0) throw Unsupported{};
        cp = cp * 16 + static_cast<std::uint32_t>(h);
      }
      i_ = close + 1;
    } else {
      // Takes at most two digits: \x414 is the letter A followed by a literal 4.
      for (int n = 0; n < 2 && !at_end() && hex(peek()) >= 0; ++n) cp = cp * 16 + static_cast<std::uint32_t>(hex(p_[i_++]));
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw Unsupported{};
    std::string bytes;
    // Texts are held as UTF-8 bytes, so \xE9 becomes the two bytes C3 A9.
    text::append_utf8(bytes, cp);
    return char_info(bytes);
  }

  std::string_view p_;
  bool caseless_;
  std::size_t i_ = 0;
};

// Both lists must be ascending, as the standard set algorithms require; the output is ascending
// again and can feed the next step.
std::vector<std::uint64_t> intersect(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  std::vector<std::uint64_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<std::uint64_t> unite(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  std::vector<std::uint64_t> out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

// For fo(o|x)bar the exact set is foobar and foxbar, so the query is an Or of two Ands with four
// trigrams each, and no literal is required because there are two texts.
RegexPrefilter analyze_regex(std::string_view pattern, bool caseless) {
  try {
    Info info = Reader(pattern, caseless).read();
    RegexPrefilter out;
    out.query = query_of(info);
    out.required = required_of(info);
    return out;
  } catch (const Unsupported&) {
    return {};
  }
}

// No value means that the query sets no condition and any file may match; an empty list means that
// no file can. Callers must keep the two apart.
std::optional<std::vector<std::uint64_t>> evaluate_trigram_query(const TrigramQuery& query,
                                                                 const TrigramIndex& trigrams) {
  switch (query.op) {
    case TrigramQuery::Op::All:
      return std::nullopt;
    case TrigramQuery::Op::None:
      return std::vector<std::uint64_t>{};
    case TrigramQuery::Op::Trigram:
      return intersect_postings({PostingCursor(trigrams, query.key)});
    case TrigramQuery::Op::And: {
      // The plain trigrams leapfrog over their lists; the rest intersect after.
      std::vector<PostingCursor> cursors;
      for (const auto& s : query.subs) {
        if (s.op == TrigramQuery::Op::Trigram) cursors.emplace_back(trigrams, s.key);
      }
      // Unset means that no part has narrowed the result yet; it must not start as an empty list,
      // which would exclude everything.
      std::optional<std::vector<std::uint64_t>> acc;
      if (!cursors.empty()) acc = intersect_postings(std::move(cursors));
      for (const auto& s : query.subs) {
        if (s.op == TrigramQuery::Op::Trigram) continue;
        // Once empty, an intersection stays empty, so the remaining parts need no evaluation.
        if (acc && acc->empty()) break;
        auto ids = evaluate_trigram_query(s, trigrams);
        // A part without a condition is passed over; if that is true of all parts, `acc` stays
        // unset and the And has no condition either.
        if (!ids) continue;
        acc = acc ? intersect(*acc, *ids) : std::move(*ids);
        if (acc->empty()) break;
      }
      return acc;
    }
    case TrigramQuery::Op::Or: {
      std::vector<std::uint64_t> acc;
      for (const auto& s : query.subs) {
        auto ids = evaluate_trigram_query(s, trigrams);
        // One branch without a condition admits any file, so a union of the other branches would
        // leave out possible matches.
        if (!ids) return std::nullopt;
        acc = unite(acc, *ids);
      }
      return acc;
    }
  }
  return std::nullopt;
}

}  // namespace tessarin::live_index::search

#include "discovery/wildmatch.h"

#include <cctype>
#include <cstring>

namespace tessarin::discovery {
namespace {

enum class M { match, nomatch, abort_all, abort_to_starstar };

bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool class_matches(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

bool known_class(std::string_view name) {
  static constexpr const char* kNames[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                           "lower", "print", "punct", "space", "upper", "xdigit"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

// p and t index into NUL-free views; the end of a view acts as the terminator.
M match_from(std::string_view pat, std::size_t p, std::string_view txt, std::size_t t) {
  auto pc = [&](std::size_t i) -> char { return i < pat.size() ? pat[i] : '\0'; };
  auto tc = [&](std::size_t i) -> char { return i < txt.size() ? txt[i] : '\0'; };

  for (; p < pat.size(); ++p, ++t) {
    char p_ch = pat[p];
    char t_ch = tc(t);
    if (t_ch == '\0' && p_ch != '*') return M::abort_all;
    switch (p_ch) {
      case '\\':
        p_ch = pc(++p);
        if (t_ch != p_ch) return M::nomatch;
        continue;
      case '?':
        if (t_ch == '/') return M::nomatch;
        continue;
      case '*': {
        bool match_slash;
        if (pc(++p) == '*') {
          std::size_t star_start = p - 1;
          while (pc(++p) == '*') {
          }
          bool at_segment_start = star_start == 0 || pat[star_start - 1] == '/';
          bool at_segment_end = p >= pat.size() || pc(p) == '/' || (pc(p) == '\\' && pc(p + 1) == '/');
          if (at_segment_start && at_segment_end) {
            // "**/" may match no directory at all. Text that ran out for the
            // rest of the pattern here runs out from any later start too:
            // trying those anyway made each "**/" double the work.
            if (pc(p) == '/') {
              const M none = match_from(pat, p + 1, txt, t);
              if (none == M::match || none == M::abort_all) return none;
            }
            match_slash = true;
          } else {
            match_slash = false;
          }
        } else {
          match_slash = false;
        }
        if (p >= pat.size()) {
          if (!match_slash && txt.find('/', t) != std::string_view::npos) return M::nomatch;
          return M::match;
        }
        if (!match_slash && pc(p) == '/') {
          // One star before a slash matches the rest of this component.
          std::size_t slash = txt.find('/', t);
          if (slash == std::string_view::npos) return M::nomatch;
          t = slash;
          break;  // the slash itself is matched by the loop step
        }
        for (;;) {
          if (tc(t) == '\0') break;
          if (!is_glob_special(pc(p))) {
            // Skip ahead to the next occurrence of the literal that follows.
            char lit = pc(p);
            while (tc(t) != '\0' && (match_slash || tc(t) != '/') && tc(t) != lit) ++t;
            // The literal is nowhere in the rest of the text (or of this
            // component), so no outer star can help by starting later:
            // "nomatch" had each outer star try every position again.
            if (tc(t) == '\0') return M::abort_all;
            if (tc(t) != lit) return M::abort_to_starstar;
          }
          M m = match_from(pat, p, txt, t);
          if (m != M::nomatch) {
            if (!match_slash || m != M::abort_to_starstar) return m;
          } else if (!match_slash && tc(t) == '/') {
            return M::abort_to_starstar;
          }
          ++t;
        }
        return M::abort_all;
      }
      case '[': {
        p_ch = pc(++p);
        if (p_ch == '^') p_ch = '!';
        bool negated = p_ch == '!';
        if (negated) p_ch = pc(++p);
        char prev = 0;
        bool matched = false;
        unsigned char tu = static_cast<unsigned char>(t_ch);
        do {
          if (p_ch == '\0' && p >= pat.size()) return M::abort_all;
          if (p_ch == '\\') {
            p_ch = pc(++p);
            if (p >= pat.size()) return M::abort_all;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev && p + 1 < pat.size() && pat[p + 1] != ']') {
            p_ch = pc(++p);
            if (p_ch == '\\') {
              p_ch = pc(++p);
              if (p >= pat.size()) return M::abort_all;
            }
            if (tu <= static_cast<unsigned char>(p_ch) && tu >= static_cast<unsigned char>(prev)) matched = true;
            p_ch = 0;
          } else if (p_ch == '[' && pc(p + 1) == ':') {
            std::size_t s = p + 2;
            std::size_t q = s;
            while (q < pat.size() && pat[q] != ']') ++q;
            if (q >= pat.size()) return M::abort_all;
            if (q == s || pat[q - 1] != ':') {
              // No ":]": an ordinary '['.
              if (t_ch == '[') matched = true;
              prev = '[';
              p_ch = pc(++p);
              continue;
            }
            std::string_view name = pat.substr(s, q - 1 - s);
            if (!known_class(name)) return M::abort_all;
            if (class_matches(name, tu)) matched = true;
            p = q;
            p_ch = 0;
          } else if (t_ch == p_ch) {
            matched = true;
          }
          prev = p_ch;
          p_ch = pc(++p);
        } while (p_ch != ']' || p >= pat.size());
        if (matched == negated || t_ch == '/') return M::nomatch;
        continue;
      }
      default:
        if (t_ch != p_ch) return M::nomatch;
        continue;
    }
  }
  return t < txt.size() ? M::nomatch : M::match;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  return match_from(pattern, 0, text, 0) == M::match;
}

}  // namespace tessarin::discovery

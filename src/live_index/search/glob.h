// Globs over relative paths with "/" separators, compiled to an automaton
// over code points and matched without backtracking. Case-sensitive; the
// whole path must match.
//
// Filter mode (the search filters): "*" and "?" stop at "/", "**" is one
// whole path component spanning any number of directories, "\" reads as "/".
// Path mode (path queries): every wildcard matches "/", "**" is "*", "\" is
// an ordinary character. Both: "[…]", "[!…]" and "[^…]" match exactly the
// characters they list (a negated class matches "/" too), "{a,b}" holds
// alternatives (not nested; empty ones are dropped).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessarin::live_index::search {

enum class GlobMode { Filter, Path };

class Glob {
 public:
  // The error is the cause text, e.g. "unclosed character class; missing ']'".
  static std::variant<Glob, std::string> compile(std::string_view pattern, GlobMode mode);

  bool matches(std::string_view path) const;

  struct State {
    enum class Op : std::uint8_t { Char, Any, AnyButSlash, Class, Split, Match } op;
    char32_t cp = 0;
    std::uint32_t cls = 0;
    std::uint32_t out = 0;
    std::uint32_t out1 = 0;
  };
  struct Class {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool contains(char32_t c) const;
  };

 private:
  std::vector<State> states_;
  std::vector<Class> classes_;
  std::uint32_t start_ = 0;
  friend class GlobCompiler;
};

}  // namespace tessarin::live_index::search

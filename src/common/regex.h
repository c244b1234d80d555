// The one wrapper around PCRE2: Unicode-aware compilation, an unanchored
// "is there a match" search with bounded effort, and literal escaping.
// A compiled Regex is immutable and may be searched from many threads at
// once; match data, match context and JIT stack live per thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tessarin::common {

struct RegexFlags {
  bool caseless = false;
  bool ucp = true;  // Unicode classes and word boundaries
};

struct RegexCompileError {
  int code = 0;
  std::string message;  // PCRE2's text plus " at offset {n}"
  bool too_large() const;
};

// Match limit 10,000,000, depth 100,000, heap 64 MiB, JIT stack up to 8 MiB.
enum class RegexOutcome { NoMatch, Match, LimitExceeded };

class Regex {
 public:
  static std::variant<Regex, RegexCompileError> compile(std::string_view pattern, RegexFlags flags);

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // `valid_utf8`: the caller vouches for the text (skips PCRE2's check);
  // otherwise text that is not UTF-8 has no match.
  RegexOutcome search(std::string_view text, bool valid_utf8) const;
  // The byte span of the first match; none when there is no match or the
  // search ran past its limits.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, bool valid_utf8) const;

 private:
  struct Code;
  explicit Regex(std::unique_ptr<Code> code);
  std::unique_ptr<Code> code_;
};

// A pattern that matches `literal` and nothing else.
std::string regex_escape(std::string_view literal);

}  // namespace tessarin::common

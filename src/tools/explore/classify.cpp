/*
 * Reads the wording of a question without touching the index. One group of functions splits it
 * into words and judges its shape as a path, an identifier or code; the other cuts out a target
 * with an optional scope and cleans both for use as tool arguments. Most checks step through the
 * text by whole UTF-8 characters, while the results are cut at byte positions.
 */
#include "tools/explore/classify.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "common/text.h"
#include "tools/render/chars.h"

namespace tessarin::tools::smart_query {
namespace {

constexpr std::array<std::string_view, 11> kPathEndings = {".rs",  ".py",   ".ts",   ".js",   ".go",  ".md",
                                                           ".yml", ".java", ".toml", ".yaml", ".json"};
// The keywords carry their trailing space, so "default" does not count as "def ". A mark counts
// anywhere in the text.
constexpr std::array<std::string_view, 11> kCodeMarks = {"==",   "!=",   "->",     "=>",    "fn ",    "pub ",
                                                         "let ", "def ", "class ", "impl ", "struct "};
// Tried in this order; the first separator whose right side is a usable scope wins, even if
// another stands later in the text.
constexpr std::array<std::string_view, 4> kScopeSeparators = {" within ", " inside ", " under ", " in "};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Letters, digits, "_" and ":"; an invalid byte is none of them.
bool is_word_char(std::string_view s, std::size_t i, std::size_t& length) {
  auto cp = render::scalar_at(s, i, length);
  return cp && (*cp == '_' || *cp == ':' || render::is_unicode_alphanumeric(*cp));
}

}  // namespace

std::string_view strip_leading_article(std::string_view text) {
  for (std::string_view article : {"the ", "The ", "a ", "A ", "an ", "An "})
    if (text.starts_with(article)) return text.substr(article.size());
  return text;
}

bool is_upper_case_letter(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return u_isUUppercase(static_cast<UChar32>(cp));
}

std::vector<std::string> split_query_words(std::string_view text) {
  std::vector<std::string> words;
  std::unordered_set<std::string> seen;  // lowered; a long question stays linear
  // Trims a piece at its ends only, so "(foo.bar)?" yields "foo.bar". A piece without any word
  // character comes out empty and is dropped with the one-byte words.
  auto keep = [&words, &seen](std::string_view piece) {
    std::size_t start = 0, end = piece.size(), n = 0;
    while (start < end && !is_word_char(piece, start, n)) start += n;
    // Trailing characters: find the end of the last word character.
    std::size_t last_end = start;
    for (std::size_t i = start; i < end; i += n)
      if (is_word_char(piece, i, n)) last_end = i + n;
    std::string_view word = piece.substr(start, last_end - start);
    if (word.size() <= 1) return;
    // The set holds the lowered form while the list keeps the question's own letters, because
    // later checks look for capitals.
    if (!seen.insert(text::ascii_lower(word)).second) return;
    words.emplace_back(word);
  };
  std::size_t i = 0, piece_start = 0;
  while (i < text.size()) {
    // next_code_point moves `i` past the character, so its start is saved first: the piece ends at
    // `at` and the next one begins at `i`.
    std::size_t at = i;
    char32_t cp = text::next_code_point(text, i);
    if (text::is_unicode_whitespace(cp)) {
      if (at > piece_start) keep(text.substr(piece_start, at - piece_start));
      piece_start = i;
    }
  }
  if (text.size() > piece_start) keep(text.substr(piece_start));
  return words;
}

bool looks_like_path(std::string_view text) {
  if (contains(text, "/") || contains(text, "\\")) return true;
  return std::any_of(kPathEndings.begin(), kPathEndings.end(), [&](std::string_view e) { return text.ends_with(e); });
}

// Accepts "parse_file", "a::b" and "LiveIndex", but not "Parser", whose only capital comes first
// and could just begin a sentence.
bool looks_like_symbol(std::string_view text) {
  if (text.size() < 3 || contains(text, " ")) return false;
  if (text.find_first_not_of('_') == std::string_view::npos) return false;
  bool upper_after_first = false;
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += n) {
    if (!is_word_char(text, i, n)) return false;
    // is_word_char has just found a valid character at `i`, so the optional holds a value.
    if (i > 0 && is_upper_case_letter(*render::scalar_at(text, i, n))) upper_after_first = true;
  }
  return contains(text, "::") || contains(text, "_") || upper_after_first;
}

bool looks_like_code(std::string_view text) {
  if (std::any_of(kCodeMarks.begin(), kCodeMarks.end(), [&](std::string_view m) { return contains(text, m); }))
    return true;
  return (contains(text, "(") && contains(text, ")")) || (contains(text, "{") && contains(text, "}"));
}

QueryTarget split_target_scope(std::string_view text) {
  for (std::string_view sep : kScopeSeparators) {
    // The last occurrence is used, so "x in y in src/a.rs" gives the target "x in y" and the scope
    // "src/a.rs". In "errors in parser" the right side is no path, and the text stays whole.
    std::size_t at = text.rfind(sep);
    if (at == std::string_view::npos) continue;
    std::string_view target = text::trim(text.substr(0, at));
    std::string_view scope = text::trim(text.substr(at + sep.size()));
    if (!target.empty() && !scope.empty() && (looks_like_path(scope) || contains(scope, "::")))
      return {std::string(target), std::string(scope)};
  }
  return {std::string(text::trim(text)), std::nullopt};
}

namespace {

constexpr std::string_view kTrailingPunctuation = "?!.,;";

std::string without_backticks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '`') out += c;
  }
  return out;
}

std::string_view trim_trailing_punctuation(std::string_view text) {
  text = text::trim(text);
  // White space is trimmed after each mark removed, so "foo ? !" comes down to "foo".
  while (!text.empty() && kTrailingPunctuation.find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
    text = text::trim(text);
  }
  return text;
}

// `words` must be lower case, as only `word` is lowered.
bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  const std::string lowered = text::ascii_lower(word);
  return std::find(words.begin(), words.end(), lowered) != words.end();
}

}  // namespace

// "the `load` function used?" loses its backticks, then "?", then "the", then "used", and comes
// back as "load function".
std::string clean_query_term(std::string_view term) {
  const std::string plain = without_backticks(term);
  std::vector<std::string_view> words;
  // `rest` and the collected words are views into `plain`, which must stay unchanged until `out`
  // is built.
  std::string_view rest = trim_trailing_punctuation(plain);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    std::string_view word = rest.substr(0, end);
    rest = text::trim(rest.substr(end));
    if (word.empty() || is_one_of(word, {"the", "a", "an"})) continue;
    words.push_back(word);
  }
  // The last word left is never popped, so a symbol that is itself named "used" survives.
  while (words.size() > 1 && is_one_of(trim_trailing_punctuation(words.back()), {"used", "defined", "called"})) {
    words.pop_back();
  }
  if (!words.empty()) words.back() = trim_trailing_punctuation(words.back());
  std::string out;
  for (std::string_view w : words) {
    if (w.empty()) continue;
    if (!out.empty()) out += ' ';
    out += w;
  }
  // Nothing but articles: the name was one of them.
  return out.empty() ? std::string(trim_trailing_punctuation(plain)) : out;
}

std::string clean_query_scope(std::string_view scope) {
  // The view points into a temporary that lives until the end of this statement, so the copy has
  // to be made here.
  return std::string(trim_trailing_punctuation(without_backticks(scope)));
}

QueryTarget extract_query_target(std::string_view rest, std::string_view question) {
  // ASCII lowering keeps every byte position, so an offset found in the lowered text is valid in
  // the original. For "Who calls LoadIndex" and "loadindex" the offset is 10, and "LoadIndex"
  // comes back.
  std::size_t at = text::ascii_lower(question).find(rest);
  if (at == std::string::npos) return split_target_scope(text::trim(rest));
  return split_target_scope(text::trim(question.substr(at, rest.size())));
}

}  // namespace tessarin::tools::smart_query

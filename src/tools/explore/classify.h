// The text functions with which the ask router reads a question: a leading
// article, the words, the shape (path, identifier, code fragment) and the
// target of a question with its optional scope ("... in src/lib.rs").
// Pure functions of their texts; byte positions throughout.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::tools::smart_query {

// At most one leading "the ", "The ", "a ", "A ", "an " or "An ".
std::string_view strip_leading_article(std::string_view text);

// Words split at Unicode white space, trimmed at both ends of every byte
// that is no letter, digit, "_" or ":"; words of under 2 bytes and repeats
// (ignoring ASCII case, the first form kept) dropped.
std::vector<std::string> split_query_words(std::string_view text);

bool looks_like_path(std::string_view text);
bool looks_like_symbol(std::string_view text);
bool looks_like_code(std::string_view text);

// A Unicode upper-case letter (ASCII A to Z included).
bool is_upper_case_letter(char32_t cp);

struct QueryTarget {
  std::string target;
  std::optional<std::string> scope;
  bool operator==(const QueryTarget&) const = default;
};

// "x in src/a.rs" into the target and a path-shaped (or "::") scope.
QueryTarget split_target_scope(std::string_view text);

// A name taken from a question as a tool argument: backticks gone, the
// articles "the", "a" and "an" gone wherever they stand, then trailing
// punctuation and the trailing verbs "used", "defined" and "called" gone.
std::string clean_query_term(std::string_view term);
// A scope path with backticks and trailing punctuation gone.
std::string clean_query_scope(std::string_view scope);

// `rest` is a piece of the ASCII-lower-cased `question`; the target comes
// back in the question's own letter case.
QueryTarget extract_query_target(std::string_view rest, std::string_view question);

}  // namespace tessarin::tools::smart_query

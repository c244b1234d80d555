/*
 * Compiles the reference query texts with tree-sitter and evaluates the regular expressions
 * attached to their patterns. The CompiledQuery constructor turns a text into a TSQuery and,
 * pattern by pattern, into a table of compiled expressions. A caller runs the query with its own
 * cursor and passes each match to predicates_hold, which looks the expressions up by the match's
 * pattern index. The accessors at the end keep their queries in function-local statics, so a text
 * is compiled on first request and later callers read the same object. A text that does not
 * compile raises std::logic_error from the call that asked for it.
 */
#include "parsing/xref/queries.h"

#include <stdexcept>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "common/regex.h"
#include "parsing/languages/languages.h"

namespace tessarin::parsing::xref {

namespace {

// The return after the switch covers a value outside the listed enumerators, so the label is
// usable in a message whatever the library reports.
std::string_view query_error_kind(TSQueryError error) {
  switch (error) {
    case TSQueryErrorNone: return "None";
    case TSQueryErrorSyntax: return "Syntax";
    case TSQueryErrorNodeType: return "NodeType";
    case TSQueryErrorField: return "Field";
    case TSQueryErrorCapture: return "Capture";
    case TSQueryErrorStructure: return "Structure";
    case TSQueryErrorLanguage: return "Language";
  }
  return "Unknown";
}

// TSQueryErrorNone leaves the switch and shares "unknown error" with values the enum does not
// list.
std::string_view query_error_message(TSQueryError error) {
  switch (error) {
    case TSQueryErrorSyntax: return "invalid syntax";
    case TSQueryErrorNodeType: return "invalid node type";
    case TSQueryErrorField: return "invalid field name";
    case TSQueryErrorCapture: return "invalid capture name";
    case TSQueryErrorStructure: return "impossible pattern";
    case TSQueryErrorLanguage: return "incompatible language";
    case TSQueryErrorNone: break;
  }
  return "unknown error";
}

// Row, column, offset, message and kind of a compile failure; the message
// names the offending token.
std::string describe_compile_error(std::string_view source, std::uint32_t offset, TSQueryError error) {
  std::uint32_t row = 0;
  std::uint32_t line_start = 0;
  // Row and column count from 0, and the column is in bytes. For "(a)\n(bad)" and offset 5 the
  // newline at 3 gives row 1 and line_start 4, hence column 1 and the token `bad`, which ends
  // before the ')'.
  for (std::uint32_t i = 0; i < offset && i < source.size(); ++i) {
    if (source[i] == '\n') {
      ++row;
      line_start = i + 1;
    }
  }
  std::size_t token_end = offset;
  while (token_end < source.size()) {
    char c = source[token_end];
    if (c == ' ' || c == '\n' || c == '(' || c == ')' || c == ':' || c == '@') break;
    ++token_end;
  }
  // An offset at or past the end yields an empty token; substr would throw for one past the end.
  std::string_view token = offset < source.size() ? source.substr(offset, token_end - offset) : "";
  return fmt::format("row {}, column {}, offset {}: {} `{}` ({})", row, offset - line_start, offset,
                     query_error_message(error), token, query_error_kind(error));
}

}  // namespace

// One "#match?" test: the capture whose text the expression must find a match in.
struct MatchTest {
  // Id that the query gave the capture name; predicates_hold compares it with
  // TSQueryCapture::index.
  std::uint32_t capture_id;
  common::Regex regex;
};

// Defined here and only forward-declared in the header, so the destructor of CompiledQuery, which
// destroys the unique_ptr to it, has to be defined after this type.
class MatchPredicates {
 public:
  // Indexed by pattern, with one entry per pattern of the query. An empty inner list means the
  // pattern has no condition; several tests must all hold.
  std::vector<std::vector<MatchTest>> by_pattern;
};

CompiledQuery::CompiledQuery(const TSLanguage* grammar, std::string_view source, std::string_view failure)
    : predicates_(std::make_unique<MatchPredicates>()) {
  std::uint32_t error_offset = 0;
  TSQueryError error = TSQueryErrorNone;
  query_ = ts_query_new(grammar, source.data(), static_cast<std::uint32_t>(source.size()), &error_offset,
                        &error);
  if (query_ == nullptr) {
    throw std::logic_error(fmt::format("{}: {}", failure, describe_compile_error(source, error_offset, error)));
  }
  // The destructor does not run when a constructor throws, so the query is deleted here before the
  // exception leaves. This lambda never returns normally, and the checks below rely on that.
  auto fail = [&](std::string_view why) {
    ts_query_delete(query_);
    query_ = nullptr;
    throw std::logic_error(fmt::format("{}: {}", failure, why));
  };
  std::uint32_t patterns = ts_query_pattern_count(query_);
  predicates_->by_pattern.resize(patterns);
  for (std::uint32_t p = 0; p < patterns; ++p) {
    std::uint32_t step_count = 0;
    // The steps of all predicates of a pattern lie in one flat array, each predicate closed by a
    // Done step. `(#match? @ref.import "^require")` arrives as string, capture, string, Done: end
    // - i is 3 and the next predicate starts at i + 4.
    const TSQueryPredicateStep* steps = ts_query_predicates_for_pattern(query_, p, &step_count);
    std::uint32_t i = 0;
    while (i < step_count) {
      std::uint32_t end = i;
      while (end < step_count && steps[end].type != TSQueryPredicateStepTypeDone) ++end;
      std::uint32_t len = 0;
      const char* name = nullptr;
      if (end > i && steps[i].type == TSQueryPredicateStepTypeString) {
        name = ts_query_string_value_for_id(query_, steps[i].value_id, &len);
      }
      std::string_view predicate = name ? std::string_view(name, len) : std::string_view();
      // The length test comes before the reads of steps[i + 1] and steps[i + 2] and keeps them
      // inside the predicate. Rejecting other predicates here matters because tree-sitter would
      // not apply them, and the pattern would silently match too much.
      if (predicate != "match?" || end - i != 3 || steps[i + 1].type != TSQueryPredicateStepTypeCapture ||
          steps[i + 2].type != TSQueryPredicateStepTypeString) {
        fail(fmt::format("unsupported predicate `#{}` in pattern {}", predicate, p));
      }
      std::uint32_t regex_len = 0;
      const char* regex = ts_query_string_value_for_id(query_, steps[i + 2].value_id, &regex_len);
      auto compiled = common::Regex::compile(std::string_view(regex, regex_len), {.caseless = false, .ucp = false});
      if (auto* error = std::get_if<common::RegexCompileError>(&compiled)) {
        fail(fmt::format("bad regular expression in pattern {}: {}", p, error->message));
      }
      predicates_->by_pattern[p].push_back({steps[i + 1].value_id, std::move(std::get<common::Regex>(compiled))});
      // Steps over the Done marker; without the + 1 the next round would see an empty predicate
      // and fail.
      i = end + 1;
    }
  }
}

CompiledQuery::~CompiledQuery() {
  if (query_ != nullptr) ts_query_delete(query_);
}

std::uint32_t CompiledQuery::pattern_count() const { return ts_query_pattern_count(query_); }

// A test whose capture does not occur in the match holds, and a capture that occurs several times
// must satisfy the test at each occurrence. `text` must be the source the tree was parsed from,
// since node byte offsets index into it.
bool CompiledQuery::predicates_hold(const TSQueryMatch& match, std::string_view text) const {
  if (match.pattern_index >= predicates_->by_pattern.size()) return true;
  const auto& tests = predicates_->by_pattern[match.pattern_index];
  if (tests.empty()) return true;
  for (const MatchTest& test : tests) {
    for (std::uint16_t c = 0; c < match.capture_count; ++c) {
      const TSQueryCapture& capture = match.captures[c];
      if (capture.index != test.capture_id) continue;
      std::uint32_t start = ts_node_start_byte(capture.node);
      std::uint32_t end = ts_node_end_byte(capture.node);
      // Checked before substr, because end - start is unsigned and would wrap for a reversed
      // range.
      if (start > end || end > text.size()) return false;
      // Invalid UTF-8 in the capture, or a pattern past its limits, is no match.
      if (test.regex.search(text.substr(start, end - start), false) != common::RegexOutcome::Match) return false;
    }
  }
  return true;
}

namespace {

// Each case needs a static of its own: a single one shared by the switch would keep the first
// requested language's query for all of them. If compilation throws, the static stays
// uninitialised and the next call tries again.
const CompiledQuery& compile_once(LanguageId language) {
  // Function-local statics: concurrent first callers wait for one compilation.
  auto make = [](LanguageId lang, std::string_view text, std::string_view failure) {
    return std::make_unique<CompiledQuery>(grammar_for_language(lang), text, failure);
  };
  switch (language) {
    case LanguageId::Rust: {
      static const auto q = make(language, kRustQuery, "valid rust xref query");
      return *q;
    }
    case LanguageId::Python: {
      static const auto q = make(language, kPythonQuery, "valid python xref query");
      return *q;
    }
    case LanguageId::JavaScript: {
      static const auto q = make(language, kJavaScriptQuery, "valid js xref query");
      return *q;
    }
    case LanguageId::TypeScript: {
      static const auto q = make(language, kTypeScriptQuery, "valid ts xref query");
      return *q;
    }
    case LanguageId::Go: {
      static const auto q = make(language, kGoQuery, "valid go xref query");
      return *q;
    }
    case LanguageId::Java: {
      static const auto q = make(language, kJavaQuery, "valid java xref query");
      return *q;
    }
    case LanguageId::C: {
      static const auto q = make(language, kCQuery, "valid c xref query");
      return *q;
    }
    case LanguageId::Cpp: {
      static const auto q = make(language, kCppQuery, "valid cpp xref query");
      return *q;
    }
    case LanguageId::CSharp: {
      static const auto q = make(language, kCSharpQuery, "valid csharp xref query");
      return *q;
    }
    case LanguageId::Ruby: {
      static const auto q = make(language, kRubyQuery, "valid ruby xref query");
      return *q;
    }
    case LanguageId::Php: {
      static const auto q = make(language, kPhpQuery, "valid php xref query");
      return *q;
    }
    case LanguageId::Swift: {
      static const auto q = make(language, kSwiftQuery, "valid swift xref query");
      return *q;
    }
    case LanguageId::Kotlin: {
      static const auto q = make(language, kKotlinQuery, "valid kotlin xref query");
      return *q;
    }
    case LanguageId::Dart: {
      static const auto q = make(language, kDartQuery, "valid dart xref query");
      return *q;
    }
    case LanguageId::Perl: {
      static const auto q = make(language, kPerlQuery, "valid perl xref query");
      return *q;
    }
    case LanguageId::Elixir: {
      static const auto q = make(language, kElixirQuery, "valid elixir xref query");
      return *q;
    }
    default:
      break;
  }
  throw std::logic_error("no reference query for language code " +
                         std::to_string(static_cast<unsigned>(language)));
}

}  // namespace

// Languages without a query get nullptr, while a code that compile_once does not list throws, so a
// null result means there is nothing to extract rather than an error.
const CompiledQuery* reference_query(LanguageId language) {
  switch (language) {
    case LanguageId::Html:
    case LanguageId::Css:
    case LanguageId::Scss:
      return nullptr;
    default:
      return &compile_once(language);
  }
}

const CompiledQuery& rust_const_def_query() {
  static const auto q = std::make_unique<CompiledQuery>(grammar_for_language(LanguageId::Rust),
                                                        kRustConstDefQuery, "valid rust const-def query");
  return *q;
}

const CompiledQuery& rust_value_ident_query() {
  static const auto q = std::make_unique<CompiledQuery>(grammar_for_language(LanguageId::Rust),
                                                        kRustValueIdentQuery, "valid rust value-ident query");
  return *q;
}

const CompiledQuery& rust_combined_query() {
  static const auto q = [] {
    // Compiling the parts first gives each its own failure message.
    reference_query(LanguageId::Rust);
    rust_const_def_query();
    rust_value_ident_query();
    // match_walk sends every pattern index from the reference query's pattern_count() on to the
    // value pass, so the reference text must come first. Were it to have 20 patterns, the constant
    // definitions would be 20 and 21 and the identifier pattern 22.
    std::string text = std::string(kRustQuery) + std::string(kRustConstDefQuery) + std::string(kRustValueIdentQuery);
    return std::make_unique<CompiledQuery>(grammar_for_language(LanguageId::Rust), text,
                                           "valid rust xref query");
  }();
  return *q;
}

}  // namespace tessarin::parsing::xref

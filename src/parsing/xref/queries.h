// The compiled reference queries: the former extraction, kept as the oracle
// the one-walk pattern tables (node_patterns.h) are compared against. Each is
// compiled on first use and then shared read-only by every thread for the
// rest of the process.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "parsing/model.h"

namespace tessarin::parsing::xref {

extern const std::string_view kRustQuery;
extern const std::string_view kPythonQuery;
extern const std::string_view kJavaScriptQuery;
extern const std::string_view kTypeScriptQuery;
extern const std::string_view kGoQuery;
extern const std::string_view kJavaQuery;
extern const std::string_view kCQuery;
extern const std::string_view kCppQuery;
extern const std::string_view kCSharpQuery;
extern const std::string_view kRubyQuery;
extern const std::string_view kPhpQuery;
extern const std::string_view kSwiftQuery;
extern const std::string_view kKotlinQuery;
extern const std::string_view kDartQuery;
extern const std::string_view kPerlQuery;
extern const std::string_view kElixirQuery;
extern const std::string_view kRustConstDefQuery;
extern const std::string_view kRustValueIdentQuery;

class MatchPredicates;

// A compiled query with its "#match?" predicates, which the runtime leaves
// to its caller.
class CompiledQuery {
 public:
  // Throws std::logic_error "<failure>: <compiler error>" when `source` does
  // not compile against `grammar`, or uses a predicate other than #match?.
  CompiledQuery(const TSLanguage* grammar, std::string_view source, std::string_view failure);
  ~CompiledQuery();
  CompiledQuery(const CompiledQuery&) = delete;
  CompiledQuery& operator=(const CompiledQuery&) = delete;

  const TSQuery* query() const { return query_; }
  std::uint32_t pattern_count() const;

  // True when every text predicate of the match's pattern holds on `text`.
  bool predicates_hold(const TSQueryMatch& match, std::string_view text) const;

 private:
  TSQuery* query_ = nullptr;
  std::unique_ptr<MatchPredicates> predicates_;
};

// The language's reference query; nullptr for Html, Css and Scss (no query).
// Never called with a configuration language.
const CompiledQuery* reference_query(LanguageId language);
const CompiledQuery& rust_const_def_query();
const CompiledQuery& rust_value_ident_query();

// The Rust reference, constant-definition and value-identifier texts in one
// query, in that order, so one walk over the tree serves all three: its first
// patterns are the reference query's, then two constant-definition patterns,
// then the value-identifier pattern.
const CompiledQuery& rust_combined_query();

}  // namespace tessarin::parsing::xref

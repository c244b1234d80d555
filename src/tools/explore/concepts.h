// The built-in concepts a plain-words query can name, the query's own terms
// when it names none, and the project libraries that widen a concept.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live_index/version/store.h"

namespace tessarin::tools::explore_steps {

struct ExploreConcept {
  std::string_view key_phrase;
  std::string_view label;
  std::vector<std::string_view> symbol_terms;
  std::vector<std::string_view> text_patterns;
  std::vector<std::string_view> symbol_kinds;
};

// The 26 rows in matching order.
const std::vector<ExploreConcept>& explore_concepts();

// The words of a text between runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);

// Lower-cased (ASCII), with at most one suffix removed.
std::string stem_word(std::string_view word);

// An exact phrase of some row first, else a row all of whose key words a
// query word matches by stem; the row's key phrase and the row.
std::optional<std::pair<std::string_view, const ExploreConcept*>> match_explore_concepts(std::string_view query);

// The query words left once the key words are taken out.
std::vector<std::string> residual_query_terms(std::string_view query, std::string_view key_phrase);

// The query's own terms: trimmed of punctuation, lower-cased, without short
// words and stop words.
std::vector<std::string> query_terms_without_stop_words(std::string_view query);

// At most 100 dependency names of the project, the most imported first:
// import roots and the dependency keys of Cargo.toml and package.json.
std::vector<std::string> collect_project_dependencies(const live_index::LiveIndex& index);

// The concept's library names that the project uses and that are not
// already among its symbol terms, in table order.
std::vector<std::string> libraries_for_concept(const ExploreConcept& concept_row,
                                               const std::vector<std::string>& dependencies);

}  // namespace tessarin::tools::explore_steps
